#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the mini window goes when it is created: on the monitor where it was
// left, at the same logical offset from that monitor's work area, or in the
// top-right corner; never partly outside the work area it lands on.
namespace app::floating_geometry {

// One monitor as placement sees it: its work area in physical pixels.
struct Area {
  std::string name;  // the monitor's name, or its position "x,y" when it has none
  double scale_factor = 1.0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

// The last position: logical offsets from the work area's top-left corner.
struct SavedPosition {
  std::string monitor;
  double dx = 0, dy = 0;
  bool operator==(const SavedPosition&) const = default;
};

// The chosen area's name and the window's top-left corner, physical pixels.
struct Placement {
  std::string name;
  std::int32_t x = 0, y = 0;
  bool operator==(const Placement&) const = default;
};

// The monitor name placement uses: the reported one, else "x,y".
std::string monitor_name(std::string_view reported, std::int32_t monitor_x, std::int32_t monitor_y);

// The stored form: compact JSON {"dx":…,"dy":…,"monitor":…}.
std::string write_saved_position(const SavedPosition& pos);
// Nothing for any text that is not an object with a string `monitor` and
// numbers `dx` and `dy`.
std::optional<SavedPosition> read_saved_position(std::string_view text);

// `width` and `height` are the window's logical size. Without a saved
// position the window goes into the top-right corner, or into the
// bottom-right one when the area is too narrow to hold it beside a window
// `keep_clear` logical pixels wide centred on the area (the main window,
// whose header holds its controls), so that it covers none on first show.
std::optional<Placement> place(const std::optional<SavedPosition>& saved, const std::vector<Area>& areas,
                               const std::optional<std::string>& primary, double width, double height,
                               double keep_clear = 0);

// The scale of the first area with this name, 1.0 if none.
double scale_of(const std::vector<Area>& areas, std::string_view name);

}  // namespace app::floating_geometry
