#pragma once

#include <span>

namespace host {

// The default window icon, scaled from icons/icon.png when the executable is
// built, at the sizes window managers draw it (title bars, task lists and
// window switchers, twice as large on a doubled screen), smallest first; each
// RGBA, rows top to bottom. Larger sizes are left to the installed icon theme.
struct IconImage {
  int size;
  std::span<const unsigned char> rgba;
};
std::span<const IconImage> default_icon_images();

// The tray's icon: a PNG file's bytes, at a size any panel draws it from (up
// to about 48 px, twice that on a doubled screen).
inline constexpr int kTrayIconSize = 128;
std::span<const unsigned char> tray_icon_png();

}  // namespace host
