#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "mini_status.hpp"
#include "poison_mutex.hpp"
#include "result.hpp"

namespace state {

inline constexpr std::string_view kTransitionBusy = "account transition busy; try again";
inline constexpr std::string_view kStaleTransition = "stale account transition";
inline constexpr std::string_view kEpochExhausted = "account transition epoch exhausted";
inline constexpr std::string_view kPoisonedLock = poison::kPoisonedText;

// A running watcher in the registry. The watching module adds its handle
// (stop channel, thread, shared epoch); the shared state only stores entries.
struct ProjectWatcher {
  std::string path;
  std::uint64_t owner_epoch = 0;
};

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

// The program's long-lived shared objects, each behind its own mutex. Lock
// order: the transition guard first, then the watcher registry or the
// database, each released before the guard; the mini status mutex alone.
class AppState {
 public:
  AppState() = default;
  // Starts the epoch elsewhere than 0; for tests of the epoch's end.
  explicit AppState(std::uint64_t initial_epoch) : transition_epoch_(initial_epoch) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  poison::Mutex<std::optional<floating::MiniStatus>> last_mini_status;
  poison::Mutex<std::map<std::string, ProjectWatcher>> watchers;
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
