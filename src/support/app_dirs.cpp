#include "support/app_dirs.hpp"

#include <cstdlib>

namespace app_dirs {

std::optional<std::filesystem::path> app_data_dir() {
  // Relative values are invalid under the XDG rules and are ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / kIdentifier;
  }
  return std::nullopt;
}

}  // namespace app_dirs
