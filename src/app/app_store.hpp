#pragma once

#include "app/app_state.hpp"
#include "host/app_handle.hpp"
#include "store/db.hpp"

#include <utility>

// The store as the shell's parts use it: a missing store or a poisoned
// database mutex counts as "no value", never as an error.
namespace app::app_store {

// Runs `f(db)` under the database mutex of the shared state
// (state::with_open_store); false when there is no shared state, no store,
// or the mutex is poisoned.
template <class F>
bool with_db(host::AppHandle& app, F&& f) {
  auto st = app.state<AppState>();
  if (!st) return false;
  return state::with_open_store(*st, std::forward<F>(f));
}

}  // namespace app::app_store
