#pragma once

// The command bodies of the application shell (the transition epoch, crash
// records and session markers), and the adapters of the diagnostics commands,
// whose module sits below the host and so answers in its own result types.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"

namespace app::app_commands {

using CorePtr = std::shared_ptr<state::CoreState>;

host::Reply get_account_transition_epoch(const host::Call& call, CorePtr state);
host::Reply begin_account_transition(const host::Call& call, CorePtr state);

// The previous run's outcome once (null when it ended cleanly); a consumed
// crash goes into the crash journal of the store.
host::Reply take_previous_run_outcome(const host::Call& call, CorePtr state);
host::Reply reopen_session_marker(const host::Call& call);
// What the store's opening found (opening it again when there is none):
// {"state": "ok" | "kept_damaged" | "newer_version" | "read_only" |
// "unavailable", "path": the store's path or null, "kept_path": the
// damaged file's new path or null,
// "detail": why, or ""}.
host::Reply get_store_status(const host::Call& call, CorePtr state);
host::Reply mark_session_clean(const host::Call& call);

host::Reply append_frontend_log(const host::Call& call, std::string level, std::string code,
                                std::optional<std::int64_t> num);
host::Reply debug_log_path(const host::Call& call);
host::Reply set_debug_log_enabled(const host::Call& call, bool enabled);
host::Reply debug_log_persisted_enabled(const host::Call& call);
host::Reply debug_log_enabled(const host::Call& call);

}  // namespace app::app_commands
