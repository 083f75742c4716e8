/*
 * Reduces errors, paths and web-interface entries to short log text without the error's message or
 * the path itself. An error goes through two steps: debug_rendering writes it in an "Os { … }" or
 * "Custom { … }" shape, and error_kind_of reads the kind back out of that shape, so the two must
 * change together. frontend_line checks an entry against a fixed list before it builds a line,
 * while Line appends whatever its caller passes.
 */
#include "diagnostics/log_event.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/hash.hpp"

namespace diagnostics::log_event {

std::string path_id(std::string_view path) { return "path#" + support::hash::fnv1a_hex(path).substr(0, 12); }

namespace {
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes the code point that starts at byte i, which must be below s.size(). error_kind_of
// advances byte by byte, so i can fall inside a multi-byte character; U8_NEXT then yields a
// negative value, which counts as no space.
bool unicode_space_at(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, static_cast<int32_t>(s.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}
}  // namespace

std::optional<std::string> io_kind_field(std::string_view d) {
  static constexpr std::string_view marker = "kind: ";
  const size_t at = d.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = d.substr(at + marker.size());
  // Cutting at the next marker keeps a repeated one from being read as a value: "kind: kind:
  // NotFound" leaves nothing here and gives nullopt, not "kind".
  const size_t next = rest.find(marker);
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  size_t n = 0;
  while (n < rest.size() && is_ascii_alnum(rest[n])) ++n;
  if (n < 1 || n > 32) return std::nullopt;
  return std::string(rest.substr(0, n));
}

std::string error_kind_of(std::string_view d) {
  size_t end = 0;
  while (end < d.size()) {
    const char c = d[end];
    if (c == '(' || c == '{' || c == '"' || unicode_space_at(d, end)) break;
    ++end;
  }
  const std::string_view p = d.substr(0, end);
  // These words name only the wrapper, so the inner kind is preferred: "Os { code: 2, kind:
  // NotFound, … }" stops at the space after "Os" and yields "NotFound". Without a usable field the
  // word itself is returned.
  if (p == "Uncategorized" || p == "Custom" || p == "Os") {
    if (auto kind = io_kind_field(d)) return *kind;
  }
  return p.empty() ? std::string("unknown") : std::string(p);
}

std::string_view io_kind_name(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would not compile
    // there.
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

std::string debug_rendering(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    // The kind has to stand before the message: io_kind_field takes the first marker, so text
    // inside the message cannot replace it.
    return "Os { code: " + std::to_string(ec.value()) + ", kind: " + std::string(io_kind_name(ec.value())) +
           ", message: \"" + ec.message() + "\" }";
  }
  return "Custom { kind: Other, error: \"" + ec.message() + "\" }";
}

std::string debug_rendering(const std::system_error& e) { return debug_rendering(e.code()); }

namespace {
// A word list, packed by hand.
// clang-format off
constexpr std::array<std::string_view, 16> kFrontendCodes = {
    "console.log",           "console.info",           "console.warn",           "console.error",
    "window.error",          "window.unhandledrejection", "debug_log.started",    "ui.error_boundary",
    "oauth.authorize_opened", "oauth.callback_received", "oauth.callback_rejected", "oauth.token_exchange",
    "oauth.token_refresh",   "oauth.refresh_rejected", "oauth.session_restored", "oauth.account_scope_failed"};
// clang-format on

bool well_formed_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  if (code.front() == '.' || code.back() == '.') return false;
  if (code.find('.') == std::string_view::npos) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}
}  // namespace

std::optional<FrontendLine> frontend_line(std::string_view level, std::string_view code,
                                          std::optional<std::int64_t> num) {
  if (level != "TRACE" && level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR") {
    return std::nullopt;
  }
  // A listed code must pass this shape check too, so a new list entry with a capital letter or
  // without a dot would still be refused.
  if (!well_formed_code(code)) return std::nullopt;
  bool listed = false;
  for (auto c : kFrontendCodes) listed = listed || c == code;
  if (!listed) return std::nullopt;
  std::string line = "event=" + std::string(code);
  // Only an absent num is skipped, a 0 is written: "oauth.token_refresh" with 401 gives
  // "event=oauth.token_refresh num=401".
  if (num) line += " num=" + std::to_string(*num);
  return FrontendLine{std::string(level), std::move(line)};
}

Line::Line(std::string_view event) : text_("event=" + std::string(event)) {}

Line& Line::kv(std::string_view key, std::string_view value) {
  // The 2 covers the space and the '='. The value's bytes are copied into text_, which is why the
  // integer overload can pass a view of a temporary string.
  text_.reserve(text_.size() + key.size() + value.size() + 2);
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += value;
  return *this;
}

}  // namespace diagnostics::log_event
