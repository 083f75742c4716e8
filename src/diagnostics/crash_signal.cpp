/*
 * Carries the news of a failed run to the next start through two small files. A failure message is
 * reduced to a kind, a file name with its line, a version and a short hash, so its text stays out
 * of the marker line. At the next start each field of that line is checked again, and one that
 * fails is replaced by its fallback while the rest of the record is kept. With no usable line, a
 * session marker left by another process id stands in as an abnormal exit. Nothing is held in
 * memory between calls, and the session marker is rewritten only after the signal has been handed
 * on.
 */
#include "diagnostics/crash_signal.hpp"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/app_dirs.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace diagnostics::crash_signal {

namespace {

bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Invalid bytes are replaced before trimming, and the result is copied because the trimmed view
// points into the local `valid`.
std::string trimmed(std::string_view s) {
  const std::string valid = support::text::utf8_lossy(s);
  return std::string(support::text::trim_unicode_whitespace(valid));
}

// An empty file gives an empty string, not nullopt: inserting no characters sets the fail bit on
// `ss`, while only `in` is checked.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

bool is_crash_kind(std::string_view kind) {
  for (auto k : kCrashKinds) {
    if (k == kind) return true;
  }
  return false;
}

// The first match wins, so the order of the tests matters: "assertion failed: attempt to add with
// overflow" gives arithmetic_overflow, since the overflow test comes before the assertion one. The
// patterns must be lower case, as they are compared with lowered text. The result views constants,
// so it outlives `message`.
std::string_view classify(std::string_view message) {
  const std::string l = support::text::ascii_lower(message);
  if (contains(l, "index out of bounds") || contains(l, "slice index") || contains(l, "byte index") ||
      contains(l, "range end index")) {
    return "index_out_of_bounds";
  }
  if (contains(l, "on a `none` value")) return "unwrap_none";
  if (contains(l, "on an `err` value")) return "unwrap_err";
  if (contains(l, "overflow")) return "arithmetic_overflow";
  if (contains(l, "divide by zero") || contains(l, "remainder by zero")) return "divide_by_zero";
  if (l.starts_with("assertion")) return "assertion_failed";
  if (contains(l, "cannot move state from destroyed")) return kEventLoopDestroyedState;
  if (contains(l, "already borrowed") || contains(l, "already mutably borrowed")) return "borrow_error";
  return "other";
}

std::string location_text(std::string_view file, unsigned line) {
  const auto cut = file.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? file : file.substr(cut + 1);
  std::string kept;
  for (char c : name) {
    // 48 characters, the colon and a 32-bit line number of up to 10 digits make 59 at most, within
    // the 64 that valid_location accepts. Raising this cap too far would turn long names into
    // "unknown" when read back.
    if (kept.size() == 48) break;
    if (safe_char(c)) kept.push_back(c);
  }
  if (kept.empty()) return std::string(kUnknown);
  return kept + ":" + std::to_string(line);
}

std::string crash_marker_from_panic(std::string_view message, std::string_view file, unsigned line,
                                    std::string_view version) {
  const auto digest = support::hash::sha256(message);
  std::string out(classify(message));
  out += '\t';
  out += location_text(file, line);
  out += '\t';
  out += version;
  out += '\t';
  // Eight bytes of the hash give the 16 hex digits that parse_marker requires; the two must change
  // together.
  out += support::hash::hex_lower(digest.data(), 8);
  out += '\n';
  return out;
}

bool valid_location(std::string_view location) {
  if (location.empty() || location.size() > 64) return false;
  // Splits at the last colon; an earlier one stays in the name and fails safe_char, so "a:b:3" is
  // rejected.
  const auto colon = location.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto name = location.substr(0, colon);
  const auto line = location.substr(colon + 1);
  if (name.empty() || line.empty()) return false;
  for (char c : name) {
    if (!safe_char(c)) return false;
  }
  for (char c : line) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_app_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  for (char c : version) {
    if (!safe_char(c) && c != '+') return false;
  }
  return true;
}

std::optional<CrashSignal> parse_marker(std::string_view content) {
  std::string_view first = content.substr(0, content.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  // Trailing white space only: a line that begins with a blank keeps it and
  // fails the kind test.
  const std::string_view core = support::text::trim_unicode_whitespace(first);
  if (core.empty()) return std::nullopt;
  const std::string line(first.substr(0, static_cast<std::size_t>(core.data() - first.data()) + core.size()));

  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Stops at four pieces, so a fifth field is dropped; a short line leaves the later pieces
  // absent, and they take their fallbacks.
  while (pieces.size() < 4) {
    const auto tab = line.find('\t', start);
    pieces.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  auto piece = [&](std::size_t i) -> std::optional<std::string> {
    if (i < pieces.size()) return pieces[i];
    return std::nullopt;
  };

  CrashSignal s;
  const auto kind = piece(0);
  // An unlisted kind still counts as a crash, filed under "other".
  s.kind = kind && is_crash_kind(*kind) ? *kind : "other";
  const auto location = piece(1);
  s.location = location && valid_location(*location) ? *location : std::string(kUnknown);
  const auto version = piece(2);
  s.app_version = version && valid_app_version(*version) ? *version : std::string(kUnknown);
  const auto digest = piece(3);
  bool digest_ok = digest && digest->size() == 16;
  if (digest_ok) {
    for (char c : *digest) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) digest_ok = false;
    }
  }
  s.digest = digest_ok ? support::text::ascii_lower(*digest) : std::string(kZeroDigest);
  return s;
}

Result<void> open_session_marker_at(const std::string& path, std::string_view contents) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto ec = support::app_dirs::create_private_dir(parent))
      return Err{"cannot create app data dir: " + os_error_text(ec)};
  }
  // Truncation matters when the new id is shorter: "1234" written over "98765" would otherwise
  // read back as "12345".
  support::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, support::app_dirs::kPrivateFileMode));
  if (!fd.valid()) return Err{"cannot open session marker: " + os_error_text({errno, std::generic_category()})};
  std::error_code ec = support::write_all(fd.get(), contents);
  // Closing can report a write error that came late, so its result counts too; an earlier write
  // error is kept.
  if (!ec) ec = fd.close();
  if (ec) return Err{"cannot open session marker: " + os_error_text(ec)};
  return {};
}

Result<void> clear_session_marker_at(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Err{"cannot clear session marker: " + os_error_text(ec)};
  }
  return {};
}

Result<std::optional<CrashSignal>> take_previous_run_outcome_at_with(
    const std::string& crash_path, const std::string& session_path, const std::string& pid,
    const std::function<bool(const CrashSignal&)>& record) {
  std::optional<std::string> marker = read_whole(crash_path);
  // A marker that is not UTF-8 is treated as missing, which leaves the session marker to decide.
  if (marker && !support::text::is_valid_utf8(*marker)) marker.reset();

  bool stale = false;
  // A missing session file means a normal exit or a first run, so only a file holding a different
  // id is stale.
  if (auto session = read_whole(session_path)) stale = trimmed(*session) != trimmed(pid);

  std::optional<CrashSignal> signal;
  if (marker) signal = parse_marker(*marker);
  // A crash usually leaves both files behind; the crash marker takes precedence, so one bad run
  // yields one signal.
  if (!signal && stale) {
    signal = CrashSignal{std::string(kAbnormalExit), std::string(kUnknown), std::string(kUnknown),
                         std::string(kZeroDigest)};
  }

  std::error_code ignored;
  if (signal) {
    // Recording comes before removal: if the process dies between the two, the crash is recorded
    // again rather than lost.
    if (record(*signal)) std::filesystem::remove(crash_path, ignored);
  } else {
    std::filesystem::remove(crash_path, ignored);
  }

  // An error from here on is returned in place of the signal, even when `record` has already
  // stored it.
  if (auto r = clear_session_marker_at(session_path); !r.ok()) return Err{r.error()};
  if (auto r = open_session_marker_at(session_path, pid); !r.ok()) return Err{r.error()};
  return signal;
}

}  // namespace diagnostics::crash_signal
