#pragma once

// Keeping a source's stored status ("active" or "needs_relink") in step with
// the file system, and pointing a moved source at its new path once the file
// there proves to be the same manuscript. Each command works on the source
// its path resolves to, under the transition lock and the database mutex;
// fingerprints are computed before the locks are taken.

#include <cstdint>
#include <memory>
#include <string>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "support/result.hpp"

namespace syncing {

// True when the source now lives at `new_path`; false when the store refused
// (unknown source, another fingerprint, none stored for a fingerprinted id).
// An unreadable new path: "could not read new source path: {new_path}".
Result<bool> relink_source(state::CoreState& state, const std::string& original_path, const std::string& new_path,
                           std::uint64_t transition_epoch);
// True when a source waiting for relink became active again.
Result<bool> mark_source_recovered(state::CoreState& state, const std::string& original_path,
                                   std::uint64_t transition_epoch);
// Marks the path's source "needs_relink"; a path without a source is success.
Result<void> mark_source_needs_relink(state::CoreState& state, const std::string& original_path,
                                      std::uint64_t transition_epoch);

using CoreStatePtr = std::shared_ptr<state::CoreState>;

host::Reply relink_source_command(const host::Call& call, const std::string& original_path, const std::string& new_path,
                                  std::uint64_t transition_epoch, const CoreStatePtr& state);
host::Reply mark_source_recovered_command(const host::Call& call, const std::string& original_path,
                                          std::uint64_t transition_epoch, const CoreStatePtr& state);
host::Reply mark_source_needs_relink_command(const host::Call& call, const std::string& original_path,
                                             std::uint64_t transition_epoch, const CoreStatePtr& state);

}  // namespace syncing
