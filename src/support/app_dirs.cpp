#include "support/app_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/unique_fd.hpp"

namespace support::app_dirs {

namespace {

// Deeper than any folder the program or its web engine makes; a deeper tree
// is not the program's own making and is left as it is.
constexpr int kMaxDepth = 16;

void set_mode(int dir_fd, const char* name, const struct stat& st, mode_t mode) {
  // Best effort: an entry the program may not change keeps its mode (the
  // result is tested: fortified builds warn when it is dropped).
  if ((st.st_mode & 07777) == mode || ::fchmodat(dir_fd, name, mode, 0) == 0) return;
}

// `fd` is an open folder; its own mode is set by the caller.
void make_private_below(int fd, int depth) {
  if (depth >= kMaxDepth) return;
  // The listing gets a descriptor of its own: closedir closes it.
  const int listing = ::dup(fd);
  if (listing < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), &::closedir);
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      set_mode(fd, name, st, kPrivateFileMode);
    } else if (S_ISDIR(st.st_mode)) {
      // Made private before its entries are looked at.
      set_mode(fd, name, st, kPrivateDirMode);
      UniqueFd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) make_private_below(sub.get(), depth + 1);
    }
  }
}

}  // namespace

namespace {

// `variable`, else `fallback` below HOME, joined with the identifier.
// Relative values are invalid under the XDG rules and are ignored.
std::optional<std::filesystem::path> xdg_app_dir(const char* variable, const char* fallback) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / fallback / kIdentifier;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() { return xdg_app_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> app_config_dir() { return xdg_app_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> app_cache_dir() { return xdg_app_dir("XDG_CACHE_HOME", ".cache"); }

std::error_code create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
  const int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return {err, std::generic_category()};
}

void make_private_tree(const std::filesystem::path& dir) {
  // The folder itself may be a link the user made; nothing below it is followed.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  if ((st.st_mode & 07777) != kPrivateDirMode) (void)::fchmod(fd.get(), kPrivateDirMode);
  make_private_below(fd.get(), 0);
}

}  // namespace support::app_dirs
