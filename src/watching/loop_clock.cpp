#include "watching/loop_clock.hpp"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <vector>

namespace watching {

namespace {

using Steady = std::chrono::steady_clock;

// A descriptor in error stays "ready" without data: the wait pauses this long
// instead of spinning.
constexpr auto kErrorPause = std::chrono::milliseconds(500);

// poll(2)'s timeout for `deadline`: -1 without one, and rounded up, so the
// loop wakes at or after its deadline, never just before it.
int timeout_ms(std::optional<LoopInstant> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

class SteadyLoopClock final : public LoopClock {
 public:
  LoopInstant now() const override { return Steady::now(); }

  void wait(std::span<const int> fds, std::optional<LoopInstant> deadline) override {
    std::vector<pollfd> set;
    set.reserve(fds.size());
    for (const int fd : fds) set.push_back(pollfd{fd, POLLIN, 0});
    // Due, or interrupted by a signal: either way the loop looks again.
    if (::poll(set.data(), set.size(), timeout_ms(deadline)) <= 0) return;
    const bool data = std::any_of(set.begin(), set.end(), [](const pollfd& p) { return (p.revents & POLLIN) != 0; });
    if (data) return;
    auto pause = std::chrono::duration_cast<Steady::duration>(kErrorPause);
    if (deadline) pause = std::clamp(*deadline - Steady::now(), Steady::duration::zero(), pause);
    std::this_thread::sleep_for(pause);
  }
};

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock() { return std::make_shared<SteadyLoopClock>(); }

}  // namespace watching
