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

// Last: its macros (None, True, Status) would rename what the headers above declare.
#include <X11/Xlib.h>

// As in the journey: the accessibility library that reads the page keeps
// strings it never frees, in this test's process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace end_to_end;

const std::regex kStillWatching("^Quillory is still watching$");
const std::regex kMenuBar("menu bar", std::regex::icase);
const std::regex kExtensionHint("AppIndicator and KStatusNotifierItem Support");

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

// Closes the main window as its title bar's close button does: asks the
// window manager to close it (_NET_CLOSE_WINDOW), which asks the program
// (WM_DELETE_WINDOW). False when there was no window or display.
bool close_main_window(Desktop& d) {
  const std::string id = main_window(d);
  Display* display = XOpenDisplay(d.env().at("DISPLAY").c_str());
  if (id.empty() || display == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id);
  e.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // from a pager or taskbar: the writer's own request
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XCloseDisplay(display);
  return true;
}

// Starting Quillory again (the applications menu runs the same program): the
// second start hands over to the running one and ends.
int start_again(Desktop& d) {
  test_support::ChildProcess again({Desktop::program_path()}, d.env(), false);
  return again.wait(60s);
}

// Each case starts the program on a desktop with a tray host or with none and
// closes its main window once, when the page is ready: the notice shows.
class CloseWindow : public LocalBuildTest {
 protected:
  void close_first_time(bool tray_host, const std::string& prefix) {
    DesktopOptions options;
    options.tray_host = tray_host;
    options.shots_prefix = prefix;
    d_ = desktop(options);
    ASSERT_TRUE(d_);
    if (!d_->no_window_manager().empty()) GTEST_SKIP() << d_->no_window_manager();
    d_->start_program();
    const PageReader page = d_->page();
    ASSERT_TRUE(wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s))
        << page.describe();
    ASSERT_TRUE(close_main_window(*d_));
    ASSERT_TRUE(wait_until([&] { return page.shows(kStillWatching); }, 30s)) << page.describe();
    d_->screenshot(prefix + "notice");
    EXPECT_TRUE(on_screen(*d_)) << "the first close keeps the window for its notice";
  }
  bool stopped() { return HasFatalFailure() || IsSkipped(); }

  std::unique_ptr<Desktop> d_;
};

// One suite per case, each run in a process of its own (tests/CMakeLists.txt):
// the accessibility library reads the session bus of the first desktop only.
using CloseWindowWithTray = CloseWindow;
using CloseWindowWithoutTray = CloseWindow;

TEST_F(CloseWindowWithTray, KeepWatchingHidesToTheTrayAndAStartShowsItAgain) {
  close_first_time(true, "close-tray-");
  if (stopped()) return;
  Desktop* d = d_.get();
  const PageReader page = d->page();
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
  close_first_time(false, "close-no-tray-");
  if (stopped()) return;
  Desktop* d = d_.get();
  const PageReader page = d->page();
  EXPECT_FALSE(page.shows(kMenuBar)) << page.describe();
  ASSERT_TRUE(page.press("push button", std::regex("^Keep watching in the background$"))) << page.describe();
  const std::string window = main_window(*d);
  // Minimised, not withdrawn: still in the window list the desktop shows.
  EXPECT_TRUE(wait_until([&] { return wm_state(*d, window) == "Iconic"; }, 20s)) << "state " << wm_state(*d, window);

  EXPECT_EQ(start_again(*d), 0);
  EXPECT_TRUE(wait_until([&] { return on_screen(*d) && wm_state(*d, window) == "Normal"; }, 20s))
      << "state " << wm_state(*d, window);

  // Every later close minimises too.
  ASSERT_TRUE(close_main_window(*d));
  EXPECT_TRUE(wait_until([&] { return wm_state(*d, window) == "Iconic"; }, 20s)) << "state " << wm_state(*d, window);
  EXPECT_EQ(start_again(*d), 0);
  ASSERT_TRUE(wait_until([&] { return wm_state(*d, window) == "Normal"; }, 20s));

  // Settings says how to get the tray and offers the quit the tray would.
  // A click while the window is still coming back can miss it: pressed again until Settings shows.
  ASSERT_TRUE(wait_until(
      [&] {
        page.press("push button", std::regex("^Settings$"));
        return wait_until([&] { return page.shows(kExtensionHint); }, 5s);
      },
      40s))
      << page.describe();
  d->screenshot("close-no-tray-settings");
  EXPECT_FALSE(page.shows(kMenuBar)) << page.describe();
  EXPECT_FALSE(page.shows(std::regex("Bring back the mini window"))) << page.describe();
  ASSERT_TRUE(page.press("push button", std::regex("^Quit Quillory$"))) << page.describe();
  EXPECT_EQ(d->wait_program(20s), 0);
}

}  // namespace
