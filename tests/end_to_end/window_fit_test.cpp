// The windows on a small HiDPI screen, in the real window of the local build
// (tools/local-service.sh): with GDK_SCALE=2 on an 1800 by 900 screen (900 by
// 450 logical pixels) the main window, footer and all, is on screen, and the
// mini window, switched on from the tray, covers none of the main window's
// header. Geometry is read from the X server (xwininfo), in device pixels.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "end_to_end/desktop.hpp"

// As in the journey: the accessibility library that reads the page keeps
// strings it never frees, in this test's process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace end_to_end;

constexpr int kScreenWidth = 1800, kScreenHeight = 900, kScale = 2;
// The main window's header and the row of tabs beneath it, logical pixels.
constexpr int kControlsHeight = 110;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool overlaps(const Rect& o) const { return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom(); }
  std::string describe() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
  }
};

// The visible window with exactly this title, as the X server places it; none
// while there is none.
std::optional<Rect> window_rect(const Desktop& d, const std::string& title) {
  const std::string id = d.shell("xdotool search --onlyvisible --name '^" + title + "$' | head -n 1");
  if (id.empty() || !std::isdigit(static_cast<unsigned char>(id[0]))) return std::nullopt;
  const std::string info = d.shell("xwininfo -id " + id.substr(0, id.find('\n')));
  Rect r;
  std::smatch m;
  const auto field = [&](const char* name, int& out) {
    if (!std::regex_search(info, m, std::regex(std::string(name) + ":\\s+(-?\\d+)"))) return false;
    out = std::stoi(m[1]);
    return true;
  };
  if (!field("Absolute upper-left X", r.x) || !field("Absolute upper-left Y", r.y) || !field("Width", r.width) ||
      !field("Height", r.height)) {
    return std::nullopt;
  }
  return r;
}

class WindowFit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Desktop::program_path())) {
      GTEST_FAIL() << "no local build at " << Desktop::program_path()
                   << " (tools/local-service.sh --build-only makes it)";
    }
  }
};

TEST_F(WindowFit, OnAHiDpiScreenTheFooterIsOnScreenAndTheMiniWindowClearOfTheHeader) {
  DesktopOptions options;
  options.screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  options.gdk_scale = std::to_string(kScale);
  options.shots_prefix = "window-fit-";
  std::unique_ptr<Desktop> d;
  try {
    d = std::make_unique<Desktop>(options);
  } catch (const std::exception& e) {
    GTEST_FAIL() << e.what();
  }
  if (!d->no_window_manager().empty()) GTEST_SKIP() << d->no_window_manager();
  d->start_program();
  const auto page = d->page();
  ASSERT_TRUE(wait_until([&] { return page.find("push button", std::regex("^Settings$")).has_value(); }, 90s))
      << page.describe();
  ASSERT_TRUE(wait_until([&] { return page.find("status bar", std::regex("^Sync status")).has_value(); }, 30s))
      << page.describe();

  std::optional<Rect> main;
  ASSERT_TRUE(wait_until([&] { return (main = window_rect(*d, "Quillory Companion")).has_value(); }, 30s));
  const Rect screen{0, 0, kScreenWidth, kScreenHeight};
  // The whole window is on screen, so the footer at its bottom is too.
  EXPECT_TRUE(main->x >= 0 && main->y >= 0 && main->right() <= screen.right() && main->bottom() <= screen.bottom())
      << "the main window " << main->describe() << " runs off the screen " << screen.describe();

  const auto item = d->tray().wait_item(30s);
  ASSERT_TRUE(item) << "no tray item registered";
  test_support::TrayClient tray(d->tray(), item->first, item->second);
  tray.click("Show or hide mini window");
  std::optional<Rect> mini;
  ASSERT_TRUE(wait_until([&] { return (mini = window_rect(*d, "Quillory")).has_value(); }, 30s))
      << "no mini window shown";
  const auto controls = [&] { return Rect{main->x, main->y, main->width, kControlsHeight * kScale}; };
  // Read again while the window manager may still be placing either window.
  const bool clear = wait_until(
      [&] {
        mini = window_rect(*d, "Quillory");
        main = window_rect(*d, "Quillory Companion");
        return mini && main && !mini->overlaps(controls());
      },
      10s);
  d->screenshot("window-fit-hidpi");
  ASSERT_TRUE(mini && main);
  EXPECT_TRUE(clear) << "the mini window " << mini->describe() << " covers the main window's header "
                     << controls().describe();
  EXPECT_TRUE(mini->x >= 0 && mini->y >= 0 && mini->right() <= screen.right() && mini->bottom() <= screen.bottom())
      << "the mini window " << mini->describe() << " runs off the screen";
}

}  // namespace
