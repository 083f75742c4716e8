/*
 * Hands out the account-transition lock, advances its epoch, and refills, reports on and closes
 * the database slot. The epoch lives inside its mutex, so a held guard freezes it, and a new
 * transition can begin only while no guard is out. The slot functions take the opener's mutex
 * inside the database mutex, and an empty slot is refilled by whichever caller next finds it so.
 */
#include "state/core_state.hpp"

#include <limits>
#include <thread>

namespace state {

using namespace std::chrono_literals;

nlohmann::ordered_json to_json(const TransitionEpochs& epochs) {
  nlohmann::ordered_json j;
  j["previousEpoch"] = epochs.previous_epoch;
  j["currentEpoch"] = epochs.current_epoch;
  return j;
}

Result<TransitionGuard> CoreState::lock_account_transition(std::optional<std::uint64_t> expected) {
  return lock_account_transition(expected, 2s);
}

Result<TransitionGuard> CoreState::lock_account_transition(std::optional<std::uint64_t> expected,
                                                           std::chrono::steady_clock::duration limit) {
  // Polling, never a blocking wait, so no command can wait past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tried once before the deadline is looked at, so a free lock is granted even with a limit of
  // zero.
  auto guard = transition_epoch_.try_acquire();
  while (!guard) {
    if (std::chrono::steady_clock::now() >= deadline) return Err{std::string(kTransitionBusy)};
    std::this_thread::sleep_for(2ms);
    guard = transition_epoch_.try_acquire();
  }
  if (transition_epoch_.is_poisoned()) return Err{std::string(kPoisonedLock)};
  // Compared under the lock, so an epoch that matches here stays current until the guard is
  // released.
  if (expected && *expected != **guard) return Err{std::string(kStaleTransition)};
  return TransitionGuard(std::move(*guard));
}

Result<TransitionEpochs> CoreState::begin_account_transition() {
  auto guard = transition_epoch_.try_acquire();
  if (!guard) return Err{std::string(kTransitionBusy)};
  if (transition_epoch_.is_poisoned()) return Err{std::string(kPoisonedLock)};
  std::uint64_t& epoch = **guard;
  // One more step would wrap to 0 and let long-stale epochs match again; otherwise 7 gives {7, 8}
  // and 8 is stored.
  if (epoch == std::numeric_limits<std::uint64_t>::max()) return Err{std::string(kEpochExhausted)};
  const TransitionEpochs epochs{epoch, epoch + 1};
  epoch = epochs.current_epoch;
  return epochs;
}

Result<std::uint64_t> CoreState::current_account_transition_epoch() {
  auto guard = transition_epoch_.try_acquire();
  if (!guard) return Err{std::string(kTransitionBusy)};
  if (transition_epoch_.is_poisoned()) return Err{std::string(kPoisonedLock)};
  return **guard;
}

void reopen_if_empty(CoreState& state, std::optional<db::Db>& slot) {
  if (slot) return;
  auto opening = state.store_opening.lock();
  if (!opening || !(*opening)->open) return;
  db::OpenedStore opened = (*opening)->open();
  (*opening)->report = std::move(opened.report);
  // A failed opening leaves the slot empty, so the next caller tries again and replaces the
  // report.
  if (opened.db) slot = std::move(opened.db);
}

db::StoreReport store_report(CoreState& state) {
  auto guard = state.db.lock();
  if (!guard) return db::StoreReport{db::StoreFault::Unavailable, {}, {}, std::string(kPoisonedLock)};
  std::optional<db::Db>& slot = **guard;
  reopen_if_empty(state, slot);
  // Can be locked again here because reopen_if_empty released it on returning.
  auto opening = state.store_opening.lock();
  db::StoreReport report = opening ? (*opening)->report : db::StoreReport{};
  if (!slot && report.fault == db::StoreFault::None) report.fault = db::StoreFault::Unavailable;
  return report;
}

void close_store(CoreState& state) {
  auto guard = state.db.lock();
  if (!guard) return;
  // Dropped before the slot is emptied, under the same database lock, so the next caller finds no
  // opener to refill it.
  if (auto opening = state.store_opening.lock()) (*opening)->open = nullptr;
  (*guard)->reset();
}

}  // namespace state
