/*
 * Reads source files into memory under a size cap, refuses anything but regular files, and can
 * keep reads below a chosen root folder. ConfinedRoot::read first lets the kernel resolve the path
 * beneath the root's descriptor; when that is unavailable or its answer is not final, it walks the
 * path component by component and hands the result to detail::read_path. Both ways end in
 * detail::read_bounded, which enforces the cap and checks the encoding. Stamps made from file
 * metadata let a caller compare a file's state without reading it.
 */
#include "source_files/source_guard.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics/log_event.hpp"
#include "source_files/cloud_sync.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace source_files::source_guard {

namespace {

std::string display(const std::filesystem::path& p) { return support::text::utf8_lossy(p.native()); }

// Rust-style debug string: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : support::text::utf8_lossy(s)) {
    // Without the cast, the bytes of multi-byte characters would be negative where char is signed,
    // fall below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Compares text only, so both paths must be canonical already and root must not end in a slash,
// except for "/" itself. The byte after the prefix has to be a slash: with root "/a/b", "/a/b/c"
// is inside and "/a/bc" is not.
bool inside(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

// Each component has to exist, so a missing file fails with ENOENT. err is written only on
// failure.
std::optional<std::string> canonical(const std::string& p, int& err) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

}  // namespace

// A bad segment, an unconfined path or a special file counts as bad input; the other typed causes
// concern size, placeholder state or encoding and become InvalidData.
std::string ReadError::kind() const {
  if (os_errno_ != 0) return std::string(diagnostics::log_event::io_kind_name(os_errno_));
  if (as<InvalidSourceSegment>() || as<SourcePathNotConfined>() || as<NotRegularFile>()) return "InvalidInput";
  return "InvalidData";
}

std::string ReadError::message() const {
  if (os_errno_ != 0) return std::string(std::strerror(os_errno_)) + " (os error " + std::to_string(os_errno_) + ")";
  if (auto* e = as<SourceTooLarge>()) {
    return "source file " + support::text::utf8_lossy(e->path) + " is " + std::to_string(e->size) +
           " bytes, exceeds the " + std::to_string(e->limit) + "-byte cap";
  }
  if (auto* e = as<InvalidSourceSegment>()) {
    return "source path segment " + debug_quoted(e->segment) + " is not a single normal component";
  }
  if (auto* e = as<SourcePathNotConfined>()) {
    return "source path " + support::text::utf8_lossy(e->path) + " is outside confined root " +
           support::text::utf8_lossy(e->root);
  }
  if (auto* e = as<CloudPlaceholder>()) {
    return "source file " + support::text::utf8_lossy(e->path) + " is a cloud-only placeholder and was not downloaded";
  }
  if (auto* e = as<NotRegularFile>()) {
    return "source file " + support::text::utf8_lossy(e->path) + " is not a regular file";
  }
  if (auto* e = as<InvalidUtf8>()) {
    return "stream did not contain valid UTF-8: invalid utf-8 sequence from index " + std::to_string(e->valid_up_to);
  }
  return "unknown error";
}

// Paths are quoted and escaped here, unlike in message(), so a line break in a file name cannot
// split the rendering.
std::string ReadError::debug_rendering() const {
  if (os_errno_ != 0) {
    return "Os { code: " + std::to_string(os_errno_) + ", kind: " + kind() +
           ", message: " + debug_quoted(std::strerror(os_errno_)) + " }";
  }
  std::string inner;
  if (auto* e = as<SourceTooLarge>()) {
    inner = "SourceTooLarge { path: " + debug_quoted(e->path) + ", size: " + std::to_string(e->size) +
            ", limit: " + std::to_string(e->limit) + " }";
  } else if (auto* e = as<InvalidSourceSegment>()) {
    inner = "InvalidSourceSegment { segment: " + debug_quoted(e->segment) + " }";
  } else if (auto* e = as<SourcePathNotConfined>()) {
    inner = "SourcePathNotConfined { path: " + debug_quoted(e->path) + ", root: " + debug_quoted(e->root) + " }";
  } else if (auto* e = as<CloudPlaceholder>()) {
    inner = "CloudPlaceholder { path: " + debug_quoted(e->path) + " }";
  } else if (auto* e = as<NotRegularFile>()) {
    inner = "NotRegularFile { path: " + debug_quoted(e->path) + " }";
  } else if (auto* e = as<InvalidUtf8>()) {
    inner = "Utf8Error { valid_up_to: " + std::to_string(e->valid_up_to) + " }";
  }
  return "Custom { kind: " + kind() + ", error: " + inner + " }";
}

namespace detail {

Outcome<std::string, ReadError> read_bounded(int fd, const std::string& display_path, std::uint64_t size_hint,
                                             Content content) {
  // One byte above the limit, so that reaching cap proves the file is too large without reading
  // the rest of it.
  constexpr std::uint64_t cap = MAX_SOURCE_BYTES + 1;
  std::string buf;
  // Sized from the metadata so the common case never reallocates.
  buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, cap)));
  std::uint64_t got = 0;
  while (got < cap) {
    // The spare byte of the first buffer leaves room for the read that returns 0 at end of file. A
    // 100-byte file gets 101 bytes and never grows; if the file has grown meanwhile and fills
    // them, the next size is 101 * 2 + 4096 = 4298.
    if (got == buf.size()) buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() * 2 + 4096, cap)));
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadError::os(errno);
    }
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  // Reading stops at cap, so the size reported here is one over the limit, not the file's full
  // length.
  if (got > MAX_SOURCE_BYTES) return ReadError(SourceTooLarge{display_path, got, MAX_SOURCE_BYTES});
  buf.resize(static_cast<std::size_t>(got));
  if (content == Content::Bytes) return buf;
  const std::size_t valid = support::text::utf8_valid_up_to(buf);
  if (valid != buf.size()) return ReadError(InvalidUtf8{valid});
  return buf;
}

// The confinement, when given, serves both as the root to check against and as the error to
// return, so the error shows the path its caller chose to put there.
Outcome<std::string, ReadError> read_path(const std::filesystem::path& path, const SourcePathNotConfined* confinement,
                                          Content content) {
  const std::string shown = display(path);
  const bool in_cloud_folder = cloud_sync::detect_cloud_sync(path.native()).has_value() ||
                               cloud_sync::detect_dropbox_advisory(path.native()).has_value();
  struct stat st {};
  // A failed stat is not reported here: the open below meets the same path and supplies the errno.
  if (::stat(path.c_str(), &st) == 0) {
    // A size without allocated blocks counts as a placeholder only in a synced folder, because a
    // sparse file elsewhere can look the same.
    if (in_cloud_folder && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_blocks == 0) {
      return ReadError(CloudPlaceholder{shown});
    }
    // Opening a FIFO or a device could block or act on the device.
    if (!S_ISREG(st.st_mode)) return ReadError(NotRegularFile{shown});
  }
  // O_NONBLOCK keeps this open from hanging if a FIFO has taken the file's place since the stat.
  support::UniqueFd owner(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!owner.valid()) return ReadError::os(errno);
  const int fd = owner.get();
  if (::fstat(fd, &st) != 0) return ReadError::os(errno);
  // The path may have been swapped between the two metadata queries.
  if (!S_ISREG(st.st_mode)) return ReadError(NotRegularFile{shown});
  // Of the status flags it was opened with, only O_NONBLOCK can change: clear it.
  ::fcntl(fd, F_SETFL, 0);
  if (confinement != nullptr) {
    // Judge the file actually opened, not the path: a symlink swapped in
    // after the walk must not pull in another file.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    // readlink adds no terminator, so the text is bounded by len.
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len < 0) return ReadError::os(errno);
    if (!inside(std::string_view(target, static_cast<std::size_t>(len)), confinement->root)) {
      return ReadError(*confinement);
    }
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Spares reading a file that is plainly too large; read_bounded still counts the bytes, as the
  // file may grow after this check.
  if (size > MAX_SOURCE_BYTES) return ReadError(SourceTooLarge{shown, size, MAX_SOURCE_BYTES});
  return read_bounded(fd, shown, size, content);
}

}  // namespace detail

Outcome<std::string, ReadError> read_source_to_string(const std::filesystem::path& path) {
  return detail::read_path(path, nullptr);
}

// Bytes skips the UTF-8 check, so the returned string may hold any byte values.
Outcome<std::string, ReadError> read_source_bytes(const std::filesystem::path& path) {
  return detail::read_path(path, nullptr, Content::Bytes);
}

// Opens the root anew on each call; for many reads under one root, keeping a ConfinedRoot saves
// the repeated realpath and open.
Outcome<std::string, ReadError> read_source_to_string_under(const std::filesystem::path& path,
                                                            const std::filesystem::path& root) {
  auto confined = ConfinedRoot::open(root);
  if (!confined) return confined.error();
  return confined.value().read(path);
}

Outcome<ConfinedRoot, ReadError> ConfinedRoot::open(const std::filesystem::path& root) {
  int err = 0;
  auto canon_root = canonical(root.native(), err);
  if (!canon_root) return ReadError::os(err);
  ConfinedRoot confined;
  confined.canonical_ = std::move(*canon_root);
  // A failure here does not fail the call: read_beneath then steps aside for the walk, which needs
  // only the canonical text.
  confined.root_fd_ = support::UniqueFd(::open(confined.canonical_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return confined;
}

namespace {

// Cleared the first time the kernel (or a sandbox) turns the call down.
std::atomic<bool>& openat2_usable() {
  // Shared by the whole process. Relaxed access is enough because the flag guards no other data; a
  // thread that sees the old value only makes one more refused call.
  static std::atomic<bool> usable{true};
  return usable;
}

FileStamp stamp_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

int open_beneath(int root_fd, const char* relative) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // RESOLVE_BENEATH fails the open if "..", an absolute link or a climbing link would leave
  // root_fd; the other flag refuses /proc links that jump straight to an open file.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

}  // namespace

Outcome<std::string, ReadError> ConfinedRoot::read(const std::filesystem::path& path, Content content,
                                                   std::optional<FileStamp>* stamp) const {
  // Reset first, so a stamp is present only after a successful fast read; the walk leaves it
  // empty.
  if (stamp != nullptr) stamp->reset();
  if (auto fast = read_beneath(path, content, stamp)) return std::move(*fast);
  return read_by_walk(path, content);
}

// The result may still contain "..", and it points into path, which must outlive it.
std::optional<std::string_view> ConfinedRoot::below(const std::filesystem::path& path) const {
  // Relative as given, or absolute under the canonical root; anything else
  // is the walk's to judge.
  std::string_view relative = path.native();
  if (path.is_absolute()) {
    // The + 1 turns away the root itself, with or without a trailing slash. With canonical_
    // "/a/b", "/a/b/" has 5 bytes and is refused, while "/a/b/c" loses 5 and leaves "c".
    if (!inside(relative, canonical_) || relative.size() <= canonical_.size() + 1) return std::nullopt;
    relative.remove_prefix(canonical_.size() + (canonical_ == "/" ? 0 : 1));
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

// Follows links, unlike stamp_below, so for a link this is the stamp of its target.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

bool settled(const FileStamp& stamp, const WallClock& now_ns) {
  std::int64_t now = 0;
  if (now_ns) {
    now = now_ns();
  } else {
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    now = static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
  }
  // Timestamps can be coarse, so a file changed a moment ago may change again and keep the same
  // stamp. Changed at 10.0 s, it is unsettled at 10.9 s and settled at 11.0 s; a change time in
  // the future is unsettled too.
  return stamp.changed_ns <= now - 1'000'000'000;
}

std::optional<FileStamp> ConfinedRoot::stamp(const std::filesystem::path& path) const {
  const auto relative = below(path);
  if (!relative) return std::nullopt;
  return stamp_below(std::string(*relative));
}

std::optional<FileStamp> ConfinedRoot::stamp_below(const std::string& relative) const {
  if (relative.empty()) return std::nullopt;
  const Look look = look_below(relative);
  if (look.kind == Look::Kind::Missing || look.kind == Look::Kind::Failed) return std::nullopt;
  return look.stamp;
}

// A link in the last place is described itself, not its target. Missing stands for ENOENT and
// Failed for other errors, so a caller can tell a file that is gone from one that could not be
// examined.
Look ConfinedRoot::look_below(const std::string& relative) const {
  if (!root_fd_.valid()) return Look{};
  // Asked once per kept document on every derivation: only the fields a
  // stamp holds and the type, and no wait for a remote file system to
  // refresh them.
  constexpr unsigned kFields = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  // AT_EMPTY_PATH makes an empty text ask about the root descriptor itself instead of failing with
  // ENOENT.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (relative.empty() ? AT_EMPTY_PATH : 0);
  struct statx sx {};
  const int asked = ::statx(root_fd_.get(), relative.c_str(), flags, kFields, &sx);
  if (asked != 0 && errno == ENOENT) return Look{Look::Kind::Missing, {}};
  // A file system may leave out requested fields without an error, so the returned mask is checked
  // before the values are used.
  if (asked == 0 && (sx.stx_mask & kFields) == kFields) {
    auto ns = [](const statx_timestamp& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    // statx splits the device number; makedev joins it again, so that stamps from statx and from
    // stat can be compared.
    return Look{S_ISDIR(sx.stx_mode) ? Look::Kind::Folder : Look::Kind::Other,
                FileStamp{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino,
                          sx.stx_size, ns(sx.stx_mtime), ns(sx.stx_ctime)}};
  }
  // A file system that cannot give those fields through statx.
  struct stat st {};
  if (::fstatat(root_fd_.get(), relative.c_str(), &st, flags & ~AT_NO_AUTOMOUNT) != 0) {
    return Look{errno == ENOENT ? Look::Kind::Missing : Look::Kind::Failed, {}};
  }
  return Look{S_ISDIR(st.st_mode) ? Look::Kind::Folder : Look::Kind::Other, stamp_of(st)};
}

// An empty result means the walk must decide; a held one, contents or error, is final.
std::optional<Outcome<std::string, ReadError>> ConfinedRoot::read_beneath(const std::filesystem::path& path,
                                                                          Content content,
                                                                          std::optional<FileStamp>* stamp) const {
  if (!root_fd_.valid() || !openat2_usable().load(std::memory_order_relaxed)) return std::nullopt;
  const auto below_root = below(path);
  if (!below_root) return std::nullopt;
  const std::string_view relative = *below_root;
  // Built in steps: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string&& when optimising.
  std::string whole = canonical_ == "/" ? std::string() : canonical_;
  whole += '/';
  whole += relative;
  // A placeholder must be judged before it is opened (an open may start its
  // download): cloud folders keep the walk, which looks first.
  if (cloud_sync::detect_cloud_sync(whole).has_value() || cloud_sync::detect_dropbox_advisory(whole).has_value()) {
    return std::nullopt;
  }
  // A suffix of the path's own text, so it ends where that text does.
  const char* relative_text = relative.data();
  support::UniqueFd owner(open_beneath(root_fd_.get(), relative_text));
  if (!owner.valid()) {
    const int err = errno;
    if (err == ENOSYS || err == EPERM) {
      openat2_usable().store(false, std::memory_order_relaxed);
      return std::nullopt;
    }
    // A missing file down a path that never climbs is missing to the walk too.
    bool climbs = false;
    // For "gone/../a.txt" with no gone folder the kernel reports ENOENT, while the walk drops both
    // parts and may find a.txt. ENOENT is therefore final only without "..".
    for (const auto& part : std::filesystem::path(std::string(relative))) climbs = climbs || part == "..";
    if (err == ENOENT && !climbs) return Outcome<std::string, ReadError>(ReadError::os(ENOENT));
    // The walk may still accept what the kernel refused, such as an absolute link that leads back
    // into the root.
    return std::nullopt;
  }
  const int fd = owner.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Special files and files over the cap are refused by the walk, which
  // names them as it resolved them.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_SOURCE_BYTES) return std::nullopt;
  // Of the status flags it was opened with, only O_NONBLOCK can change: clear it.
  ::fcntl(fd, F_SETFL, 0);
  // The path is shown only in an error: made for one, not for every read.
  auto read = detail::read_bounded(fd, {}, static_cast<std::uint64_t>(st.st_size), content);
  if (!read) {
    // The size passed the check above, so this error means the file grew after fstat.
    if (const auto* large = read.error().as<SourceTooLarge>()) {
      return Outcome<std::string, ReadError>(ReadError(SourceTooLarge{display(whole), large->size, large->limit}));
    }
    return read;
  }
  // The metadata predates the read: a write during the read changes the file's times, so this
  // stamp stops matching and the contents show as outdated.
  if (stamp != nullptr) *stamp = stamp_of(st);
  return read;
}

// Rebuilds the path in resolved, replacing links as they are met, so that each existing prefix is
// canonical before the next component is added.
Outcome<std::string, ReadError> ConfinedRoot::read_by_walk(const std::filesystem::path& path, Content content) const {
  int err = 0;
  const std::string* canon_root = &canonical_;
  const SourcePathNotConfined refusal{display(path), *canon_root};
  const std::filesystem::path candidate = path.is_absolute() ? path : std::filesystem::path(*canon_root) / path;

  // A path already below the canonical root is walked from the root on.
  std::string resolved;
  std::filesystem::path rest = candidate;
  const std::string& whole = candidate.native();
  // The root is canonical already, so its own components need no second look. The slash test keeps
  // "/a/bc" from passing as below "/a/b".
  if (whole.size() > canon_root->size() + 1 && whole.compare(0, canon_root->size(), *canon_root) == 0 &&
      whole[canon_root->size()] == '/') {
    resolved = *canon_root;
    rest = whole.substr(canon_root->size() + 1);
  }
  for (const auto& part : rest) {
    const std::string& c = part.native();
    if (c == "/") {
      resolved.assign(1, '/');  // not = "/": GCC 12 warns falsely (-Wrestrict) on that assignment when optimising
      continue;
    }
    if (c.empty() || c == ".") continue;
    // Links in resolved are already replaced, so ".." climbs from the link's target, not from the
    // folder that holds the link.
    if (c == "..") {
      const std::size_t slash = resolved.find_last_of('/');
      if (slash == std::string::npos) {
        resolved.clear();
      } else {
        // "/a/b" becomes "/a", while "/a" keeps its slash and becomes "/".
        resolved.erase(slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (!resolved.empty() && resolved.back() != '/') resolved += '/';
    resolved += c;
    // Below a canonical folder, a component that is no symbolic link is
    // canonical already; only links need resolving (one lstat per component
    // rather than a realpath of the whole prefix).
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      // A prefix may lie above the root on the way down to it. With root "/a/b", "/a" passes
      // because the root is inside it, and "/x" is refused.
      if (!inside(resolved, *canon_root) && !inside(*canon_root, resolved)) return ReadError(refusal);
      continue;
    }
    // On ENOENT the text stays as it is: a later ".." can still remove it, and otherwise the open
    // in read_path reports the missing file.
    if (auto canon = canonical(resolved, err)) {
      if (!inside(*canon, *canon_root) && !inside(*canon_root, *canon)) return ReadError(refusal);
      resolved = std::move(*canon);
    } else if (err != ENOENT) {
      return ReadError::os(err);
    }
  }
  // The loop lets prefixes above the root pass and does not check after "..". With root "/a/b",
  // "c/../.." ends at "/a" and is refused here.
  if (!inside(resolved, *canon_root)) return ReadError(refusal);
  // The refusal goes along so that read_path can repeat the check on the file it has opened.
  return detail::read_path(resolved, &refusal, content);
}

// Only builds text: neither the folder nor the file has to exist, and links are judged when the
// path is read.
Outcome<std::filesystem::path, ReadError> content_rtf_path(const std::filesystem::path& data_root,
                                                           std::string_view document_id) {
  // The id must be one plain name. A slash or ".." could lead to another folder, and a NUL would
  // cut the path short in a system call.
  const bool refused = document_id.empty() || document_id == "." || document_id == ".." ||
                       document_id.find('\0') != std::string_view::npos ||
                       document_id.find('/') != std::string_view::npos ||
                       document_id.find('\\') != std::string_view::npos;
  if (refused) return ReadError(InvalidSourceSegment{std::string(document_id)});
  // data_root / document_id / "content.rtf", the text made in one go.
  std::string path = data_root.native();
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(document_id).append("/content.rtf");
  return std::filesystem::path(std::move(path));
}

// Empty for invalid UTF-8 and for system errors other than EACCES and EPERM, such as ENOENT, so
// callers need an answer of their own for those.
std::optional<std::string_view> source_read_failure_code(const ReadError& error) {
  if (error.as<SourceTooLarge>()) return "source_too_large";
  if (error.as<InvalidSourceSegment>()) return "invalid_source_segment";
  if (error.as<SourcePathNotConfined>()) return "source_path_not_confined";
  if (error.as<CloudPlaceholder>()) return "cloud_placeholder";
  if (error.as<NotRegularFile>()) return "source_unreadable";
  if (error.os_errno() == EACCES || error.os_errno() == EPERM) return "permission_denied";
  return std::nullopt;
}

}  // namespace source_files::source_guard
