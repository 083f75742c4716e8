#pragma once

#include <span>

namespace host {

// The default window icon, decoded from icons/icon.png when the executable is
// built: 512 by 512 pixels of RGBA, rows top to bottom.
inline constexpr int kDefaultIconSize = 512;
std::span<const unsigned char> default_icon_rgba();

}  // namespace host
