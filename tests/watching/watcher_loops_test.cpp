// The Scrivener and Final Draft watcher loops on real folders under real
// inotify, with every event recorded with the time it arrived.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "host/app_handle.hpp"
#include "watching/fdx_watcher.hpp"
#include "watching/fingerprint.hpp"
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

// Replaces a file the way writing applications save: a temporary beside it,
// renamed over it.
void save_by_rename(const fs::path& file, const std::string& content) {
  const fs::path temp = file.parent_path() / (".~" + file.filename().string() + ".tmp");
  write_file(temp, content);
  fs::rename(temp, file);
}

// One watched source and the events its watcher sent.
struct Watched {
  explicit Watched(fs::path source) : path(std::move(source)) {}
  ~Watched() {
    if (handle) std::move(*handle).stop_and_join(Clock::now() + 2s);
  }
  void start_scrivener(std::uint64_t epoch = 7) {
    auto started = watching::start_scrivener_watcher(path, epoch, app);
    ASSERT_TRUE(started.ok()) << started.error();
    handle.emplace(std::move(started).value());
  }
  void start_fdx(std::uint64_t epoch = 7) {
    auto started = watching::start_fdx_watcher(path, app, epoch);
    ASSERT_TRUE(started.ok()) << started.error();
    handle.emplace(std::move(started).value());
  }

  fs::path path;
  watcher_test::RecordingSink sink;
  host::AppHandle app{sink};
  std::optional<watching::WatcherHandle> handle;
};

class ScrivenerLoop : public ::testing::Test {
 protected:
  // A bundle with two documents and its manifest.
  fs::path make_bundle(const std::string& name) {
    const fs::path bundle = dir_ / name;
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
  Watched w(make_bundle("Book.scriv"));
  w.start_scrivener();
  std::this_thread::sleep_for(200ms);
  const auto saved = Clock::now();
  write_file(doc(w.path, "BBBB"), "{\\rtf1 two, edited}");
  write_file(doc(w.path, "AAAA"), "{\\rtf1 one, edited}");

  auto events = w.sink.wait_for("scrivener:changes-detected", 10s);
  std::this_thread::sleep_for(1500ms);
  events = w.sink.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"scrivener:changes-detected"});
  const auto& e = events[0];
  EXPECT_GE(seconds_after(saved, e), 6.5);
  EXPECT_LE(seconds_after(saved, e), 7.5);
  EXPECT_EQ(e.payload["bundle_path"], w.path.string());
  EXPECT_EQ(e.payload["changed_uuids"], nlohmann::json::array({"AAAA", "BBBB"}));
  EXPECT_EQ(e.payload["content_hash"],
            watching::change_id({{"BBBB", watching::content_hash("{\\rtf1 two, edited}")},
                                {"AAAA", watching::content_hash("{\\rtf1 one, edited}")}}));
  EXPECT_EQ(e.payload["transition_epoch"], 7);

  // The same bytes again: nothing to report, one duplicate counted and
  // handed out at once (the watcher's first drain).
  write_file(doc(w.path, "AAAA"), "{\\rtf1 one, edited}");
  events = w.sink.wait_for("watcher:signal", 10s);
  std::this_thread::sleep_for(1s);
  events = w.sink.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"watcher:signal"});
  EXPECT_EQ(events[0].payload,
            nlohmann::ordered_json({{"kind", "duplicate_event"}, {"count", 1}, {"path", w.path.string()},
                                    {"transition_epoch", 7}}));
}

TEST_F(ScrivenerLoop, ALaterSaveRestartsTheQuietPeriod) {
  Watched w(make_bundle("Book.scriv"));
  w.start_scrivener();
  write_file(doc(w.path, "AAAA"), "{\\rtf1 first}");
  std::this_thread::sleep_for(4s);
  const auto second = Clock::now();
  write_file(doc(w.path, "AAAA"), "{\\rtf1 second}");
  auto events = named(w.sink.wait_for("scrivener:changes-detected", 10s), "scrivener:changes-detected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GE(seconds_after(second, events[0]), 6.5);
  EXPECT_LE(seconds_after(second, events[0]), 7.5);
  EXPECT_EQ(events[0].payload["content_hash"],
            watching::change_id({{"AAAA", watching::content_hash("{\\rtf1 second}")}}));
}

TEST_F(ScrivenerLoop, DeletedDocumentsAndMissingContentFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> act;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // A deleted document is counted and nothing else is sent.
      {"document deleted", [](const fs::path& b) { fs::remove_all(b / "Files" / "Data" / "AAAA"); },
       {"watcher:signal"}},
      // A folder whose content.rtf is gone gets one more pass, then a failure.
      {"content.rtf removed", [](const fs::path& b) { fs::remove(doc(b, "AAAA")); }, {"watcher:error"}},
  };
  std::vector<std::unique_ptr<Watched>> watched;
  for (const auto& c : cases) {
    watched.push_back(std::make_unique<Watched>(make_bundle(c.name + ".scriv")));
    watched.back()->start_scrivener();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].act(watched[i]->path);
  std::this_thread::sleep_for(9s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto events = watched[i]->sink.take();
    ASSERT_EQ(names(events), cases[i].expected);
    const auto& payload = events[0].payload;
    if (events[0].name == "watcher:signal") {
      EXPECT_EQ(payload["kind"], "source_unit_deleted");
      EXPECT_EQ(payload["count"], 1);
    } else {
      EXPECT_EQ(payload["path"], doc(watched[i]->path, "AAAA").string());
      EXPECT_EQ(payload["code"], "missing_content_rtf");
      EXPECT_EQ(payload["message"], "content.rtf missing for a watched scene");
    }
  }
}

TEST_F(ScrivenerLoop, ABundleThatComesBackIsWatchedWhole) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bundle, const fs::path& away)> take, bring_back;
  };
  const std::vector<Case> cases = {
      {"renamed away and back", [](const fs::path& b, const fs::path& away) { fs::rename(b, away); },
       [](const fs::path& b, const fs::path& away) { fs::rename(away, b); }},
      // Its watches end with the folder, as they do when a drive goes.
      {"deleted and written again", [](const fs::path& b, const fs::path&) { fs::remove_all(b); },
       [this](const fs::path& b, const fs::path&) { make_bundle(b.filename().string()); }},
  };
  std::vector<std::unique_ptr<Watched>> watched;
  for (const auto& c : cases) {
    watched.push_back(std::make_unique<Watched>(make_bundle(c.name + ".scriv")));
    watched.back()->start_scrivener();
    // The binder's first snapshot, taken without a word.
    write_file(watched.back()->path / "Book.scrivx", manifest("Two"));
  }
  std::this_thread::sleep_for(8s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].take(watched[i]->path, dir_ / ("away " + std::to_string(i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto events = watched[i]->sink.wait_for("scrivener:source-missing", 3s);
    ASSERT_EQ(names(events), (std::vector<std::string>{"watcher:error", "scrivener:source-missing"}));
    EXPECT_EQ(events[0].payload["code"], "moved_project");
    EXPECT_EQ(events[0].payload["message"], "the watched source is no longer at its registered path");
    EXPECT_EQ(events[1].payload["path"], watched[i]->path.string());
    cases[i].bring_back(watched[i]->path, dir_ / ("away " + std::to_string(i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto events = watched[i]->sink.wait_for("scrivener:source-recovered", 3s);
    ASSERT_EQ(names(events).back(), "scrivener:source-recovered");
  }
  // Whatever the return itself set off settles first.
  std::this_thread::sleep_for(9s);
  for (auto& w : watched) {
    w->sink.take();
    save_by_rename(w->path / "Book.scrivx", manifest("Two, renamed"));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The manifest is still watched after the return.
    const auto events = watched[i]->sink.wait_for("scrivener:binder-changed", 10s);
    ASSERT_EQ(names(events), std::vector<std::string>{"scrivener:binder-changed"});
    EXPECT_EQ(events[0].payload["changes"], nlohmann::ordered_json::parse(R"([{"uuid":"BBBB","change":"renamed"}])"));
  }
}

TEST(FdxLoop, SaveByRenameThenTheSameContentAgain) {
  test_support::TempDir dir;
  write_file(dir / "Pilot.fdx", "<FinalDraft>one</FinalDraft>");
  Watched w(dir / "Pilot.fdx");
  w.start_fdx();
  // Other files of the folder are not the screenplay's business.
  write_file(dir / "notes.txt", "x");
  std::this_thread::sleep_for(300ms);
  const auto saved = Clock::now();
  save_by_rename(w.path, "<FinalDraft>two</FinalDraft>");
  auto events = w.sink.wait_for("fdx:changes-detected", 6s);
  std::this_thread::sleep_for(1s);
  events = w.sink.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"fdx:changes-detected"});
  EXPECT_GE(seconds_after(saved, events[0]), 3.5);
  EXPECT_LE(seconds_after(saved, events[0]), 4.5);
  EXPECT_EQ(events[0].payload["file_path"], w.path.string());
  EXPECT_EQ(events[0].payload["content_hash"], watching::content_hash("<FinalDraft>two</FinalDraft>"));

  save_by_rename(w.path, "<FinalDraft>two</FinalDraft>");
  events = w.sink.wait_for("watcher:signal", 6s);
  ASSERT_EQ(names(events), std::vector<std::string>{"watcher:signal"});
  EXPECT_EQ(events[0].payload["kind"], "duplicate_event");
}

TEST(FdxLoop, GoneThenBackWithTheOldContent) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> take;
  };
  const std::vector<Case> cases = {
      {"file deleted", [](const fs::path& f) { fs::remove(f); }},
      // The folder's watch ends with it, as it does when a drive goes.
      {"folder deleted", [](const fs::path& f) { fs::remove_all(f.parent_path()); }},
  };
  test_support::TempDir dir;
  std::vector<std::unique_ptr<Watched>> watched;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto file = dir / std::to_string(i) / "Pilot.fdx";
    write_file(file, "<FinalDraft>one</FinalDraft>");
    watched.push_back(std::make_unique<Watched>(file));
    watched.back()->start_fdx();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].take(watched[i]->path);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto events = watched[i]->sink.wait_for("fdx:source-missing", 5s);
    ASSERT_EQ(names(events), (std::vector<std::string>{"watcher:error", "fdx:source-missing"}));
    EXPECT_EQ(events[0].payload["code"], "moved_project");
    watched[i]->sink.take();
    write_file(watched[i]->path, "<FinalDraft>one</FinalDraft>");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The returning file's content is reported although it did not change.
    const auto events = watched[i]->sink.wait_for("fdx:changes-detected", 6s);
    ASSERT_EQ(names(events), (std::vector<std::string>{"fdx:source-recovered", "fdx:changes-detected"}));
    EXPECT_EQ(events[1].payload["content_hash"], watching::content_hash("<FinalDraft>one</FinalDraft>"));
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
