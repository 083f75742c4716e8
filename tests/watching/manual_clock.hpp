#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "support/unique_fd.hpp"
#include "watching/loop_clock.hpp"

namespace watcher_test {

// A loop clock the test moves by hand. A loop waits on it as on the real one
// (a notification or a stop message still wakes it at once), but its
// deadlines fall due only when the test moves the time past them. Time moves
// from deadline to deadline, each time after every loop has done all it had
// to do, so a loop lives through a stretch of time exactly as it would in
// real time, without the wait.
class ManualClock : public watching::LoopClock {
 public:
  // `loops`: how many loops wait on this clock.
  explicit ManualClock(std::size_t loops = 1) : loops_(loops) {}

  watching::LoopInstant now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void wait(std::span<const int> fds, std::optional<watching::LoopInstant> deadline) override {
    int wake = -1;
    {
      std::lock_guard lock(mu_);
      Waiter& w = waiters_[std::this_thread::get_id()];
      if (!w.wake.valid()) w.wake = support::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      w.fds.assign(fds.begin(), fds.end());
      w.deadline = deadline;
      w.parked = true;
      wake = w.wake.get();
      ++waits_;
    }
    cv_.notify_all();
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (deadline && now_ >= *deadline) break;
      }
      std::vector<pollfd> set;
      for (const int fd : fds) set.push_back(pollfd{fd, POLLIN, 0});
      set.push_back(pollfd{wake, POLLIN, 0});
      ::poll(set.data(), set.size(), -1);
      std::uint64_t moved = 0;
      (void)!::read(wake, &moved, sizeof moved);
      if (std::any_of(set.begin(), set.end() - 1, [](const pollfd& p) { return p.revents != 0; })) break;
    }
    {
      std::lock_guard lock(mu_);
      waiters_[std::this_thread::get_id()].parked = false;
    }
    cv_.notify_all();
  }

  // Waits (up to 10 s) until every loop waits with nothing to read and no
  // deadline due; false when that did not happen.
  bool settled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return settled_locked(); });
  }

  // Lets `span` pass: the time moves to each deadline a loop waits for
  // within it, in order, and then to its end, each step once the loops have
  // settled. False when a loop did not settle.
  bool run_for(std::chrono::milliseconds span) {
    if (!settled()) return false;
    const watching::LoopInstant end = now() + span;
    while (true) {
      watching::LoopInstant to = end;
      {
        std::lock_guard lock(mu_);
        for (const auto& [_, w] : waiters_) {
          if (w.deadline && *w.deadline < to) to = *w.deadline;
        }
        now_ = std::max(now_, to);
        for (const auto& [_, w] : waiters_) {
          const std::uint64_t one = 1;
          (void)!::write(w.wake.get(), &one, sizeof one);
        }
      }
      if (!settled()) return false;
      if (to == end) return true;
    }
  }

  // How many times the loops began to wait: their iterations so far.
  std::size_t waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // The deadlines the loops wait for once settled, earliest first; a loop
  // that waits for an event only has none.
  std::vector<watching::LoopInstant> deadlines() {
    settled();
    std::lock_guard lock(mu_);
    std::vector<watching::LoopInstant> out;
    for (const auto& [_, w] : waiters_) {
      if (w.deadline) out.push_back(*w.deadline);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Waiter {
    std::vector<int> fds;
    std::optional<watching::LoopInstant> deadline;
    support::UniqueFd wake;
    bool parked = false;
  };

  // Readiness is looked at here too: a descriptor written to a moment ago
  // has not woken its loop yet.
  bool settled_locked() const {
    if (waiters_.size() < loops_) return false;
    for (const auto& [_, w] : waiters_) {
      if (!w.parked || (w.deadline && *w.deadline <= now_)) return false;
      std::vector<pollfd> set;
      for (const int fd : w.fds) set.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(set.data(), set.size(), 0) != 0) return false;
    }
    return true;
  }

  const std::size_t loops_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  watching::LoopInstant now_{std::chrono::hours(1000)};
  std::map<std::thread::id, Waiter> waiters_;
  std::size_t waits_ = 0;
};

}  // namespace watcher_test
