/*
 * Drives the settling of a .scrivx manifest in a real temporary bundle, with instants chosen by
 * the test, so the waits take no real time. A pass looks at a dirty binder, and the state then
 * says when to look again. Once the manifest has been still for 1.5 s it is compared with the last
 * good binder, and a change or a rejection is sent as an event. The state carries that binder from
 * one settling to the next, so the order of edits within a test matters.
 */
#include "watching/binder_settle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "helpers/temp_dir.hpp"
#include "host/app_handle.hpp"
#include "watching/watcher_events.hpp"
#include "watching/watcher_test_sink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::write_file;
using Instant = watching::BinderSettleState::Instant;

// The UUIDs A and B are fixed and only the titles vary, so two manifests differ by renames alone.
// Titles are inserted without escaping and must not contain XML markup.
std::string manifest(const std::string& first_title, const std::string& second_title) {
  return "<ScrivenerProject><Binder>"
         "<BinderItem UUID=\"A\" Type=\"Text\"><Title>" +
         first_title +
         "</Title></BinderItem>"
         "<BinderItem UUID=\"B\" Type=\"Text\"><Title>" +
         second_title +
         "</Title></BinderItem>"
         "</Binder></ScrivenerProject>";
}

// A bundle on disk, the settle state of one watcher and a clock the test moves.
class BinderSettle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bundle_ / "Files" / "Data");
    write_file(scrivx_, manifest("One", "Two"));
  }

  // Marks the binder dirty as the loop's intake would, then runs settle
  // passes at the instants the state asks for until the step is done; the
  // events it sent.
  std::vector<watcher_test::Event> settle() {
    state_.dirty = true;
    // The limit of 20 passes turns a state that never settles into a failed expectation instead of
    // an endless loop.
    for (int pass = 0; pass < 20 && state_.dirty; ++pass) {
      watching::settle_scrivx(bundle_, app_, epoch_, now_, state_);
      // Jumps straight to the instant the state asked for. The clock is not set back between
      // calls, so later settlings go on from there.
      if (const auto next = state_.next_look(now_)) now_ = *next;
    }
    EXPECT_FALSE(state_.dirty);
    return sink_.take();
  }

  test_support::TempDir dir_;
  fs::path bundle_ = dir_ / "Book.scriv";
  fs::path scrivx_ = bundle_ / "Book.scrivx";
  watcher_test::RecordingSink sink_;
  host::AppHandle app_{sink_};
  // The starting value 3 is the transition_epoch expected in the payloads.
  watching::watcher_epoch::WatcherEpoch epoch_ = watching::watcher_epoch::WatcherEpoch::make(3);
  watching::BinderSettleState state_;
  Instant now_{std::chrono::hours(5)};
};

TEST_F(BinderSettle, WaitsForAStillManifest) {
  state_.dirty = true;
  const Instant start = now_;
  // The deadline counts from the first look: further looks at unchanged bytes at 0.5 s and 1 s do
  // not push it back.
  for (auto at : {0ms, 500ms, 1000ms}) {
    watching::settle_scrivx(bundle_, app_, epoch_, start + at, state_);
    EXPECT_TRUE(state_.dirty) << at.count();
    EXPECT_EQ(state_.next_look(start + at), start + 1500ms) << "looked at again once still for 1.5 s";
  }
  // Changed just before 1.5 s: the wait starts over.
  write_file(scrivx_, manifest("One", "Two, edited"));
  // This look would have been the last, but it finds other bytes, so the new deadline is 1500 +
  // 1500 = 3000 ms. At 2500 ms the manifest has been still for just 1 s.
  watching::settle_scrivx(bundle_, app_, epoch_, start + 1500ms, state_);
  EXPECT_EQ(state_.next_look(start + 1500ms), start + 3000ms);
  watching::settle_scrivx(bundle_, app_, epoch_, start + 2500ms, state_);
  EXPECT_TRUE(state_.dirty);
  // The hash is stored when the settling completes, not when new bytes are first seen.
  EXPECT_FALSE(state_.last_manifest_hash.has_value());
  watching::settle_scrivx(bundle_, app_, epoch_, start + 3000ms, state_);
  EXPECT_FALSE(state_.dirty);
  EXPECT_EQ(state_.next_look(start + 3000ms), std::nullopt);
  EXPECT_TRUE(state_.last_manifest_hash.has_value());
}

TEST_F(BinderSettle, FirstSnapshotSilentThenChangesRejectionsAndRecovery) {
  EXPECT_TRUE(settle().empty()) << "the first snapshot is the baseline";
  EXPECT_TRUE(settle().empty()) << "touched with the same bytes";

  write_file(scrivx_, manifest("One", "Second"));
  auto events = settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "scrivener:binder-changed");
  const auto& payload = events[0].payload;
  EXPECT_EQ(payload["bundle_path"], bundle_.string());
  // Only the renamed item is listed; A kept its title and does not appear.
  EXPECT_EQ(payload["changes"].dump(), R"([{"uuid":"B","change":"renamed"}])");
  EXPECT_EQ(payload["content_hash"], watching::content_hash(manifest("One", "Second")));
  EXPECT_EQ(payload["transition_epoch"], 3);

  struct Rejection {
    const char* name;
    std::string text;
  };
  // The second text is well-formed XML, but a UUID used twice makes it as unusable as broken
  // markup.
  const Rejection rejections[] = {
      {"not XML", "<ScrivenerProject><Binder><BinderItem"},
      {"duplicated UUID",
       "<ScrivenerProject><Binder><BinderItem UUID=\"A\"/><BinderItem UUID=\"A\"/></Binder>"
       "</ScrivenerProject>"},
  };
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.name);
    write_file(scrivx_, r.text);
    events = settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0].payload.dump(),
        nlohmann::ordered_json({{"path", bundle_.string()},
                                {"code", "corrupt_scrivx"},
                                {"message", "the .scrivx manifest could not be parsed; the last good binder is kept"},
                                {"transition_epoch", 3}})
            .dump());
    // The same text settles again: parsed again, rejected again.
    EXPECT_EQ(settle().size(), 1u);
  }

  // The next good edit is compared with the binder from before the failures.
  epoch_.store(8);
  write_file(scrivx_, manifest("First", "Second"));
  events = settle();
  ASSERT_EQ(events.size(), 1u);
  // Compared with One and Second, just A has changed. Had a rejection dropped the old binder, this
  // edit would have become a silent new baseline.
  EXPECT_EQ(events[0].payload["changes"].dump(), R"([{"uuid":"A","change":"renamed"}])");
  EXPECT_EQ(events[0].payload["transition_epoch"], 8);
}

TEST_F(BinderSettle, ManifestsMissingOrSeveral) {
  struct Case {
    const char* name;
    std::vector<std::string> manifests;
    const char* code;
  };
  // The extension is matched without regard to case, so Book backup.SCRIVX counts as a second
  // manifest.
  const Case cases[] = {
      {"none", {}, "corrupt_scrivx"},
      {"two", {"Book.scrivx", "Book backup.SCRIVX"}, "multiple_scrivx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(bundle_)) {
      // Removes files alone and leaves the Files directory of the bundle in place.
      if (entry.is_regular_file()) fs::remove(entry.path());
    }
    for (const auto& name : c.manifests) write_file(bundle_ / name, manifest("One", "Two"));
    for (int round = 0; round < 2; ++round) {
      const auto events = settle();
      ASSERT_EQ(events.size(), 1u) << "reported each time the binder settles";
      EXPECT_EQ(events[0].payload["code"], c.code);
      EXPECT_EQ(events[0].payload["message"], "the bundle does not contain exactly one .scrivx manifest");
    }
  }
}

}  // namespace
