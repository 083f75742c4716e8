#pragma once

// The shared state that every subsystem below the application shell may
// reach: the account-transition epoch with its lock, and the slot of the
// database handle. The shell's own parts (the watcher registry, the last mini
// status) sit in `state::AppState`, which extends this record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace state {

inline constexpr std::string_view kTransitionBusy = "account transition busy; try again";
inline constexpr std::string_view kStaleTransition = "stale account transition";
inline constexpr std::string_view kEpochExhausted = "account transition epoch exhausted";
inline constexpr std::string_view kPoisonedLock = poison::kPoisonedText;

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
  explicit TransitionGuard(poison::Guard<std::uint64_t> guard) : guard_(std::move(guard)) {}
  std::uint64_t epoch() const { return *guard_; }
  void unlock() { guard_.unlock(); }

 private:
  poison::Guard<std::uint64_t> guard_;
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

  poison::Mutex<std::optional<db::Db>> db;

  // Polls the epoch mutex every 2 ms for at most 2 s; refuses an expected
  // epoch that is not the current one.
  Result<TransitionGuard> lock_account_transition(std::optional<std::uint64_t> expected);
  Result<TransitionGuard> lock_account_transition(std::optional<std::uint64_t> expected,
                                                  std::chrono::steady_clock::duration limit);
  // One try, no waiting.
  Result<TransitionEpochs> begin_account_transition();
  Result<std::uint64_t> current_account_transition_epoch();

 private:
  poison::Mutex<std::uint64_t> transition_epoch_{0};
};

}  // namespace state
