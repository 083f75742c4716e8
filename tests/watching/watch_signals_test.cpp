/*
 * Checks how small watcher incidents are counted and reported, with instants passed in by hand.
 * Notes add to a count per kind; a drain hands out all counts together and clears them, but only
 * if a minute has passed since the last drain that handed something out. next_drain tells a loop
 * when to come back, and emit_watch_signals turns a drain into one event per kind.
 */
#include "watching/watch_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"
#include "watching/watcher_test_sink.hpp"

namespace {

using namespace std::chrono_literals;
using watching::watch_signals::Instant;
using watching::watch_signals::WatchSignal;
using Drained = std::vector<std::pair<std::uint64_t, WatchSignal>>;

const Instant kT0{std::chrono::hours(2)};

TEST(WatchSignals, PartialWriteCountedOnceAfterThirtySeconds) {
  watching::watch_signals::WatchSignals signals;
  // The first note starts the key's clock. At 29.9 s nothing is counted, at 30 s the key counts
  // once, and the note at 300 s adds nothing because that key has already been counted.
  signals.note_unsettled("doc", kT0);
  signals.note_unsettled("doc", kT0 + 29900ms);
  EXPECT_EQ(signals.drain(kT0 + 29900ms), Drained{});
  signals.note_unsettled("doc", kT0 + 30s);
  signals.note_unsettled("doc", kT0 + 300s);
  EXPECT_EQ(signals.drain(kT0 + 300s), (Drained{{1, WatchSignal::PartialWrite}}));
  // Settled and unsettled again: a new file, counted anew.
  signals.forget_unsettled("doc");
  signals.note_unsettled("doc", kT0 + 400s);
  signals.note_unsettled("doc", kT0 + 430s);
  EXPECT_EQ(signals.drain(kT0 + 430s), (Drained{{1, WatchSignal::PartialWrite}}));
}

TEST(WatchSignals, DrainWindow) {
  watching::watch_signals::WatchSignals signals;
  struct Step {
    const char* name;
    std::chrono::seconds at;
    int partial, duplicate, deleted;  // counts added before draining
    Drained expected;
    std::optional<std::chrono::seconds> next;  // when what is held is handed out
  };
  // The steps run on one object. The hand-out at 1 s holds everything back until 61 s, when 2 + 1
  // duplicates come out as 3 with the single deletion. Had the empty drain at 200 s started a
  // minute, the duplicate at 201 s would have been held until 260 s.
  const Step steps[] = {
      {"idle drain starts no minute", 0s, 0, 0, 0, {}, std::nullopt},
      {"first drain at once", 1s, 1, 0, 0, {{1, WatchSignal::PartialWrite}}, std::nullopt},
      {"within the minute", 30s, 0, 2, 1, {}, 61s},
      {"still within", 60s, 0, 1, 0, {}, 61s},
      {"a minute later, all at once, in kind order",
       61s,
       0,
       0,
       0,
       {{3, WatchSignal::DuplicateEvent}, {1, WatchSignal::SourceUnitDeleted}},
       std::nullopt},
      {"empty drain after the minute", 200s, 0, 0, 0, {}, std::nullopt},
      {"the empty drain did not restart the minute", 201s, 0, 1, 0, {{1, WatchSignal::DuplicateEvent}}, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A partial write needs two notes at least 30 s apart, here 40 s. The key contains the step's
    // time, so a key counted in an earlier step is not used again.
    for (int i = 0; i < s.partial; ++i) {
      const std::string key = "k" + std::to_string(s.at.count()) + "-" + std::to_string(i);
      signals.note_unsettled(key, kT0 + s.at - 40s);
      signals.note_unsettled(key, kT0 + s.at);
    }
    for (int i = 0; i < s.duplicate; ++i) signals.note_duplicate_event();
    for (int i = 0; i < s.deleted; ++i) signals.note_source_unit_deleted();
    EXPECT_EQ(signals.drain(kT0 + s.at), s.expected);
    EXPECT_EQ(signals.next_drain(), s.next ? std::optional<Instant>(kT0 + *s.next) : std::nullopt);
  }
  // Counted before any drain: due at once.
  watching::watch_signals::WatchSignals fresh;
  fresh.note_duplicate_event();
  // With no earlier hand-out there is no minute to wait for, and the smallest instant lies before
  // any `now` a loop can compare it with.
  EXPECT_EQ(fresh.next_drain(), Instant::min());
}

TEST(WatchSignals, EmitsOneEventPerKindWithKeysInOrder) {
  watcher_test::RecordingSink sink;
  host::AppHandle app(sink);
  watching::watch_signals::WatchSignals signals;
  signals.note_unsettled("a", kT0);
  signals.note_unsettled("a", kT0 + 31s);
  signals.note_duplicate_event();
  signals.note_source_unit_deleted();
  signals.note_source_unit_deleted();
  watching::emit_watch_signals(app, "/w/Novel.scriv", signals, kT0 + 31s, 9);
  // The first call has emptied the counts, so this one must send nothing: three events in all, not
  // six.
  watching::emit_watch_signals(app, "/w/Novel.scriv", signals, kT0 + 32s, 9);
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 3u);
  const char* kinds[] = {"partial_write", "duplicate_event", "source_unit_deleted"};
  const int counts[] = {1, 1, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kinds[i]);
    EXPECT_EQ(events[i].name, "watcher:signal");
    // The whole text is compared, which fixes the order of the keys as well as their values.
    EXPECT_EQ(events[i].payload.dump(), std::string(R"({"kind":")") + kinds[i] + R"(","count":)" +
                                            std::to_string(counts[i]) +
                                            R"(,"path":"/w/Novel.scriv","transition_epoch":9})");
  }
}

}  // namespace
