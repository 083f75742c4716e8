/*
 * Works on the text of a path without asking the file system: one function cuts Windows prefixes,
 * the other isolates the last component and compares its extension.
 */
#include "support/paths.hpp"

#include "support/text.hpp"

namespace support::paths {

std::optional<std::string> strip_verbatim_prefix(std::string_view path) {
  static constexpr std::string_view kUnc = R"(\\?\UNC\)";
  static constexpr std::string_view kVerbatim = R"(\\?\)";
  // Tested first because it also begins with the shorter prefix: \\?\UNC\host\share becomes
  // \\host\share.
  if (path.starts_with(kUnc)) return "\\\\" + std::string(path.substr(kUnc.size()));
  if (path.starts_with(kVerbatim)) return std::string(path.substr(kVerbatim.size()));
  return std::nullopt;
}

bool has_extension_ignoring_case(std::string_view path, std::string_view extension) {
  // Trailing separators and "." components do not name a file.
  for (;;) {
    // Repeats until neither ending is left: "a/b.txt/./" loses "/", then "/.", and ends as
    // "a/b.txt".
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  // Folding ASCII case keeps the length, so different sizes can't match.
  if (!text::is_valid_utf8(ext) || ext.size() != extension.size()) return false;
  return text::ascii_lower(ext) == text::ascii_lower(extension);
}

}  // namespace support::paths
