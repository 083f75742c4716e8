#pragma once

// When to read again a file that could not be read: exponential backoff with
// jitter, an attempt cap and a time window per key (a document id, or a
// screenplay's path). Owned by one watcher thread; no locking.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace watching::watch_retry {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct Entry {
  Instant first;
  Instant next;
  std::uint32_t attempts = 0;
};

struct RetryPolicy {
  Clock::duration base;
  Clock::duration cap;
  Clock::duration window;
  std::uint32_t max_attempts;
};

// Read failures without a failure code (reported as "source_unreadable").
inline constexpr RetryPolicy kDefaultPolicy{std::chrono::milliseconds(500), std::chrono::seconds(15),
                                            std::chrono::seconds(120), 10};
// Read failures with "permission_denied".
inline constexpr RetryPolicy kPermissionPolicy{std::chrono::seconds(1), std::chrono::seconds(30),
                                               std::chrono::seconds(60), 6};

class RetrySchedule {
 public:
  // The instant the next attempt is due, between d/2 and d after `now`
  // (d doubling from the base up to the cap); none when the attempts or
  // the window are spent, in which case the key is forgotten and the caller
  // reports the failure. `jitter` is clamped to [0, 1].
  std::optional<Instant> arm(const std::string& key, const RetryPolicy& policy, Instant now, double jitter);

  // The retry gate reads `next`; a read that succeeds or fails for good
  // removes the key.
  const Entry* entry(const std::string& key) const;
  void remove(const std::string& key) { entries_.erase(key); }
  void clear() { entries_.clear(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// xorshift64*, one state per watcher thread, seeded from the system clock.
class Jitter {
 public:
  static constexpr std::uint64_t kZeroSeed = 0x9E3779B97F4A7C15ull;
  explicit Jitter(std::uint64_t seed) : state_(seed) {}
  // Nanoseconds since 1970 modulo 2^64; 0 becomes kZeroSeed, a clock
  // before 1970 gives 1.
  static Jitter from_system_clock();
  static std::uint64_t seed_from(std::chrono::system_clock::time_point now);
  // The next value in [0, 1).
  double next();

 private:
  std::uint64_t state_;
};

}  // namespace watching::watch_retry
