/*
 * Checks the retry schedule and the jitter generator with instants passed in by hand, so nothing
 * here sleeps. Each arming of a key returns its next due instant, with a delay that doubles up to
 * a cap and is then scaled by the jitter to between half and all of its length. When the attempts
 * or the time window run out, arming returns nothing and drops the key, so the next arming starts
 * from the beginning.
 */
#include "watching/watch_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using watching::watch_retry::Instant;
using watching::watch_retry::RetrySchedule;

const Instant kT0{std::chrono::hours(1)};

// Arms `key` at its due instants until the schedule gives up; the delay of
// each arming after its own `now`.
std::vector<std::chrono::milliseconds> arm_until_none(RetrySchedule& schedule,
                                                      const watching::watch_retry::RetryPolicy& policy, double jitter) {
  // The clock jumps to each due instant, so the delays themselves use up the window. The loop ends
  // only because the policy limits attempts and time.
  std::vector<std::chrono::milliseconds> delays;
  Instant now = kT0;
  while (auto due = schedule.arm("doc", policy, now, jitter)) {
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*due - now));
    now = *due;
  }
  return delays;
}

TEST(RetrySchedule, EveryArmingOfBothPolicies) {
  struct Case {
    const char* name;
    watching::watch_retry::RetryPolicy policy;
    double jitter;
    std::vector<std::chrono::milliseconds> delays;
  };
  // A delay is d / 2 plus jitter times d / 2: for d = 15 s, jitter 0 gives 7.5 s. The default rows
  // end by the attempt cap, since even with jitter 1 an eleventh delay would fall due at 105.5 s.
  // Permission with jitter 1 ends by the window after 31 s, because another 30 s makes 61 s; with
  // jitter 0 it reaches only 30.5 s and ends at its six attempts.
  const Case cases[] = {
      // d = 0.5, 1, 2, 4, 8, then 15 (capped): ten attempts inside the 120 s window, then none.
      {"default, jitter 1",
       watching::watch_retry::kDefaultPolicy,
       1.0,
       {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s, 15s}},
      {"default, jitter 0",
       watching::watch_retry::kDefaultPolicy,
       0.0,
       {250ms, 500ms, 1s, 2s, 4s, 7500ms, 7500ms, 7500ms, 7500ms, 7500ms}},
      {"default, jitter above 1 is 1",
       watching::watch_retry::kDefaultPolicy,
       7.0,
       {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s, 15s}},
      {"default, jitter below 0 is 0",
       watching::watch_retry::kDefaultPolicy,
       -3.0,
       {250ms, 500ms, 1s, 2s, 4s, 7500ms, 7500ms, 7500ms, 7500ms, 7500ms}},
      // d = 1, 2, 4, 8, 16, 30 (32 capped): 61 s in all, past the 60 s window.
      {"permission, jitter 1", watching::watch_retry::kPermissionPolicy, 1.0, {1s, 2s, 4s, 8s, 16s}},
      {"permission, jitter 0", watching::watch_retry::kPermissionPolicy, 0.0, {500ms, 1s, 2s, 4s, 8s, 15s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetrySchedule schedule;
    EXPECT_EQ(arm_until_none(schedule, c.policy, c.jitter), c.delays);
    // Giving up removes the key's entry, so keys that failed for good do not pile up.
    EXPECT_EQ(schedule.entry("doc"), nullptr);
  }
}

TEST(RetrySchedule, AttemptCapThenAFreshSchedule) {
  RetrySchedule schedule;
  // Arming at the same instant keeps every due instant inside the window.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(schedule.arm("doc", watching::watch_retry::kDefaultPolicy, kT0, 0.5)) << i;
  EXPECT_EQ(schedule.entry("doc")->attempts, 10u);
  EXPECT_FALSE(schedule.arm("doc", watching::watch_retry::kDefaultPolicy, kT0, 0.5));
  EXPECT_EQ(schedule.entry("doc"), nullptr);
  // 250 ms is half of the first 0.5 s step, which shows that the doubling started over. A
  // continued schedule would give 7.5 s.
  const auto due = schedule.arm("doc", watching::watch_retry::kDefaultPolicy, kT0, 0.0);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due - kT0, 250ms);
  EXPECT_EQ(schedule.entry("doc")->attempts, 1u);

  // The permission policy's sixth arming has d = 30 s, its seventh gives up.
  RetrySchedule permission;
  std::optional<Instant> sixth;
  // Only the last result is kept. With every arming at kT0 the latest due instant is 30 s in, so
  // the 60 s window never interferes and the attempt cap decides.
  for (int i = 0; i < 6; ++i) sixth = permission.arm("f", watching::watch_retry::kPermissionPolicy, kT0, 1.0);
  ASSERT_TRUE(sixth);
  EXPECT_EQ(*sixth - kT0, 30s);
  EXPECT_FALSE(permission.arm("f", watching::watch_retry::kPermissionPolicy, kT0, 1.0));
}

TEST(RetrySchedule, WindowEndsItWhileAttemptsRemain) {
  RetrySchedule schedule;
  // This arming opens the window at kT0. The second step is d = 1 s, halved by jitter 0, so it
  // would fall due at 119.9 + 0.5 = 120.4 s.
  ASSERT_TRUE(schedule.arm("doc", watching::watch_retry::kDefaultPolicy, kT0, 0.0));
  // 119.9 s after the first arming the next due instant would lie past 120 s.
  EXPECT_FALSE(schedule.arm("doc", watching::watch_retry::kDefaultPolicy, kT0 + 119900ms, 0.0));
  EXPECT_EQ(schedule.entry("doc"), nullptr);
}

TEST(Jitter, SequenceFromTheFixedSeed) {
  watching::watch_retry::Jitter jitter(watching::watch_retry::Jitter::kZeroSeed);
  // xorshift64* computed outside this code base.
  const double expected[] = {0.052790873358508184, 0.33112028100185353, 0.6573173557412489, 0.48996040400604546};
  // The generator carries state from call to call, so the values must be drawn in this order and
  // before the range check below.
  for (double value : expected) EXPECT_DOUBLE_EQ(jitter.next(), value);
  for (int i = 0; i < 100000; ++i) {
    const double v = jitter.next();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
}

TEST(Jitter, Seeds) {
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    system_clock::time_point now;
    std::uint64_t seed;
  };
  // The epoch itself would give 0, a state xorshift can never leave, so a fixed seed replaces it.
  // A time before 1970 becomes 1. Otherwise the seed is the nanoseconds since 1970: 3 s and 7 ns
  // make 3'000'000'007.
  const Case cases[] = {
      {"epoch itself", system_clock::time_point{}, watching::watch_retry::Jitter::kZeroSeed},
      {"before 1970", system_clock::time_point{} - std::chrono::seconds(1), 1},
      {"seconds and nanoseconds", system_clock::time_point{} + std::chrono::seconds(3) + std::chrono::nanoseconds(7),
       3'000'000'007u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watching::watch_retry::Jitter::seed_from(c.now), c.seed);
  }
}

}  // namespace
