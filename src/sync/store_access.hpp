#pragma once

// The frame every command of the sync module shares: the account-transition
// lock (when the command carries an epoch), then the database mutex, both
// held until the body returns.

#include <cstdint>
#include <string_view>
#include <utility>

#include "state/core_state.hpp"
#include "store/db.hpp"
#include "support/result.hpp"

namespace commands::sync {

inline constexpr std::string_view kDbLockPoisoned = "db lock poisoned";
inline constexpr std::string_view kStoreUnavailable = "local metadata store is unavailable";

// The body with the database mutex held; a poisoned mutex or a program
// without a store answers with its text.
template <class F>
auto with_db(state::CoreState& state, F&& body) -> decltype(body(std::declval<db::Db&>())) {
  auto guard = state.db.lock(kDbLockPoisoned);
  if (!guard.ok()) return Err{guard.error()};
  auto& slot = *guard.value();
  if (!slot.has_value()) return Err{std::string(kStoreUnavailable)};
  return body(*slot);
}

// The transition lock with the command's epoch first, then `with_db`.
template <class F>
auto with_transition_and_db(state::CoreState& state, std::uint64_t epoch, F&& body)
    -> decltype(body(std::declval<db::Db&>())) {
  auto transition = state.lock_account_transition(epoch);
  if (!transition.ok()) return Err{transition.error()};
  return with_db(state, std::forward<F>(body));
}

}  // namespace commands::sync
