#pragma once

// The file-change layer of the watchers, over raw inotify: one instance per
// watcher, recursive watches that follow folders created or moved in later,
// and notifications with a kind and the paths they concern. Reading never
// blocks: the descriptor is non-blocking and each poll drains it. An
// instance belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace watching::file_changes {

// The order matters: the watcher loops act on Create and every kind after it.
enum class Kind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

enum class Mode : std::uint8_t { NonRecursive, Recursive };

struct Notification {
  Kind kind = Kind::Any;
  std::vector<std::filesystem::path> paths;
  // The kernel's queue overflowed and changes were lost: the loop treats
  // every file it watches as touched. `paths` names the watched roots;
  // folders whose creation was lost are watched by then.
  bool overflow = false;
  bool operator==(const Notification&) const = default;
};

// A folder that could not be watched. ENOSPC is the per-user limit
// fs.inotify.max_user_watches.
struct WatchError {
  std::filesystem::path path;
  int error = 0;
  // ENOSPC: "the per-user limit of inotify watches (fs.inotify.max_user_watches) is reached"; otherwise the
  // system's text for the error.
  std::string reason() const;
  // "the folder <path> cannot be watched: <reason>"
  std::string message() const;
};

class Inotify {
 public:
  // inotify_add_watch, or a stand-in for tests that need a watch to fail.
  using AddWatch = int (*)(int fd, const char* path, std::uint32_t mask);

  // A new non-blocking instance; the error is the system's.
  static Outcome<Inotify, std::error_code> create(AddWatch add_watch = nullptr);

  Inotify(Inotify&&) noexcept = default;
  Inotify& operator=(Inotify&&) noexcept = default;

  // Watches `path`, and with Recursive every folder below it now and later.
  // The first folder that cannot be watched fails the call (watches added
  // before it stay until `unwatch` or the instance ends).
  Outcome<void, WatchError> watch(const std::filesystem::path& path, Mode mode);
  // Drops the watches of `path` and of everything below it.
  void unwatch(const std::filesystem::path& path);

  // Everything queued so far, without waiting. A read error other than
  // "nothing queued" is returned as such.
  Outcome<std::vector<Notification>, std::error_code> read();

  // Folders found while watching that could not be watched, each reported
  // once for the life of the instance.
  std::vector<WatchError> take_watch_failures();

  int fd() const { return fd_.get(); }
  std::size_t watch_count() const { return watches_.size(); }

  // Turns raw inotify records (as read from the descriptor) into
  // notifications, following new folders; `read` uses it and tests feed it.
  std::vector<Notification> decode(std::span<const std::byte> records);

 private:
  struct Watch {
    std::filesystem::path path;
    bool recursive = false;
    bool root = false;
  };
  Inotify(support::UniqueFd fd, AddWatch add_watch) : fd_(std::move(fd)), add_watch_(add_watch) {}
  Outcome<void, WatchError> add_one(const std::filesystem::path& path, bool recursive, bool root);
  // Watches a folder that appeared inside a recursive watch and everything
  // below it; what it finds there is reported as created, since it may have
  // been written before the watch existed.
  void follow_new_folder(const std::filesystem::path& path, std::vector<Notification>& out);
  void record_failure(WatchError error);
  // After lost records: watches every folder below the recursive roots that
  // is not watched yet.
  void rewatch_recursive_roots();

  support::UniqueFd fd_;
  AddWatch add_watch_;
  std::map<int, Watch> watches_;
  std::vector<WatchError> failures_;
  std::set<std::filesystem::path> reported_;
};

}  // namespace watching::file_changes
