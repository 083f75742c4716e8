/*
 * Converts between the mini window's stored offset and a physical-pixel corner inside a monitor's
 * work area. Stored offsets are logical, so place multiplies them by the chosen area's scale
 * factor before clamping. The functions share no state, and the stored monitor name must come from
 * the same naming rule as the areas' names, because find compares them exactly.
 */
#include "app/mini_window/floating_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace app::floating_geometry {

namespace {

// The range checks come before the cast because converting an out-of-range double to an integer is
// undefined in C++. 3e9 becomes 2147483647, and -2.5 becomes -3.
std::int32_t to_i32(double v) {
  const double r = std::round(v);  // halves away from zero
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

const Area* find(const std::vector<Area>& areas, std::string_view name) {
  for (const auto& a : areas) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

std::string monitor_name(std::string_view reported, std::int32_t monitor_x, std::int32_t monitor_y) {
  if (!reported.empty()) return std::string(reported);
  return std::to_string(monitor_x) + "," + std::to_string(monitor_y);
}

std::string write_saved_position(const SavedPosition& pos) {
  nlohmann::ordered_json j;
  j["dx"] = pos.dx;
  j["dy"] = pos.dy;
  j["monitor"] = pos.monitor;
  // With the replace handler, invalid UTF-8 in a monitor name is written as a replacement
  // character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SavedPosition> read_saved_position(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto m = j.find("monitor");
  const auto dx = j.find("dx");
  const auto dy = j.find("dy");
  if (m == j.end() || dx == j.end() || dy == j.end()) return std::nullopt;
  if (!m->is_string() || !dx->is_number() || !dy->is_number()) return std::nullopt;
  return SavedPosition{m->get<std::string>(), dx->get<double>(), dy->get<double>()};
}

// The saved offset is applied even when its monitor is gone, then on the primary or first area.
// Without one, a 300x96 window with keep_clear 1000 on a 1920x1040 area at scale 1 needs 1000 + 2
// * 332 = 1664 pixels, so it lands at (1604, 16); on a 1600-wide area it goes to y = 928.
std::optional<Placement> place(const std::optional<SavedPosition>& saved, const std::vector<Area>& areas,
                               const std::optional<std::string>& primary, double width, double height,
                               double keep_clear) {
  if (areas.empty()) return std::nullopt;
  const Area* area = saved ? find(areas, saved->monitor) : nullptr;
  if (area == nullptr && primary) area = find(areas, *primary);
  if (area == nullptr) area = &areas.front();

  const double s = area->scale_factor;
  const double pw = std::round(width * s);
  const double ph = std::round(height * s);
  const double x = area->x, y = area->y;
  const double aw = area->width, ah = area->height;
  double px = 0, py = 0;
  if (saved) {
    px = saved->dx * s + x;
    py = saved->dy * s + y;
  } else {
    px = x + aw - pw - 16 * s;
    // Clear of that window centred on the area (as window managers place a new
    // one), with margins of 16 on either side of the mini window.
    const bool beside = aw >= std::round((keep_clear + 2 * (width + 2 * 16)) * s);
    py = beside ? y + 16 * s : y + ah - ph - 16 * s;
  }
  // If the window is larger than the area, the limit falls back to the area's own edge, which
  // keeps the top-left corner inside.
  const double max_x = std::max(x + aw - pw, x);
  const double max_y = std::max(y + ah - ph, y);
  return Placement{area->name, to_i32(std::min(std::max(px, x), max_x)), to_i32(std::min(std::max(py, y), max_y))};
}

double scale_of(const std::vector<Area>& areas, std::string_view name) {
  const Area* a = find(areas, name);
  return a != nullptr ? a->scale_factor : 1.0;
}

}  // namespace app::floating_geometry
