/*
 * Computes when a failed read may be tried again, and supplies the random spread for it. A watcher
 * passes a value from Jitter::next to arm, which either records the next due time for the key or
 * forgets the key once its attempts or window are used up.
 */
#include "watching/watch_retry.hpp"

#include <algorithm>

namespace watching::watch_retry {

std::optional<Instant> RetrySchedule::arm(const std::string& key, const RetryPolicy& policy, Instant now,
                                          double jitter) {
  auto it = entries_.try_emplace(key, Entry{now, now, 0}).first;
  Entry& entry = it->second;
  if (entry.attempts >= policy.max_attempts) {
    entries_.erase(it);
    return std::nullopt;
  }
  using Rep = Clock::duration::rep;
  // The attempts so far set the doubling. With a 500 ms base and a 15 s cap, the first delay is
  // 500 ms and the sixth is 16 s, cut to 15 s. An overflowing product leaves the cap in place.
  const unsigned shift = std::min<std::uint32_t>(entry.attempts, 20);
  Clock::duration d = policy.cap;
  const Rep base = policy.base.count();
  Rep scaled = 0;
  if (!__builtin_mul_overflow(base, Rep{1} << shift, &scaled)) d = std::min(Clock::duration(scaled), policy.cap);
  const Clock::duration half = d / 2;
  const double j = std::clamp(jitter, 0.0, 1.0);
  const auto extra = Clock::duration(static_cast<Rep>(static_cast<double>(half.count()) * j));
  const Instant due = now + half + std::min(extra, half);
  const auto since_first = std::max(due - entry.first, Clock::duration::zero());
  if (since_first > policy.window) {
    entries_.erase(it);
    return std::nullopt;
  }
  entry.attempts += 1;
  entry.next = due;
  return due;
}

const Entry* RetrySchedule::entry(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::uint64_t Jitter::seed_from(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 1;
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // A zero state would stay zero through the shifts and xors, making each draw 0.
  return ns == 0 ? kZeroSeed : ns;
}

Jitter Jitter::from_system_clock() { return Jitter(seed_from(std::chrono::system_clock::now())); }

double Jitter::next() {
  std::uint64_t x = state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state_ = x;
  const std::uint64_t r = (x * 0x2545F4914F6CDD1Dull) >> 11;
  // The shift by 11 leaves 53 bits, which a double holds exactly, so the result stays below 1.
  return static_cast<double>(r) * 0x1.0p-53;
}

}  // namespace watching::watch_retry
