#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

// The one road by which manuscript files are read: bounded in size, UTF-8
// checked, never blocking on special files, never starting a cloud download,
// optionally confined to a root folder.
namespace source_files::source_guard {

inline constexpr std::uint64_t MAX_SOURCE_BYTES = 52'428'800;

struct SourceTooLarge {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t limit = MAX_SOURCE_BYTES;
};

struct InvalidSourceSegment {
  std::string segment;
};

struct SourcePathNotConfined {
  std::string path;
  std::string root;
};

struct CloudPlaceholder {
  std::string path;
};

// A FIFO, a device, a socket or a directory where a manuscript file was
// expected; refused before anything could block on it.
struct NotRegularFile {
  std::string path;
};

// Bytes that are not UTF-8, from `valid_up_to` on.
struct InvalidUtf8 {
  std::uint64_t valid_up_to = 0;
};

// An I/O error: either an operating-system error number, or one of the
// records above with its fixed kind.
class ReadError {
 public:
  using Payload = std::variant<std::monostate, SourceTooLarge, InvalidSourceSegment, SourcePathNotConfined,
                               CloudPlaceholder, NotRegularFile, InvalidUtf8>;

  static ReadError os(int errno_value) { return ReadError(errno_value, {}); }
  template <class T>
  ReadError(T record) : payload_(std::move(record)) {}

  int os_errno() const { return os_errno_; }
  const Payload& payload() const { return payload_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&payload_);
  }

  // The I/O kind: "NotFound", "PermissionDenied", "InvalidData",
  // "InvalidInput", ... (the name log_event uses for error numbers).
  std::string kind() const;
  // Display text.
  std::string message() const;
  // "Os { code: 2, kind: NotFound, message: ... }" or
  // "Custom { kind: InvalidData, error: SourceTooLarge { path: ..., size: ..., limit: ... } }".
  std::string debug_rendering() const;

 private:
  ReadError(int e, Payload p) : os_errno_(e), payload_(std::move(p)) {}
  int os_errno_ = 0;
  Payload payload_;
};

// What a read asks of the bytes: manuscript text must be UTF-8; a byte
// format (RTF, whose raw bytes are in the document's own code page or are
// binary data) is taken as it is.
enum class Content : std::uint8_t { Utf8Text, Bytes };

Outcome<std::string, ReadError> read_source_to_string(const std::filesystem::path& path);
// The same read without the UTF-8 check.
Outcome<std::string, ReadError> read_source_bytes(const std::filesystem::path& path);

// `path` is absolute or relative to `root`; the file must lie inside the
// canonical root, judged both on the path and on the descriptor opened.
Outcome<std::string, ReadError> read_source_to_string_under(const std::filesystem::path& path,
                                                            const std::filesystem::path& root);

// What a file's content is judged unchanged by: the same file (device and
// inode), the same size, and the same modification and change times.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, links followed; none when it cannot be
// taken. One call.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether the stamp's change time lies a second or more in the past: only
// then does a later write surely move it, however coarse the file system's
// clock, so that an equal stamp means unchanged content. The present is
// read from `now_ns`, or the system's wall clock when it is empty.
using WallClock = std::function<std::int64_t()>;  // nanoseconds since the epoch
bool settled(const FileStamp& stamp, const WallClock& now_ns = {});

// What lies at a path, as one look tells it: nothing at all, a folder (with
// its stamp, which moves when an entry is added to it, removed or renamed),
// anything else (a file, a link: with its stamp), or a look that failed.
struct Look {
  enum class Kind : std::uint8_t { Missing, Folder, Other, Failed };
  Kind kind = Kind::Failed;
  FileStamp stamp;  // of a folder or anything else
};

// A confinement root made canonical and opened once, for reading many files
// under it exactly as `read_source_to_string_under` reads one. Where the
// kernel has openat2, a file is opened in one call resolved beneath the
// root's descriptor; whatever that call refuses is read again by the walk
// of the path, which gives the precise error. Move-only; any thread.
class ConfinedRoot {
 public:
  static Outcome<ConfinedRoot, ReadError> open(const std::filesystem::path& root);
  // With `stamp`, a read served by the one-call open also gives the stamp of
  // the file it read (taken before reading); otherwise the stamp is none.
  Outcome<std::string, ReadError> read(const std::filesystem::path& path, Content content = Content::Utf8Text,
                                       std::optional<FileStamp>* stamp = nullptr) const;
  // The stamp of the file at `path` below the root, a final link not
  // followed; none when it cannot be taken. One call.
  std::optional<FileStamp> stamp(const std::filesystem::path& path) const;
  // The same for a relative path known to hold only plain components.
  std::optional<FileStamp> stamp_below(const std::string& relative) const;
  // What is at such a path ("" for the root itself), a final link not
  // followed. One call.
  Look look_below(const std::string& relative) const;
  const std::string& path() const { return canonical_; }

 private:
  // `path` below the root, or none when it is not plainly below it.
  std::optional<std::string_view> below(const std::filesystem::path& path) const;
  ConfinedRoot() = default;
  // The walk: each component checked, links resolved against the root.
  Outcome<std::string, ReadError> read_by_walk(const std::filesystem::path& path, Content content) const;
  // The one-call read; none when it must be left to the walk.
  std::optional<Outcome<std::string, ReadError>> read_beneath(const std::filesystem::path& path, Content content,
                                                              std::optional<FileStamp>* stamp) const;
  std::string canonical_;
  support::UniqueFd root_fd_;  // O_PATH; invalid when it could not be opened
};

// data_root / document_id / "content.rtf", the id being one normal component.
Outcome<std::filesystem::path, ReadError> content_rtf_path(const std::filesystem::path& data_root,
                                                           std::string_view document_id);

// "source_too_large", "invalid_source_segment", "source_path_not_confined",
// "cloud_placeholder", "source_unreadable" (not a regular file),
// "permission_denied", or none.
std::optional<std::string_view> source_read_failure_code(const ReadError& error);

namespace detail {
// Reads an open descriptor of a regular file to its end, bounded by the cap.
Outcome<std::string, ReadError> read_bounded(int fd, const std::string& display_path, std::uint64_t size_hint,
                                             Content content = Content::Utf8Text);
// Reads `path`; with a confinement, the opened descriptor must resolve inside
// its root, else that record is the error.
Outcome<std::string, ReadError> read_path(const std::filesystem::path& path, const SourcePathNotConfined* confinement,
                                          Content content = Content::Utf8Text);
}  // namespace detail

}  // namespace source_files::source_guard
