#pragma once

// The shared state that every subsystem below the application shell may
// reach: the account-transition epoch with its lock, the slot of the database
// handle, the one way to the store through that slot (`with_store` and its
// forms below), and the sync engine's caches for the run. The shell's own
// parts (the watcher registry, the last mini status) sit in `app::AppState`,
// which extends this record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "state/run_caches.hpp"
#include "store/db.hpp"
#include "store/store_open.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace state {

inline constexpr std::string_view kTransitionBusy = "account transition busy; try again";
inline constexpr std::string_view kStaleTransition = "stale account transition";
inline constexpr std::string_view kEpochExhausted = "account transition epoch exhausted";
inline constexpr std::string_view kPoisonedLock = support::poison::kPoisonedText;

// The epochs around a begun account transition.
struct TransitionEpochs {
  std::uint64_t previous_epoch = 0;
  std::uint64_t current_epoch = 0;
  bool operator==(const TransitionEpochs&) const = default;
};

// {"previousEpoch":…,"currentEpoch":…}
nlohmann::ordered_json to_json(const TransitionEpochs& epochs);

// Held transition lock: keeps every other account-sensitive command out for as
// long as it lives. It does not change the epoch.
class TransitionGuard {
 public:
  explicit TransitionGuard(support::poison::Guard<std::uint64_t> guard) : guard_(std::move(guard)) {}
  std::uint64_t epoch() const { return *guard_; }
  void unlock() { guard_.unlock(); }

 private:
  support::poison::Guard<std::uint64_t> guard_;
};

// The epoch and the database, each behind its own mutex. Lock order: the
// transition guard first, then the database (or, in the shell, the watcher
// registry), each released before the guard.
class CoreState {
 public:
  CoreState() = default;
  // Starts the epoch elsewhere than 0; for tests of the epoch's end.
  explicit CoreState(std::uint64_t initial_epoch) : transition_epoch_(initial_epoch) {}
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  // Placed once at start-up (empty when the store could not be opened);
  // reached through `with_store` and its forms below.
  support::poison::Mutex<std::optional<db::Db>> db;
  // How an empty slot is filled again (a store that could not be opened at
  // start, once space or permission is back) and what the last opening
  // found. Set at start-up; an empty `open` never reopens (tests, and after
  // the store is closed at exit). Taken only while `db` is held.
  struct StoreOpening {
    std::function<db::OpenedStore()> open;
    db::StoreReport report;
  };
  support::poison::Mutex<StoreOpening> store_opening;
  // Each behind a mutex of its own, taken alone: no order with the locks here.
  FingerprintCache fingerprints;
  ParseGenerations parse_generations;
  PlanPages plan_pages;

  // Polls the epoch mutex every 2 ms for at most 2 s; refuses an expected
  // epoch that is not the current one.
  Result<TransitionGuard> lock_account_transition(std::optional<std::uint64_t> expected);
  Result<TransitionGuard> lock_account_transition(std::optional<std::uint64_t> expected,
                                                  std::chrono::steady_clock::duration limit);
  // One try, no waiting.
  Result<TransitionEpochs> begin_account_transition();
  Result<std::uint64_t> current_account_transition_epoch();

 private:
  support::poison::Mutex<std::uint64_t> transition_epoch_{0};
};

// What a module answers when the database mutex is poisoned or the program
// runs without a store. Each module writes its pair once, as a named constant.
struct StoreTexts {
  std::string_view poisoned;
  std::string_view unavailable;
};

// The body run on the store with the database mutex held until it returns;
// a poisoned mutex or a program without a store answers with the module's
// text instead. The body returns a `Result`. Any thread; not while holding
// the database mutex.
//
// With the database mutex held: an empty slot is opened again through the
// state's `store_opening` (nothing happens without an opener), and the
// report of that opening kept. Used by `with_store` and its forms.
void reopen_if_empty(CoreState& state, std::optional<db::Db>& slot);

template <class F>
auto with_store(CoreState& state, const StoreTexts& texts, F&& body) -> decltype(body(std::declval<db::Db&>())) {
  auto guard = state.db.lock(texts.poisoned);
  if (!guard) return Err{guard.error()};
  std::optional<db::Db>& slot = **guard;
  reopen_if_empty(state, slot);
  if (!slot) return Err{std::string(texts.unavailable)};
  return std::forward<F>(body)(*slot);
}

// The account-transition lock with the command's epoch (no staleness test
// without one), then `with_store`; both held until the body returns. The
// lock's own texts ("account transition busy; try again", ...) pass through.
template <class F>
auto with_transition_and_store(CoreState& state, std::optional<std::uint64_t> epoch, const StoreTexts& texts, F&& body)
    -> decltype(body(std::declval<db::Db&>())) {
  auto transition = state.lock_account_transition(epoch);
  if (!transition) return Err{transition.error()};
  return with_store(state, texts, std::forward<F>(body));
}

// For callers that go on without the store: runs the body (returning
// nothing) on the store under the database mutex and answers true, or
// answers false at once when the mutex is poisoned or there is no store.
template <class F>
bool with_open_store(CoreState& state, F&& body) {
  auto guard = state.db.lock();
  if (!guard) return false;
  std::optional<db::Db>& slot = **guard;
  reopen_if_empty(state, slot);
  if (!slot) return false;
  std::forward<F>(body)(*slot);
  return true;
}

// What the store's last opening found, for the page: the report, or
// "unavailable" when no store is open and no opening said why. Any thread;
// not while holding the database mutex (an empty slot is opened again).
db::StoreReport store_report(CoreState& state);

// Closes the store for the rest of the run (at exit): the slot is emptied
// and never opened again. Any thread; not while holding the database mutex.
void close_store(CoreState& state);

}  // namespace state
