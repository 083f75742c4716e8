#pragma once

// The frame around the bodies of the source-registry and account commands:
// the account-transition lock first (when the command takes one), then the
// database mutex, both held until the body returns. Failures answer with the
// texts of the sync module and the body does not run.

#include <cstdint>
#include <optional>
#include <utility>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "store/db.hpp"
#include "support/result.hpp"
#include "sync/offline_queue_store.hpp"

namespace commands::sync::frame {

// The body with the database mutex held.
template <class F>
auto with_db(state::CoreState& state, F&& body) -> decltype(body(std::declval<db::Db&>())) {
  auto guard = state.db.lock(kDbLockPoisoned);
  if (!guard.ok()) return Err{guard.error()};
  auto& slot = *guard.value();
  if (!slot.has_value()) return Err{std::string(kStoreUnavailable)};
  return body(*slot);
}

// The transition lock with `epoch` (no staleness test without one), then
// `with_db`.
template <class F>
auto with_transition_and_db(state::CoreState& state, std::optional<std::uint64_t> epoch, F&& body)
    -> decltype(body(std::declval<db::Db&>())) {
  auto transition = state.lock_account_transition(epoch);
  if (!transition.ok()) return Err{transition.error()};
  return with_db(state, std::forward<F>(body));
}

// A command's reply: the value as JSON, or the error text.
template <class T>
host::Reply reply(Result<T> result) {
  if (!result.ok()) return Err{result.error()};
  return host::json(std::move(result).value());
}

}  // namespace commands::sync::frame
