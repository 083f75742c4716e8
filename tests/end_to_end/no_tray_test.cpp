// Closing the main window on a desktop with a tray and on one without (GNOME
// Shell without its AppIndicator extension has no StatusNotifierWatcher), in
// the real window of the local build on a writer's desktop of its own: the
// first-close notice, "keep watching", and the way back by starting Quillory
// again from the applications menu.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "end_to_end/desktop.hpp"

// As in the journey: the accessibility library that reads the page keeps
// strings it never frees, in this test's process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace end_to_end;

const std::regex kStillWatching("^Quillory is still watching$");
const std::regex kMenuBar("menu bar", std::regex::icase);
const std::regex kExtensionHint("AppIndicator and KStatusNotifierItem Support");

class CloseWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Desktop::program_path())) {
      GTEST_FAIL() << "no local build at " << Desktop::program_path()
                   << " (tools/local-service.sh --build-only makes it)";
    }
  }
  std::unique_ptr<Desktop> desktop(DesktopOptions options) {
    try {
      return std::make_unique<Desktop>(std::move(options));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return nullptr;
    }
  }
};

// One suite per case, each run in a process of its own (tests/CMakeLists.txt):
// the accessibility library reads the session bus of the first desktop only.
using CloseWindowWithTray = CloseWindow;
using CloseWindowWithoutTray = CloseWindow;

const char* kMainTitle = "'^Quillory Companion$'";

// The main window's X id, mapped or not.
std::string main_window(Desktop& d) {
  std::string id;
  wait_until(
      [&] {
        id = d.shell(std::string("xdotool search --name ") + kMainTitle + " | head -n 1");
        while (!id.empty() && id.back() == '\n') id.pop_back();
        return !id.empty();
      },
      30s);
  return id;
}

// "Normal", "Iconic" (minimised) or "" (withdrawn: hidden, not on the screen,
// in no dock or taskbar), as the window manager has it.
std::string wm_state(Desktop& d, const std::string& window) {
  std::smatch m;
  const std::string out = d.shell("xprop -id " + window + " WM_STATE");
  if (std::regex_search(out, m, std::regex("window state: (\\w+)"))) return m[1].str();
  return "";
}

bool on_screen(Desktop& d) {
  return !d.shell(std::string("xdotool search --onlyvisible --name ") + kMainTitle).empty();
}

// Closes the main window from its title bar, as the writer does (the window
// manager's close: Alt+F4).
void close_main_window(Desktop& d) {
  d.shell(std::string("xdotool search --onlyvisible --name ") + kMainTitle +
          " windowactivate --sync key --clearmodifiers alt+F4");
}

// Starting Quillory again (the applications menu runs the same program): the
// second start hands over to the running one and ends.
int start_again(Desktop& d) {
  test_support::ChildProcess again({Desktop::program_path()}, d.env(), false);
  return again.wait(60s);
}

// Up to the notice: the page ready, the first close, the notice shown.
void close_first_time(Desktop& d, const PageReader& page, const std::string& shot) {
  ASSERT_TRUE(wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s)) << page.describe();
  close_main_window(d);
  ASSERT_TRUE(wait_until([&] { return page.shows(kStillWatching); }, 30s)) << page.describe();
  d.screenshot(shot);
  EXPECT_TRUE(on_screen(d)) << "the first close keeps the window for its notice";
}

TEST_F(CloseWindowWithTray, KeepWatchingHidesToTheTrayAndAStartShowsItAgain) {
  DesktopOptions options;
  options.shots_prefix = "close-tray-";
  auto d = desktop(options);
  ASSERT_TRUE(d);
  if (!d->no_window_manager().empty()) GTEST_SKIP() << d->no_window_manager();
  d->start_program();
  auto page = d->page();
  close_first_time(*d, page, "close-tray-notice");
  // Where the tray is, the notice says where to quit from.
  EXPECT_TRUE(page.shows(kMenuBar)) << page.describe();
  ASSERT_TRUE(page.press("push button", std::regex("^Keep watching$"))) << page.describe();
  const std::string window = main_window(*d);
  EXPECT_TRUE(wait_until([&] { return !on_screen(*d) && wm_state(*d, window).empty(); }, 20s))
      << "state " << wm_state(*d, window);

  EXPECT_EQ(start_again(*d), 0);
  EXPECT_TRUE(wait_until([&] { return on_screen(*d) && wm_state(*d, window) == "Normal"; }, 20s))
      << "state " << wm_state(*d, window);

  const auto item = d->tray().wait_item(30s);
  ASSERT_TRUE(item);
  test_support::TrayClient tray(d->tray(), item->first, item->second);
  tray.click("Quit");
  EXPECT_EQ(d->wait_program(20s), 0);
}

TEST_F(CloseWindowWithoutTray, KeepWatchingMinimisesAndAStartShowsItAgain) {
  DesktopOptions options;
  options.tray_host = false;
  options.shots_prefix = "close-no-tray-";
  auto d = desktop(options);
  ASSERT_TRUE(d);
  if (!d->no_window_manager().empty()) GTEST_SKIP() << d->no_window_manager();
  d->start_program();
  auto page = d->page();
  close_first_time(*d, page, "close-no-tray-notice");
  EXPECT_FALSE(page.shows(kMenuBar)) << page.describe();
  ASSERT_TRUE(page.press("push button", std::regex("^Keep watching in the background$"))) << page.describe();
  const std::string window = main_window(*d);
  // Minimised, not withdrawn: still in the window list the desktop shows.
  EXPECT_TRUE(wait_until([&] { return wm_state(*d, window) == "Iconic"; }, 20s)) << "state " << wm_state(*d, window);

  EXPECT_EQ(start_again(*d), 0);
  EXPECT_TRUE(wait_until([&] { return on_screen(*d) && wm_state(*d, window) == "Normal"; }, 20s))
      << "state " << wm_state(*d, window);

  // Every later close minimises too.
  close_main_window(*d);
  EXPECT_TRUE(wait_until([&] { return wm_state(*d, window) == "Iconic"; }, 20s)) << "state " << wm_state(*d, window);
  EXPECT_EQ(start_again(*d), 0);
  ASSERT_TRUE(wait_until([&] { return wm_state(*d, window) == "Normal"; }, 20s));

  // Settings says how to get the tray and offers the quit the tray would.
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Settings$")); }, 30s)) << page.describe();
  ASSERT_TRUE(wait_until([&] { return page.shows(kExtensionHint); }, 20s)) << page.describe();
  d->screenshot("close-no-tray-settings");
  EXPECT_FALSE(page.shows(kMenuBar)) << page.describe();
  EXPECT_FALSE(page.shows(std::regex("Bring back the mini window"))) << page.describe();
  ASSERT_TRUE(page.press("push button", std::regex("^Quit Quillory$"))) << page.describe();
  EXPECT_EQ(d->wait_program(20s), 0);
}

}  // namespace
