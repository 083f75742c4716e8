#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

// RTF (a Scrivener document's content.rtf) to plain text.
namespace commands::parsers::rtf {

struct RtfExtraction {
  std::string text;                   // LF line ends, trimmed
  std::vector<std::string> warnings;  // at most the code-page warning
  std::optional<std::uint32_t> unsupported_code_page;
};

// Failure is an error text starting "RTF parse error: ".
Result<RtfExtraction> extract_plain_text_from_rtf_reporting(std::string_view rtf);

// Appends `c` so that the reader reads it back as that same character.
void push_rtf_literal(std::string& out, char32_t c);

namespace detail {
// The pre-pass: drops never-text groups, resolves hex and Unicode escapes in
// the code page given (1250..1258, or 0 for none), turns par/row/line/cell
// into forms that survive, and removes raw line breaks.
std::string rewrite(std::string_view rtf, std::uint32_t code_page);

inline constexpr std::size_t kMaxGroupDepth = 1024;

// The reader: plain text of a rewritten document's body, or an error message.
Result<std::string> read_plain_text(std::string_view rewritten);
}  // namespace detail

}  // namespace commands::parsers::rtf
