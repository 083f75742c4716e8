/*
 * Keeps a table from inotify watch descriptors to folder paths and uses it to turn kernel records
 * into notifications with full paths. Reading drains the descriptor and hands the bytes to the
 * decoder, which also maintains the table: it drops watches that ended, forgets folders that moved
 * away and, inside recursive watches, adds folders that appear. Adding goes through one function
 * that tolerates a folder met twice, so the walks may overlap with queued records. Failures during
 * such later additions are collected for the caller to fetch, while those of a direct watch call
 * are returned.
 */
#include "watching/file_changes.hpp"

#include <sys/inotify.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "support/text.hpp"

namespace watching::file_changes {

namespace {

// Writes, creations, removals and renames; reads and opens are of no use to
// the watchers and would only fill the queue.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF;

// The kind of one record, by the first of its bits found in this order.
Kind kind_of(std::uint32_t mask) {
  // A rename gives Remove for the old name and Create for the new one, so a save that moves a
  // finished file over the old one shows up as Create.
  static constexpr std::array<std::pair<std::uint32_t, Kind>, 7> kKinds{{
      {IN_CREATE | IN_MOVED_TO, Kind::Create},
      {IN_MODIFY | IN_ATTRIB, Kind::Modify},
      {IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF, Kind::Remove},
      {IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE, Kind::Access},
      {IN_UNMOUNT, Kind::Other},
  }};
  for (const auto& [bits, kind] : kKinds) {
    if ((mask & bits) != 0) return kind;
  }
  return Kind::Other;
}

// Compares whole path components: "/a/b/c" is under "/a/b", "/a/bc" is not. A folder counts as
// under itself, which lets unwatch drop the folder it is given.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::string WatchError::reason() const {
  // The system's own text for ENOSPC speaks of a full disk, which would mislead here.
  if (error == ENOSPC) return "the per-user limit of inotify watches (fs.inotify.max_user_watches) is reached";
  return std::generic_category().message(error);
}

std::string WatchError::message() const {
  return "the folder " + support::text::utf8_lossy(path.native()) + " cannot be watched: " + reason();
}

Outcome<Inotify, std::error_code> Inotify::create(AddWatch add_watch) {
  support::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return std::error_code(errno, std::generic_category());
  return Inotify(std::move(fd), add_watch != nullptr ? add_watch : &::inotify_add_watch);
}

Outcome<void, WatchError> Inotify::add_one(const std::filesystem::path& path, bool recursive, bool root) {
  const int wd = add_watch_(fd_.get(), path.c_str(), kMask);
  if (wd < 0) return WatchError{path, errno};
  // The same folder watched twice keeps one descriptor; the wider wish wins.
  auto [it, inserted] = watches_.try_emplace(wd, Watch{path, recursive, root});
  // The newest path wins. When an overflow has hidden a folder's rename, the later walk reaches it
  // under its new name with the old descriptor, and this corrects the paths of its notifications.
  if (!inserted) {
    it->second.path = path;
    it->second.recursive = it->second.recursive || recursive;
    it->second.root = it->second.root || root;
  }
  return {};
}

Outcome<void, WatchError> Inotify::watch(const std::filesystem::path& path, Mode mode) {
  const bool recursive = mode == Mode::Recursive;
  // The folder is watched before it is listed, so a subfolder created during the walk is either
  // found by it or queued as a record.
  if (auto added = add_one(path, recursive, true); !added.ok()) return added;
  if (!recursive) return {};
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(path, ec), end;
  if (ec) return WatchError{path, ec.value()};
  for (; it != end; it.increment(ec)) {
    if (ec) return WatchError{path, ec.value()};
    std::error_code type_ec;
    // is_directory follows links, so the second test is what keeps linked folders out.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (auto added = add_one(it->path(), true, false); !added.ok()) return added;
  }
  // A failed increment turns the iterator into the end one and leaves the loop, so the error has
  // to be looked at here too.
  if (ec) return WatchError{path, ec.value()};
  return {};
}

void Inotify::unwatch(const std::filesystem::path& path) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (!is_under(it->second.path, path)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_.get(), it->first);
    // The kernel still queues an IN_IGNORED record for this descriptor; decode finds no entry for
    // it and skips it.
    it = watches_.erase(it);
  }
}

void Inotify::record_failure(WatchError error) {
  // reported_ outlives take_watch_failures, so a folder that fails again in a later walk stays
  // quiet.
  if (!reported_.insert(error.path).second) return;
  failures_.push_back(std::move(error));
}

void Inotify::follow_new_folder(const std::filesystem::path& path, std::vector<Notification>& out) {
  // Watching comes before listing: in the other order, a file created between the two steps would
  // be missed. The price is that an entry may be reported twice, by the listing and by its own
  // record.
  if (auto added = add_one(path, true, false); !added.ok()) {
    record_failure(added.error());
    return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  // Gone again already: its removal is queued behind this record.
  if (ec) return;
  std::vector<std::filesystem::path> folders;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(Notification{Kind::Create, {it->path()}, false});
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) folders.push_back(it->path());
  }
  // Entered after the listing, so a folder's direct children come before anything deeper in `out`.
  for (const auto& folder : folders) follow_new_folder(folder, out);
}

void Inotify::rewatch_recursive_roots() {
  std::vector<std::filesystem::path> roots;
  for (const auto& [wd, w] : watches_) {
    if (w.root && w.recursive) roots.push_back(w.path);
  }
  for (const auto& root : roots) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      // A folder watched already keeps its descriptor.
      if (auto added = add_one(it->path(), true, false); !added.ok()) record_failure(added.error());
    }
  }
}

// Records follow each other with varying lengths: a fixed header, then `len` bytes of name padded
// with NULs. With a 16-byte header and a `len` of 16, the next record starts 32 bytes on.
std::vector<Notification> Inotify::decode(std::span<const std::byte> records) {
  std::vector<Notification> out;
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= records.size()) {
    inotify_event event;
    // The span may start at any address, so the header is copied out rather than read in place.
    std::memcpy(&event, records.data() + offset, sizeof event);
    const std::size_t name_at = offset + sizeof(inotify_event);
    offset = name_at + event.len;
    if (offset > records.size()) break;

    // Must come before the lookup below: this record belongs to no watch and would be skipped
    // there.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      rewatch_recursive_roots();
      Notification lost{Kind::Other, {}, true};
      for (const auto& [wd, w] : watches_) {
        if (w.root) lost.paths.push_back(w.path);
      }
      out.push_back(std::move(lost));
      continue;
    }
    const auto it = watches_.find(event.wd);
    // Records of a watch dropped a moment ago.
    if (it == watches_.end()) continue;
    // The kernel has ended this watch, for example because the folder was deleted or its volume
    // unmounted. Erasing the entry is what lets watch_count show the loss.
    if ((event.mask & IN_IGNORED) != 0) {
      watches_.erase(it);
      continue;
    }
    const Watch watch = it->second;
    const char* name = reinterpret_cast<const char*>(records.data() + name_at);
    // Without a name the record concerns the watched folder itself.
    const std::size_t name_len = event.len == 0 ? 0 : ::strnlen(name, event.len);
    const std::filesystem::path path = name_len == 0 ? watch.path : watch.path / std::string(name, name_len);
    out.push_back(Notification{kind_of(event.mask), {path}, false});

    if ((event.mask & IN_ISDIR) == 0 || name_len == 0) continue;
    // A moved folder keeps its kernel watch and would go on reporting under its old path. If it
    // moved within a recursive watch, its IN_MOVED_TO record adds it again under the new one.
    if ((event.mask & IN_MOVED_FROM) != 0) unwatch(path);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && watch.recursive) follow_new_folder(path, out);
  }
  return out;
}

Outcome<std::vector<Notification>, std::error_code> Inotify::read() {
  std::vector<Notification> out;
  alignas(inotify_event) std::array<std::byte, std::size_t{64} * 1024> buffer;
  while (true) {
    // Repeats until the kernel has nothing queued, so one call can return more than a single
    // buffer holds.
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) return out;
    auto decoded = decode(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
    std::move(decoded.begin(), decoded.end(), std::back_inserter(out));
  }
}

std::vector<WatchError> Inotify::take_watch_failures() { return std::exchange(failures_, {}); }

}  // namespace watching::file_changes
