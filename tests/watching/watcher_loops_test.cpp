// The Scrivener and Final Draft watcher loops on real folders under real
// inotify. Time is a hand-moved clock, so each settle time is checked to the
// millisecond without waiting for it; one test per loop runs in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "host/app_handle.hpp"
#include "watching/fdx_watcher.hpp"
#include "watching/fingerprint.hpp"
#include "watching/manual_clock.hpp"
#include "watching/presence_rounds.hpp"
#include "watching/scrivener_watcher.hpp"
#include "watching/watcher_events.hpp"
#include "watching/watcher_test_sink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::write_file;
using watcher_test::Event;

std::string manifest(const std::string& second_title) {
  return "<ScrivenerProject><Binder>"
         "<BinderItem UUID=\"AAAA\" Type=\"Text\"><Title>One</Title></BinderItem>"
         "<BinderItem UUID=\"BBBB\" Type=\"Text\"><Title>" +
         second_title + "</Title></BinderItem></Binder></ScrivenerProject>";
}

double seconds_after(Clock::time_point from, const Event& e) {
  return std::chrono::duration<double>(e.at - from).count();
}

std::vector<Event> named(const std::vector<Event>& all, const std::string& name) {
  std::vector<Event> out;
  for (const auto& e : all) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> names(const std::vector<Event>& all) {
  std::vector<std::string> out;
  for (const auto& e : all) out.push_back(e.name);
  return out;
}

using Names = std::vector<std::string>;

// Replaces a file the way writing applications save: a temporary beside it,
// renamed over it.
void save_by_rename(const fs::path& file, const std::string& content) {
  const fs::path temp = file.parent_path() / (".~" + file.filename().string() + ".tmp");
  write_file(temp, content);
  fs::rename(temp, file);
}

std::unique_ptr<watching::PresenceRounds> must_start_rounds(std::shared_ptr<watching::LoopClock> clock) {
  auto rounds = watching::PresenceRounds::start(std::move(clock));
  EXPECT_TRUE(rounds.ok()) << rounds.error().message();
  return rounds.ok() ? std::move(rounds).value() : nullptr;
}

enum class Kind { Scrivener, Fdx };
enum class Time { Manual, Real };

// One watched source, its clock and the events its watcher sent.
struct Watched {
  explicit Watched(fs::path source, Time time = Time::Manual) : path(std::move(source)), time(time) {}
  ~Watched() {
    if (handle) std::move(*handle).stop_and_join(Clock::now() + 2s);
  }
  void start(Kind kind, std::uint64_t epoch = 7) {
    // A bundle's presence rounds wait on the same clock as its loop.
    if (kind == Kind::Scrivener) clock = std::make_shared<watcher_test::ManualClock>(2);
    auto loop_clock = time == Time::Real ? watching::steady_loop_clock() : std::shared_ptr<watching::LoopClock>(clock);
    if (kind == Kind::Scrivener) rounds = must_start_rounds(loop_clock);
    auto started = kind == Kind::Scrivener
                       ? watching::start_scrivener_watcher(path, epoch, app, loop_clock, nullptr, rounds.get())
                       : watching::start_fdx_watcher(path, app, epoch, loop_clock);
    ASSERT_TRUE(started.ok()) << started.error();
    handle.emplace(std::move(started).value());
  }
  // Lets `span` pass on the watcher's clock; the events sent meanwhile.
  std::vector<Event> after(std::chrono::milliseconds span) {
    EXPECT_TRUE(clock->run_for(span)) << "the loop did not settle";
    return sink.take();
  }

  fs::path path;
  Time time;
  std::shared_ptr<watcher_test::ManualClock> clock = std::make_shared<watcher_test::ManualClock>();
  std::unique_ptr<watching::PresenceRounds> rounds;
  watcher_test::RecordingSink sink;
  host::AppHandle app{sink};
  std::optional<watching::WatcherHandle> handle;
};

class ScrivenerLoop : public ::testing::Test {
 protected:
  // A bundle with two documents and its manifest.
  fs::path make_bundle(const fs::path& bundle) {
    write_file(bundle / "Files" / "Data" / "AAAA" / "content.rtf", "{\\rtf1 one}");
    write_file(bundle / "Files" / "Data" / "BBBB" / "content.rtf", "{\\rtf1 two}");
    write_file(bundle / "Book.scrivx", manifest("Two"));
    return bundle;
  }
  static fs::path doc(const fs::path& bundle, const std::string& id) {
    return bundle / "Files" / "Data" / id / "content.rtf";
  }

  test_support::TempDir dir_;
};

TEST_F(ScrivenerLoop, OneSaveIsOneBatchAfterQuietAndStability) {
  Watched w(make_bundle(dir_ / "Book.scriv"));
  w.start(Kind::Scrivener);
  write_file(doc(w.path, "BBBB"), "{\\rtf1 two, edited}");
  write_file(doc(w.path, "AAAA"), "{\\rtf1 one, edited}");

  // 5 s of quiet, then 1.5 s of metadata standing still.
  EXPECT_EQ(names(w.after(6499ms)), Names{});
  auto events = w.after(1ms);
  ASSERT_EQ(names(events), Names{"scrivener:changes-detected"});
  const auto& payload = events[0].payload;
  EXPECT_EQ(payload["bundle_path"], w.path.string());
  EXPECT_EQ(payload["changed_uuids"], nlohmann::ordered_json::array({"AAAA", "BBBB"}));
  const auto both = watching::change_id({{"BBBB", watching::content_hash("{\\rtf1 two, edited}")},
                                         {"AAAA", watching::content_hash("{\\rtf1 one, edited}")}});
  EXPECT_EQ(payload["content_hash"], both);
  EXPECT_EQ(payload["transition_epoch"], 7);
  EXPECT_EQ(names(w.after(10s)), Names{});

  // The same bytes again: nothing to report, one duplicate counted and
  // handed out at once (the watcher's first drain).
  write_file(doc(w.path, "AAAA"), "{\\rtf1 one, edited}");
  events = w.after(6500ms);
  ASSERT_EQ(names(events), Names{"watcher:signal"});
  EXPECT_EQ(events[0].payload,
            nlohmann::ordered_json(
                {{"kind", "duplicate_event"}, {"count", 1}, {"path", w.path.string()}, {"transition_epoch", 7}}));
}

TEST_F(ScrivenerLoop, ALaterSaveRestartsTheQuietPeriod) {
  Watched w(make_bundle(dir_ / "Book.scriv"));
  w.start(Kind::Scrivener);
  write_file(doc(w.path, "AAAA"), "{\\rtf1 first}");
  EXPECT_EQ(names(w.after(4s)), Names{});
  write_file(doc(w.path, "AAAA"), "{\\rtf1 second}");
  EXPECT_EQ(names(w.after(6499ms)), Names{});
  const auto events = w.after(1ms);
  ASSERT_EQ(names(events), Names{"scrivener:changes-detected"});
  EXPECT_EQ(events[0].payload["content_hash"],
            watching::change_id({{"AAAA", watching::content_hash("{\\rtf1 second}")}}));
}

TEST_F(ScrivenerLoop, DeletedDocumentsAndMissingContentFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> act;
    std::chrono::milliseconds at;  // after the act
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A deleted document is counted and nothing else is sent.
      {"document deleted", [](const fs::path& b) { fs::remove_all(b / "Files" / "Data" / "AAAA"); }, 5000ms,
       "watcher:signal"},
      // A folder whose content.rtf is gone gets one more look, then a failure.
      {"content.rtf removed", [](const fs::path& b) { fs::remove(doc(b, "AAAA")); }, 5500ms, "watcher:error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w(make_bundle(dir_ / (c.name + ".scriv")));
    w.start(Kind::Scrivener);
    c.act(w.path);
    EXPECT_EQ(names(w.after(c.at - 1ms)), Names{});
    const auto events = w.after(1ms);
    ASSERT_EQ(names(events), Names{c.expected});
    const auto& payload = events[0].payload;
    if (c.expected == "watcher:signal") {
      EXPECT_EQ(payload["kind"], "source_unit_deleted");
      EXPECT_EQ(payload["count"], 1);
    } else {
      EXPECT_EQ(payload["path"], doc(w.path, "AAAA").string());
      EXPECT_EQ(payload["code"], "missing_content_rtf");
      EXPECT_EQ(payload["message"], "content.rtf missing for a watched scene");
    }
    EXPECT_EQ(names(w.after(60s)), Names{});
  }
}

TEST_F(ScrivenerLoop, ABundleThatComesBackIsWatchedWhole) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const fs::path&)> take, bring_back;  // (bundle, away)
    // How long each takes to be seen: a notification is seen at once, a
    // folder renamed above the bundle by its next look (every 30 s), a
    // return without a notification by a look every 500 ms.
    std::chrono::milliseconds gone_after, back_after;
  };
  const std::vector<Case> cases = {
      {"renamed away and back", [](const fs::path& b, const fs::path& away) { fs::rename(b, away); },
       [](const fs::path& b, const fs::path& away) { fs::rename(away, b); }, 0ms, 0ms},
      // Its watches end with the folder, as they do when a drive goes.
      {"deleted and written again", [](const fs::path& b, const fs::path&) { fs::remove_all(b); },
       [this](const fs::path& b, const fs::path&) { make_bundle(b); }, 0ms, 500ms},
      {"its folder renamed away and back",
       [](const fs::path& b, const fs::path& away) { fs::rename(b.parent_path(), away); },
       [](const fs::path& b, const fs::path& away) { fs::rename(away, b.parent_path()); }, 30s, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path away = dir_ / (c.name + " away");
    Watched w(make_bundle(dir_ / c.name / "Book.scriv"));
    w.start(Kind::Scrivener);
    // The binder's first snapshot, taken without a word.
    write_file(w.path / "Book.scrivx", manifest("Two"));
    EXPECT_EQ(names(w.after(8s)), Names{});

    c.take(w.path, away);
    auto events = w.after(c.gone_after);
    ASSERT_EQ(names(events), (Names{"watcher:error", "scrivener:source-missing"}));
    EXPECT_EQ(events[0].payload["code"], "moved_project");
    EXPECT_EQ(events[0].payload["message"], "the watched source is no longer at its registered path");
    EXPECT_EQ(events[1].payload["path"], w.path.string());

    c.bring_back(w.path, away);
    events = w.after(c.back_after);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(names(events).back(), "scrivener:source-recovered");
    // Whatever the return itself set off settles first.
    w.after(10s);

    // The manifest is still watched after the return.
    save_by_rename(w.path / "Book.scrivx", manifest("Two, renamed"));
    events = w.after(6500ms);
    ASSERT_EQ(names(events), Names{"scrivener:binder-changed"});
    EXPECT_EQ(events[0].payload["changes"], nlohmann::ordered_json::parse(R"([{"uuid":"BBBB","change":"renamed"}])"));
  }
}

TEST_F(ScrivenerLoop, OneRoundLooksForEveryBundle) {
  struct Case {
    std::string name;
    std::vector<int> moved;  // which of the three bundles' folders are renamed away
  };
  const std::vector<Case> cases = {
      {"the first", {0}},
      {"the last", {2}},
      {"two of them", {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kBundles = 3;
    auto clock = std::make_shared<watcher_test::ManualClock>(kBundles + 1);
    auto rounds = must_start_rounds(clock);
    ASSERT_NE(rounds, nullptr);
    watcher_test::RecordingSink sink;
    host::AppHandle app{sink};
    std::vector<fs::path> bundles;
    std::vector<watching::WatcherHandle> handles;
    for (int i = 0; i < kBundles; ++i) {
      bundles.push_back(make_bundle(dir_ / c.name / std::to_string(i) / "Book.scriv"));
      auto started = watching::start_scrivener_watcher(bundles.back(), 7, app, clock, nullptr, rounds.get());
      ASSERT_TRUE(started.ok()) << started.error();
      handles.push_back(std::move(started).value());
    }
    ASSERT_TRUE(clock->run_for(8s));
    sink.take();

    // At rest the loops sleep: the only wake-ups are the rounds', one
    // every 30 s for all of them.
    const std::size_t rested_from = clock->waits();
    ASSERT_TRUE(clock->run_for(10min));
    EXPECT_EQ(clock->waits() - rested_from, 20u);
    EXPECT_EQ(names(sink.take()), Names{});

    // A folder renamed above a bundle sends no notification to its watches:
    // the next round finds it, and only the bundles that went are reported.
    for (const int i : c.moved) fs::rename(bundles[i].parent_path(), dir_ / c.name / ("away " + std::to_string(i)));
    ASSERT_TRUE(clock->run_for(30s));
    std::vector<std::string> missing;
    for (const auto& e : named(sink.take(), "scrivener:source-missing")) missing.push_back(e.payload["path"]);
    std::vector<std::string> expected;
    for (const int i : c.moved) expected.push_back(bundles[i].string());
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, expected);

    // Their return is found by their own looks every 500 ms.
    for (const int i : c.moved) fs::rename(dir_ / c.name / ("away " + std::to_string(i)), bundles[i].parent_path());
    ASSERT_TRUE(clock->run_for(500ms));
    std::vector<std::string> recovered;
    for (const auto& e : named(sink.take(), "scrivener:source-recovered")) recovered.push_back(e.payload["path"]);
    std::sort(recovered.begin(), recovered.end());
    EXPECT_EQ(recovered, expected);

    ASSERT_TRUE(clock->run_for(10s));
    for (auto& h : handles) EXPECT_TRUE(std::move(h).stop_and_join(Clock::now() + 2s));
  }
}

TEST_F(ScrivenerLoop, InRealTimeASaveIsReportedAfterQuietAndStability) {
  Watched w(make_bundle(dir_ / "Book.scriv"), Time::Real);
  w.start(Kind::Scrivener);
  const auto saved = Clock::now();
  write_file(doc(w.path, "AAAA"), "{\\rtf1 one, edited}");
  const auto events = named(w.sink.wait_for("scrivener:changes-detected", 10s), "scrivener:changes-detected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GE(seconds_after(saved, events[0]), 6.5);
  EXPECT_LE(seconds_after(saved, events[0]), 7.5);
  EXPECT_EQ(events[0].payload["changed_uuids"], nlohmann::ordered_json::array({"AAAA"}));
}

TEST(FdxLoop, SaveByRenameThenTheSameContentAgain) {
  test_support::TempDir dir;
  write_file(dir / "Pilot.fdx", "<FinalDraft>one</FinalDraft>");
  Watched w(dir / "Pilot.fdx");
  w.start(Kind::Fdx);
  // Other files of the folder are not the screenplay's business.
  write_file(dir / "notes.txt", "x");
  save_by_rename(w.path, "<FinalDraft>two</FinalDraft>");

  // 2 s of quiet, then 1.5 s of metadata standing still.
  EXPECT_EQ(names(w.after(3499ms)), Names{});
  auto events = w.after(1ms);
  ASSERT_EQ(names(events), Names{"fdx:changes-detected"});
  EXPECT_EQ(events[0].payload["file_path"], w.path.string());
  EXPECT_EQ(events[0].payload["content_hash"], watching::content_hash("<FinalDraft>two</FinalDraft>"));
  EXPECT_EQ(names(w.after(10s)), Names{});

  save_by_rename(w.path, "<FinalDraft>two</FinalDraft>");
  events = w.after(3500ms);
  ASSERT_EQ(names(events), Names{"watcher:signal"});
  EXPECT_EQ(events[0].payload["kind"], "duplicate_event");
}

TEST(FdxLoop, GoneThenBackWithTheOldContent) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> take;
    // The file's return is heard at once; a folder that came back is found
    // by a look every 500 ms, and then waits the same quiet and stillness.
    std::chrono::milliseconds back_after;
  };
  const std::vector<Case> cases = {
      {"file deleted", [](const fs::path& f) { fs::remove(f); }, 3500ms},
      // The folder's watch ends with it, as it does when a drive goes.
      {"folder deleted", [](const fs::path& f) { fs::remove_all(f.parent_path()); }, 4000ms},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / c.name / "Pilot.fdx";
    write_file(file, "<FinalDraft>one</FinalDraft>");
    Watched w(file);
    w.start(Kind::Fdx);
    c.take(w.path);
    auto events = w.after(2s);
    ASSERT_EQ(names(events), (Names{"watcher:error", "fdx:source-missing"}));
    EXPECT_EQ(events[0].payload["code"], "moved_project");

    write_file(w.path, "<FinalDraft>one</FinalDraft>");
    // The returning file's content is reported although it did not change.
    events = w.after(c.back_after);
    ASSERT_EQ(names(events), (Names{"fdx:source-recovered", "fdx:changes-detected"}));
    EXPECT_EQ(events[1].payload["content_hash"], watching::content_hash("<FinalDraft>one</FinalDraft>"));
  }
}

TEST(FdxLoop, InRealTimeASaveIsReportedAfterQuietAndStability) {
  test_support::TempDir dir;
  write_file(dir / "Pilot.fdx", "<FinalDraft>one</FinalDraft>");
  Watched w(dir / "Pilot.fdx", Time::Real);
  w.start(Kind::Fdx);
  const auto saved = Clock::now();
  save_by_rename(w.path, "<FinalDraft>two</FinalDraft>");
  const auto events = named(w.sink.wait_for("fdx:changes-detected", 6s), "fdx:changes-detected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GE(seconds_after(saved, events[0]), 3.5);
  EXPECT_LE(seconds_after(saved, events[0]), 4.5);
}

// Both loops, where they behave alike.
class WatcherLoops : public ::testing::Test {
 protected:
  struct Source {
    Kind kind;
    fs::path path;
    fs::path saved;  // the file a save writes
  };
  std::vector<Source> sources() {
    write_file(dir_ / "Book.scriv" / "Files" / "Data" / "AAAA" / "content.rtf", "{\\rtf1 one}");
    write_file(dir_ / "Book.scriv" / "Book.scrivx", manifest("Two"));
    write_file(dir_ / "Script" / "Pilot.fdx", "<FinalDraft>one</FinalDraft>");
    return {{Kind::Scrivener, dir_ / "Book.scriv", dir_ / "Book.scriv" / "Files" / "Data" / "AAAA" / "content.rtf"},
            {Kind::Fdx, dir_ / "Script" / "Pilot.fdx", dir_ / "Script" / "Pilot.fdx"}};
  }
  static const char* name(Kind kind) { return kind == Kind::Scrivener ? "a bundle" : "a screenplay"; }

  test_support::TempDir dir_;
};

TEST_F(WatcherLoops, AtRestALoopSleepsUntilAnEventOrItsNextLook) {
  for (const auto& s : sources()) {
    SCOPED_TRACE(name(s.kind));
    Watched w(s.path);
    w.start(s.kind);
    ASSERT_TRUE(w.clock->settled());
    // Ten minutes at rest: a bundle is looked for every 30 s by its
    // presence rounds, which leave its loop asleep; a screenplay not at all.
    const std::size_t rested_from = w.clock->waits();
    EXPECT_EQ(names(w.after(10min)), Names{});
    EXPECT_EQ(w.clock->waits() - rested_from, s.kind == Kind::Scrivener ? 20u : 0u);

    // A save is taken in when it happens and settled at its instants (the
    // quiet's end, the stillness's end), then the loop rests again.
    write_file(s.saved, "edited");
    const std::size_t saving_from = w.clock->waits();
    EXPECT_EQ(names(w.after(10s)).size(), 1u);
    EXPECT_LE(w.clock->waits() - saving_from, 4u);
    // Only the rounds' next look is timed.
    const auto next = w.clock->deadlines();
    if (s.kind == Kind::Scrivener) {
      ASSERT_EQ(next.size(), 1u);
      EXPECT_LE(next[0] - w.clock->now(), 30s);
    } else {
      EXPECT_TRUE(next.empty());
    }

    // With its time standing still, only the stop message can end its wait.
    ASSERT_TRUE(std::move(*w.handle).stop_and_join(Clock::now() + 2s));
    w.handle.reset();
  }
}

TEST_F(WatcherLoops, AFileThatCannotBeReadIsTriedAgainUntilTheScheduleGivesUp) {
  for (const auto& s : sources()) {
    SCOPED_TRACE(name(s.kind));
    Watched w(s.path);
    w.start(s.kind);
    // A folder where the file should be: unreadable, with nothing final about it.
    fs::remove(s.saved);
    fs::create_directory(s.saved);
    // Ten attempts, each after a doubling delay (0.5 s up to 15 s) and the
    // file's stillness: no sooner than a minute, within two.
    EXPECT_EQ(names(w.after(60s)), Names{});
    const auto events = w.after(60s);
    ASSERT_EQ(names(events), Names{"watcher:error"});
    EXPECT_EQ(events[0].payload["path"], s.saved.string());
    EXPECT_EQ(events[0].payload["code"], "source_unreadable");
    EXPECT_EQ(names(w.after(10min)), Names{});
  }
}

TEST(WatcherStart, RefusedSourcesLeaveNothingRunning) {
  test_support::TempDir dir;
  write_file(dir / "Loud.FDX", "<FinalDraft/>");
  write_file(dir / "notes.txt", "x");
  fs::create_directories(dir / "Empty.scriv");
  watcher_test::RecordingSink sink;
  host::AppHandle app(sink);
  struct Case {
    std::string name;
    Outcome<watching::WatcherHandle, std::string> started;
    std::string error;  // empty: started
  };
  Case cases[] = {
      {"capital FDX", watching::start_fdx_watcher(dir / "Loud.FDX", app, 1), ""},
      {"not a screenplay", watching::start_fdx_watcher(dir / "notes.txt", app, 1),
       "Expected .fdx extension: " + (dir / "notes.txt").string()},
      {"missing screenplay", watching::start_fdx_watcher(dir / "Gone.fdx", app, 1),
       "FDX file not found: " + (dir / "Gone.fdx").string()},
      {"bundle without documents", watching::start_scrivener_watcher(dir / "Empty.scriv", 1, app),
       "Files/Data directory not found in " + (dir / "Empty.scriv").string()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(c.started.ok()) << c.started.error();
      EXPECT_TRUE(std::move(c.started).value().stop_and_join(Clock::now() + 2s));
    } else {
      ASSERT_FALSE(c.started.ok());
      EXPECT_EQ(c.started.error(), c.error);
    }
  }
}

}  // namespace
