// The real program quit the normal way while it watches sources: its
// watchers stop before the session ends, so the next start finds neither a
// crash marker nor an open session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/wait.hpp"
#include "helpers/window_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

using test_support::wait_until;

TEST(CleanQuit, WatchingThreeSourcesLeavesNoMarkers) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  const auto data = dir / "data" / "com.quillory.companion";
  const std::vector<std::string> sources = {(dir / "w" / "One.scriv").string(), (dir / "w" / "Two.scriv").string(),
                                            (dir / "w" / "Pilot.fdx").string()};
  for (int i = 0; i < 2; ++i) {
    write_file(fs::path(sources[i]) / "Files" / "Data" / "AAAA" / "content.rtf", "{\\rtf1 a}");
    write_file(fs::path(sources[i]) / "Book.scrivx", "<ScrivenerProject/>");
  }
  write_file(sources[2], "<FinalDraft/>");

  test_support::Host host(dir, bus);
  ASSERT_TRUE(host.wait_loaded("main"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(data / "session_open"); }));
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    // The page's own start (signed out) moves the account transition on; a
    // start that meets it is answered stale, and is asked again as the page would.
    json answer;
    ASSERT_TRUE(wait_until([&] {
      answer = host.js(test_support::invoke("start_watching", {{"path", source}}))["ok"];
      return answer != json({{"err", "stale account transition"}});
    }));
    EXPECT_EQ(answer, json({{"ok", {{"success", true}, {"cloud_sync_warning", nullptr}}}}));
  }
  EXPECT_EQ(host.js(test_support::invoke("get_watched_paths", json::object()))["ok"]["ok"].size(), 3u);
  // A save in flight as the program quits.
  write_file(fs::path(sources[0]) / "Files" / "Data" / "AAAA" / "content.rtf", "{\\rtf1 b}");

  const auto quit_at = std::chrono::steady_clock::now();
  EXPECT_EQ(host.quit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(data / "session_open"));
  EXPECT_FALSE(fs::exists(data / "crash_marker"));
}

}  // namespace
