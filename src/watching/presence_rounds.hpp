#pragma once

// One look every 30 s for every watched bundle, on one thread for all of
// them. A bundle's notifications tell when it is moved or deleted, but not
// when a folder above it is renamed, so each bundle must be looked for now
// and then; twenty bundles each waking on a timer of their own cost twenty
// wake-ups a round, where one thread that looks at all of them costs one.
// The round only finds the bundles whose folder can no longer be read and
// wakes their loops; each loop then runs its own presence check (and, while
// missing, looks for the return on its own pace).

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "support/result.hpp"
#include "support/unique_fd.hpp"
#include "watching/loop_clock.hpp"

namespace watching {

inline constexpr auto kPresenceRound = std::chrono::seconds(30);

namespace detail {
struct PresenceShared;
}

// A loop's place in the rounds: readable (POLLIN) once a round has found its
// folder unreadable, until `take` empties it. Leaving (destruction) takes
// the folder out of the next rounds. Move-only; used on the loop's thread.
class PresenceTicket {
 public:
  PresenceTicket() = default;
  PresenceTicket(const PresenceTicket&) = delete;
  PresenceTicket& operator=(const PresenceTicket&) = delete;
  PresenceTicket(PresenceTicket&& other) noexcept = default;
  PresenceTicket& operator=(PresenceTicket&& other) noexcept;
  ~PresenceTicket();

  // -1 without a place (a poll set ignores it).
  int fd() const;
  // Empties the wake-up; true when a round had asked for a look.
  bool take();

 private:
  friend class PresenceRounds;
  PresenceTicket(std::shared_ptr<detail::PresenceShared> shared, std::shared_ptr<support::UniqueFd> wake)
      : shared_(std::move(shared)), wake_(std::move(wake)) {}
  void leave();

  std::shared_ptr<detail::PresenceShared> shared_;
  std::shared_ptr<support::UniqueFd> wake_;
};

// The rounds' thread, on `clock`: with no folder enrolled it sleeps until
// one is; otherwise it looks every kPresenceRound. The destructor ends and
// joins the thread (tickets left over stay valid and are never woken).
class PresenceRounds {
 public:
  // Error: the system's, when it refuses an eventfd or the thread.
  static Outcome<std::unique_ptr<PresenceRounds>, std::error_code> start(std::shared_ptr<LoopClock> clock);
  PresenceRounds(const PresenceRounds&) = delete;
  PresenceRounds& operator=(const PresenceRounds&) = delete;
  ~PresenceRounds();

  // Adds `folder` to the rounds from the next one on. Error: the system's,
  // when it refuses an eventfd. Any thread.
  Outcome<PresenceTicket, std::error_code> enrol(std::filesystem::path folder);

 private:
  explicit PresenceRounds(std::shared_ptr<detail::PresenceShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::PresenceShared> shared_;
  std::thread thread_;
};

// The program's rounds, on the steady clock, started at the first call and
// never ended (watchers end with the process); null when they could not be
// started. Any thread.
PresenceRounds* program_presence_rounds();

}  // namespace watching
