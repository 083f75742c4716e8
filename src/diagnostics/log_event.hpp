#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

// Pure helpers for log messages that carry no user data: paths as path ids,
// errors as their kinds.
namespace diagnostics::log_event {

// "path#" and the first 12 hex digits of the path's FNV-1a hash.
std::string path_id(std::string_view path);

// The kind named by an error's debug rendering ("NotFound" for an OS error
// rendered "Os { code: 2, kind: NotFound, … }", else the leading identifier).
std::string error_kind_of(std::string_view debug_rendering);

// The I/O kind named after the first "kind: " of a debug rendering.
std::optional<std::string> io_kind_field(std::string_view debug_rendering);

// Debug renderings of the standard error types, in the shape the kinds are
// read from: an errno-carrying error is an "Os" error with its I/O kind.
std::string debug_rendering(const std::error_code& ec);
std::string debug_rendering(const std::system_error& e);

// The I/O kind name of an errno value ("NotFound", "PermissionDenied", …,
// "Uncategorized" for the rest).
std::string_view io_kind_name(int errno_value);

// Any error with a debug rendering: a `debug_rendering()` member or a
// `debug_rendering(e)` found next to its type.
template <class E>
std::string error_kind(const E& e) {
  if constexpr (requires { e.debug_rendering(); }) {
    return error_kind_of(e.debug_rendering());
  } else {
    return error_kind_of(debug_rendering(e));
  }
}

struct FrontendLine {
  std::string level;
  std::string line;
};

// One web-interface log entry as a canonical level and an "event=" line, or
// nothing when the entry is refused. Only allow-listed codes pass.
std::optional<FrontendLine> frontend_line(std::string_view level, std::string_view code,
                                          std::optional<std::int64_t> num);

// Builds "event=area.name key=value …" lines.
class Line {
 public:
  explicit Line(std::string_view event);
  Line& kv(std::string_view key, std::string_view value);
  Line& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
  Line& kv(std::string_view key, const std::string& value) { return kv(key, std::string_view(value)); }
  template <class N>
  requires std::is_integral_v<N> Line& kv(std::string_view key, N value) {
    return kv(key, std::string_view(std::to_string(value)));
  }
  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace diagnostics::log_event
