// The previous run's outcome as the real window's page asks for it at start:
// after a SIGKILL the next start reports an abnormal exit once (a journal row
// and the analytics event, received by the stand-in service); after a clean
// quit the next start reports nothing. The page runs as a secure context, so
// the webview's SHA-256 is there for hashed identifiers and rollout buckets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "diagnostics/crash_signal.hpp"
#include "helpers/child_process.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/wait.hpp"
#include "helpers/window_host.hpp"

namespace {

using nlohmann::json;
using test_support::ChildProcess;
using test_support::Host;

// The fake service of the page tests, standing in for the analytics service;
// it prints every request it receives as a JSON line.
class StandIn {
 public:
  StandIn() : node_({"node", std::string(QC_SOURCE_DIR) + "/web/tests/fake-service/cli.mjs", "--print-requests"}, {}) {
    auto line = node_.read_line(std::chrono::seconds(20));
    if (!line || !line->starts_with("http://127.0.0.1:"))
      throw std::runtime_error("the stand-in service did not start");
    url_ = *line;
  }
  const std::string& url() const { return url_; }

  // The analytics events received so far, after reading what has arrived within `limit`
  // or until `done` holds for them.
  const std::vector<json>& events(std::chrono::milliseconds limit,
                                  const std::function<bool(const std::vector<json>&)>& done = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(done && done(events_))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = node_.read_line(left);
      if (!line) continue;
      const json request = json::parse(*line, nullptr, false);
      if (request.is_object() && request.value("route", json()) == "POST /capture/") events_.push_back(request["body"]);
    }
    return events_;
  }
  std::size_t count(const std::string& event, std::chrono::milliseconds limit, std::size_t wanted = 1) {
    auto counted = [&](const std::vector<json>& all) {
      return static_cast<std::size_t>(
          std::count_if(all.begin(), all.end(), [&](const json& e) { return e["event"] == event; }));
    };
    return counted(events(limit, [&](const std::vector<json>& all) { return counted(all) >= wanted; }));
  }
  json last(const std::string& event) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if ((*it)["event"] == event) return *it;
    }
    return json();
  }

 private:
  ChildProcess node_;
  std::string url_;
  std::vector<json> events_;
};

using test_support::wait_until;

std::string crash_rows(const std::filesystem::path& db) {
  std::string out;
  // The running program may hold the write lock for a moment.
  test_support::SqliteFile file(db);
  sqlite3_busy_timeout(file.get(), 10000);
  for (const auto& row : file.rows("SELECT kind, location FROM crash_events ORDER BY id")) {
    out += row + ";";
  }
  return out;
}

TEST(PreviousRun, KilledRunIsReportedOnceCleanQuitIsNot) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  StandIn service;
  const std::map<std::string, std::string> env = {{"QC_TEST_ANALYTICS", service.url()}};
  const auto data = dir / "data" / "com.quillory.companion";
  const auto marker = data / "session_open";
  const auto db = data / "companion.sqlite3";
  using std::chrono::seconds;

  {
    SCOPED_TRACE("first start, then SIGKILL");
    Host first(dir, bus, "", env);
    ASSERT_TRUE(first.wait_loaded("main"));
    ASSERT_EQ(service.count("companion.app_started", seconds(60)), 1u);
    // The page's one call opened this run's session marker.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));

    // A secure context: the webview's SHA-256 serves hashed identifiers and rollout buckets.
    const auto digest = first.js(R"(
      const bytes = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode("0123456789abcdef0123456789abcdef")));
      const abc = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode("abc")));
      const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
      return { secure: window.isSecureContext, abc: "sha256:" + hex(abc), bucket: new DataView(bytes.buffer).getUint32(0) % 100 };)");
    EXPECT_EQ(digest["ok"], json({{"secure", true},
                                  {"abc", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                                  {"bucket", 15}}));
    first.kill_now();
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(service.count("companion.app_crashed", seconds(1)), 0u);

  {
    SCOPED_TRACE("start after the kill, then a clean quit");
    Host second(dir, bus, "", env);
    ASSERT_TRUE(second.wait_loaded("main"));
    ASSERT_EQ(service.count("companion.app_crashed", seconds(60)), 1u);
    const json crashed = service.last("companion.app_crashed");
    EXPECT_EQ(crashed["properties"]["crash_kind"], "abnormal_exit") << crashed.dump();
    EXPECT_EQ(crashed["properties"]["crash_location"], "unknown") << crashed.dump();
    EXPECT_EQ(crashed["properties"]["manuscript_text_included"], false) << crashed.dump();
    EXPECT_EQ(crash_rows(db), "abnormal_exit|unknown;");
    EXPECT_EQ(second.quit(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  {
    SCOPED_TRACE("start after the clean quit");
    Host third(dir, bus, "", env);
    ASSERT_TRUE(third.wait_loaded("main"));
    ASSERT_EQ(service.count("companion.app_started", seconds(60), 3), 3u);
    // The answer has come back once the new marker exists; a report would follow at once.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(service.count("companion.app_crashed", seconds(2), 2), 1u);
    EXPECT_EQ(crash_rows(db), "abnormal_exit|unknown;");
    EXPECT_EQ(third.quit(), 0);
  }
}

// The web engine takes the fatal signals over when it starts; the crash hook
// must still end the program at once and leave exactly one marker.
TEST(PreviousRun, FatalSignalInTheRealWindowEndsItWithOneMarker) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    int signo;
    bool overflow;  // the main thread's stack runs out; otherwise the signal is sent
  };
  for (const auto& [name, signo, overflow] :
       {Case{"SIGSEGV", SIGSEGV, false}, Case{"SIGBUS", SIGBUS, false}, Case{"stack overflow", SIGSEGV, true}}) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    test_support::SessionBus bus;
    const auto data = dir / "data" / "com.quillory.companion";
    {
      Host first(dir, bus);
      ASSERT_TRUE(first.wait_loaded("main"));
      ASSERT_EQ(first.js("return 1;")["ok"], 1);
      if (overflow) {
        first.send("window.__QUILLORY_HOST__.invoke(\"test_overflow_stack\", {}); return true;");
      } else {
        ASSERT_EQ(::kill(first.pid(), signo), 0);
      }
      EXPECT_EQ(first.exit_status_within(seconds(5)), 128 + signo);
    }
    const std::string marker = test_support::read_file(data / "crash_marker");
    EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 1) << marker;
    const auto parsed = diagnostics::crash_signal::parse_marker(marker);
    ASSERT_TRUE(parsed.has_value()) << marker;
    EXPECT_EQ(parsed->kind, "other");
    EXPECT_EQ(parsed->location, "unknown");
    EXPECT_TRUE(diagnostics::crash_signal::valid_app_version(parsed->app_version)) << marker;

    Host second(dir, bus);
    ASSERT_TRUE(second.wait_loaded("main"));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(data / "crash_marker"); }));
    EXPECT_EQ(crash_rows(data / "companion.sqlite3"), "other|unknown;");
    EXPECT_EQ(second.quit(), 0);
  }
}

}  // namespace

namespace {

// The desktop's logout (SIGTERM, SIGHUP) and Ctrl-C end the program as "Quit"
// does: status 0, the session marker removed; the next start reports nothing.
TEST(PreviousRun, EndingSignalsQuitCleanly) {
  using std::chrono::seconds;
  for (const auto& [name, signo] : {std::pair{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}}) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    test_support::SessionBus bus;
    const auto data = dir / "data" / "com.quillory.companion";
    const auto marker = data / "session_open";
    {
      Host first(dir, bus);
      ASSERT_TRUE(first.wait_loaded("main"));
      ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
      ASSERT_EQ(::kill(first.pid(), signo), 0);
      EXPECT_EQ(first.exit_status_within(seconds(5)), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(data / "crash_marker"));

    Host second(dir, bus);
    ASSERT_TRUE(second.wait_loaded("main"));
    // The page has asked for the previous run's outcome once the marker is back.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(crash_rows(data / "companion.sqlite3"), "");
    EXPECT_EQ(second.quit(), 0);
  }
}

}  // namespace
