#pragma once

// Which account's data is current: making an account current (with the
// migration of data kept before accounts or under a former id), leaving none
// current, bringing back the remembered one for an offline start, and the
// sign-out purge of an account's local data. Each runs under the transition
// lock (with the caller's epoch when given) and the database mutex, on the
// dispatcher's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "support/result.hpp"

namespace syncing {

// The new scope (16 hex digits); a store error as its text, with the current
// scope unchanged.
Result<std::string> set_account_scope(state::CoreState& state, const std::string& account_id, bool adopt_legacy,
                                      const std::optional<std::string>& legacy_account_id,
                                      std::optional<std::uint64_t> transition_epoch);
// Leaves no scope current, then forgets the remembered one on request.
Result<void> clear_account_scope(state::CoreState& state, bool clear_last_scope,
                                 std::optional<std::uint64_t> transition_epoch);
// True when a remembered scope became current.
Result<bool> restore_last_account_scope(state::CoreState& state, std::optional<std::uint64_t> transition_epoch);
// Purges the scope of `account_id` (the current scope when absent or empty);
// false when there was none. Whatever happens, no scope is current afterwards
// and "last_account_scope" is deleted.
Result<bool> purge_account_data(state::CoreState& state, const std::optional<std::string>& account_id,
                                std::optional<std::uint64_t> transition_epoch);

using CoreStatePtr = std::shared_ptr<state::CoreState>;

host::Reply set_account_scope_command(const host::Call& call, const std::string& account_id,
                                      std::optional<bool> adopt_legacy,
                                      const std::optional<std::string>& legacy_account_id,
                                      std::optional<std::uint64_t> transition_epoch, const CoreStatePtr& state);
host::Reply clear_account_scope_command(const host::Call& call, std::optional<bool> clear_last_scope,
                                        std::optional<std::uint64_t> transition_epoch, const CoreStatePtr& state);
host::Reply restore_last_account_scope_command(const host::Call& call, std::optional<std::uint64_t> transition_epoch,
                                               const CoreStatePtr& state);
host::Reply purge_account_data_command(const host::Call& call, const std::optional<std::string>& account_id,
                                       std::optional<std::uint64_t> transition_epoch, const CoreStatePtr& state);

}  // namespace syncing
