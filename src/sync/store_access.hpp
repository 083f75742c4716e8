#pragma once

// What every command of the sync module and the source registry shares: the
// texts it answers when the store cannot be reached (the commands reach it
// through `state::with_store` and `state::with_transition_and_store`), and
// the shape of a command's reply.

#include <string_view>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "support/result.hpp"

namespace syncing {

inline constexpr std::string_view kDbLockPoisoned = "db lock poisoned";
inline constexpr std::string_view kStoreUnavailable = "local metadata store is unavailable";
inline constexpr state::StoreTexts kStoreTexts{kDbLockPoisoned, kStoreUnavailable};

// A command's reply: the value as JSON, or the error text.
template <class T>
host::Reply json_or_error(const Result<T>& r) {
  if (!r.ok()) return Err{r.error()};
  return host::json(r.value());
}

}  // namespace syncing
