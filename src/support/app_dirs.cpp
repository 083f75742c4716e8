#include "support/app_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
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

std::error_code create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
  const int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return {err, std::generic_category()};
}

}  // namespace app_dirs
