// Where the mini window is put, and the stored form of its last position.
#include <gtest/gtest.h>

#include <limits>

#include "app/mini_window/floating_geometry.hpp"

namespace {

using app::floating_geometry::Area;
using app::floating_geometry::Placement;
using app::floating_geometry::SavedPosition;

// Placement works in physical pixels: the 300 by 96 window size, the 16 pixel margin and the saved
// offsets are logical and get multiplied by the area's scale, while area origins and sizes are
// physical already. The saved monitor is looked up first, then the primary, then the first area in
// the list, and the result is clamped so that the window stays inside the chosen area.
TEST(MiniPlacement, ChoosesTheAreaThenClampsIntoIt) {
  const Area hd{"HDMI-1", 1.0, 0, 0, 1920, 1040};
  const Area hidpi{"eDP-1", 2.0, 0, 0, 3840, 2080};
  // An area left of the origin, so negative coordinates are covered: its default corner is -1280 +
  // 1280 - 300 - 16 = -316 across and 200 + 16 = 216 down.
  const Area left{"DP-2", 1.0, -1280, 200, 1280, 1024};
  // Smaller than the window both ways, so the upper clamp bound (10 + 200 - 300) falls below the
  // lower one; the top-left must win.
  const Area tiny{"tiny", 1.0, 10, 20, 200, 50};
  struct Case {
    std::string name;
    std::optional<SavedPosition> saved;
    std::vector<Area> areas;
    std::optional<std::string> primary;
    std::optional<Placement> expected;
  };
  // The rounding case adds before it rounds: -1280 + 100.5 = -1179.5 becomes -1180, whereas
  // rounding the offset first would give -1179. Beyond the edges the limits are 1920 - 300 = 1620
  // and 1040 - 96 = 944. In the last case even the right-hand limit lies past the 32-bit range, so
  // x must stop at the largest value instead of wrapping.
  const std::vector<Case> cases = {
      {"no monitors", std::nullopt, {}, std::nullopt, std::nullopt},
      {"no monitors with a saved position", SavedPosition{"HDMI-1", 5, 5}, {}, "HDMI-1", std::nullopt},
      {"default corner", std::nullopt, {hd}, std::nullopt, Placement{"HDMI-1", 1604, 16}},
      {"default corner at scale 2", std::nullopt, {hidpi}, std::nullopt, Placement{"eDP-1", 3208, 32}},
      {"default corner on the primary", std::nullopt, {hd, left}, "DP-2", Placement{"DP-2", -316, 216}},
      {"unknown primary: the first", std::nullopt, {left, hd}, "nope", Placement{"DP-2", -316, 216}},
      {"saved monitor found; a half rounds away from zero",
       SavedPosition{"DP-2", 100.5, 40},
       {hd, left},
       "HDMI-1",
       Placement{"DP-2", -1180, 240}},
      {"saved monitor gone: offsets on the primary",
       SavedPosition{"gone", 100, 40},
       {left, hd},
       "HDMI-1",
       Placement{"HDMI-1", 100, 40}},
      {"saved monitor matched byte for byte",
       SavedPosition{"hdmi-1", 100, 40},
       {left, hd},
       std::nullopt,
       Placement{"DP-2", -1180, 240}},
      {"saved offsets scale with the monitor",
       SavedPosition{"eDP-1", 100, 40},
       {hidpi},
       std::nullopt,
       Placement{"eDP-1", 200, 80}},
      {"beyond the right and bottom edges",
       SavedPosition{"HDMI-1", 5000, 5000},
       {hd},
       std::nullopt,
       Placement{"HDMI-1", 1620, 944}},
      {"before the left and top edges",
       SavedPosition{"HDMI-1", -50, -3},
       {hd},
       std::nullopt,
       Placement{"HDMI-1", 0, 0}},
      {"larger than the area sticks to its top-left",
       SavedPosition{"tiny", 90, 90},
       {tiny},
       std::nullopt,
       Placement{"tiny", 10, 20}},
      {"larger than the area, default corner", std::nullopt, {tiny}, std::nullopt, Placement{"tiny", 10, 20}},
      {"huge offsets saturate",
       SavedPosition{"x", 1e12, -1e12},
       {Area{"x", 1.0, std::numeric_limits<std::int32_t>::max() - 10, std::numeric_limits<std::int32_t>::min(),
             std::numeric_limits<std::uint32_t>::max(), 100}},
       std::nullopt,
       Placement{"x", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
  };
  for (const auto& c : cases) {
    // Without the sixth argument, the main window's width, the default is the top-right corner.
    EXPECT_EQ(app::floating_geometry::place(c.saved, c.areas, c.primary, 300, 96), c.expected) << c.name;
  }
  // At scale 2 the builder gets logical pixels back.
  const auto p = app::floating_geometry::place(std::nullopt, {hidpi}, std::nullopt, 300, 96);
  EXPECT_EQ(p->x / app::floating_geometry::scale_of({hidpi}, p->name), 1604);
  EXPECT_EQ(app::floating_geometry::scale_of({hidpi}, "other"), 1.0);
}

// On first show the mini window leaves the header of a centred main window uncovered:
// beside it where the screen is wide enough, else in the bottom-right corner.
TEST(MiniPlacement, FirstShowKeepsTheMainWindowClear) {
  // Beside a centred 480 wide main window there must be room for the mini window and a margin on
  // both sides, 300 + 2 * 16 = 332. A width of 1144 leaves exactly (1144 - 480) / 2 = 332; 1143
  // leaves 331.5, so y drops to 700 - 96 - 16 = 588. At scale 2 the need doubles to 664, but 1800
  // leaves only (1800 - 960) / 2 = 420.
  struct Case {
    const char* name;
    std::optional<SavedPosition> saved;
    Area area;
    Placement expected;
  };
  const Case cases[] = {
      {"wide enough at scale 1", std::nullopt, {"HDMI-1", 1.0, 0, 0, 1920, 1040}, {"HDMI-1", 1604, 16}},
      {"just wide enough", std::nullopt, {"n", 1.0, 0, 0, 1144, 700}, {"n", 828, 16}},
      {"one pixel too narrow", std::nullopt, {"n", 1.0, 0, 0, 1143, 700}, {"n", 827, 588}},
      {"1800 by 900 at scale 2", std::nullopt, {"eDP-1", 2.0, 0, 0, 1800, 900}, {"eDP-1", 1168, 676}},
      {"a saved position stands", SavedPosition{"eDP-1", 10, 20}, {"eDP-1", 2.0, 0, 0, 1440, 900}, {"eDP-1", 20, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::floating_geometry::place(c.saved, {c.area}, std::nullopt, 300, 96, 480), c.expected);
  }
}

// An unnamed monitor is stored under its origin, "x,y", so its position can still be found again.
// Whole offsets are written with a decimal point, yet plain integers are read back too.
TEST(MiniPlacement, StoredFormReadsOnlyTheThreeKeys) {
  EXPECT_EQ(app::floating_geometry::write_saved_position({"HDMI-1", 1604, -16.5}),
            R"({"dx":1604.0,"dy":-16.5,"monitor":"HDMI-1"})");
  EXPECT_EQ(app::floating_geometry::monitor_name("", -1280, 0), "-1280,0");
  EXPECT_EQ(app::floating_geometry::monitor_name("DP-2", -1280, 0), "DP-2");
  struct Case {
    std::string text;
    std::optional<SavedPosition> expected;
  };
  // Extra keys and key order don't matter, but a missing key or a wrong type discards the whole
  // position; no field is filled in with a default.
  const std::vector<Case> cases = {
      {R"({"dx":1604.0,"dy":-16.5,"monitor":"HDMI-1"})", SavedPosition{"HDMI-1", 1604, -16.5}},
      {R"({"monitor":"0,0","dy":3,"dx":2,"extra":true})", SavedPosition{"0,0", 2, 3}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2,\"m\"]", std::nullopt},
      {R"({"dx":1,"dy":2})", std::nullopt},
      {R"({"dx":"1","dy":2,"monitor":"m"})", std::nullopt},
      {R"({"dx":1,"dy":2,"monitor":5})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::floating_geometry::read_saved_position(c.text), c.expected) << c.text;
}

}  // namespace
