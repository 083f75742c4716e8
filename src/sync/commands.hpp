#pragma once

// The command bodies of the sync engine and source registry, as the command
// table lists them.

#include <cstdint>
#include <memory>
#include <string>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"

namespace commands::sync {

using CorePtr = std::shared_ptr<state::CoreState>;

host::Reply save_offline_queue_command(const host::Call& call, std::string key, std::string queue_json,
                                       std::uint64_t transition_epoch, CorePtr state);
// The stored queue text, or null.
host::Reply load_offline_queue_command(const host::Call& call, std::string key, std::uint64_t transition_epoch,
                                       CorePtr state);
host::Reply clear_offline_queue_command(const host::Call& call, std::string key, std::uint64_t transition_epoch,
                                        CorePtr state);

}  // namespace commands::sync
