#pragma once

// The time of the watcher loops and their one way of waiting. A loop reads
// the time from its clock and waits through it until one of its descriptors
// (its file changes, its stop channel) has something to read or its next
// deadline is due; with nothing pending it has no deadline and sleeps until
// an event arrives. The program's clock is the steady clock over poll(2);
// tests pass a clock they move by hand, so settle times pass without
// sleeping. Also the paces the loops share.

#include <chrono>
#include <memory>
#include <optional>
#include <span>

namespace watching {

using LoopInstant = std::chrono::steady_clock::time_point;

// How long a file's metadata must stand still before it is read.
inline constexpr auto kStableFor = std::chrono::milliseconds(1500);
// When a check has no instant of its own to wait for (a document whose
// content.rtf is absent, a manifest gone between two looks, a source or a
// folder that went away), it looks again after this.
inline constexpr auto kLookAgain = std::chrono::milliseconds(500);

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // Any thread.
  virtual LoopInstant now() const = 0;
  // Returns once one of `fds` is readable (or in error), or once `deadline`
  // is due; without a deadline only a descriptor ends the wait. It may
  // return earlier: the caller looks at everything again and waits anew.
  // Called on the loop's own thread.
  virtual void wait(std::span<const int> fds, std::optional<LoopInstant> deadline) = 0;
};

// The steady clock over poll(2), the program's clock. Any thread.
std::shared_ptr<LoopClock> steady_loop_clock();

// The earliest of the instants a loop must wake at; none when only an event
// can give it work.
class NextWake {
 public:
  void no_later_than(LoopInstant at) {
    if (!at_ || at < *at_) at_ = at;
  }
  void no_later_than(std::optional<LoopInstant> at) {
    if (at) no_later_than(*at);
  }
  std::optional<LoopInstant> at() const { return at_; }

 private:
  std::optional<LoopInstant> at_;
};

}  // namespace watching
