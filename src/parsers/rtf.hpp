#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

// RTF (a Scrivener document's content.rtf) to plain text.
namespace parsers::rtf {

struct RtfExtraction {
  std::string text;                   // LF line ends, trimmed
  std::vector<std::string> warnings;  // at most the code-page warning
  std::optional<std::uint32_t> unsupported_code_page;
};

// Takes the file's bytes as they are. Hidden text is left out; Scrivener's
// inline comments and footnotes and its layout placeholders are removed from
// the text, and its preserved-formatting markers around the text they mark.
// Failure is an error text starting "RTF parse error: ".
Result<RtfExtraction> extract_plain_text_from_rtf_reporting(std::string_view rtf);

// Appends `c` so that the reader reads it back as that same character.
void push_rtf_literal(std::string& out, char32_t c);

namespace detail {
// The pre-pass: drops never-text groups and binary data, resolves hex and
// Unicode escapes (and raw bytes of input that is not UTF-8) in the code page
// of the current font's charset, or where it names none in the code page
// given (1250..1258, 874, the double-byte 932, 936, 949 and 950, or 0 for
// none), turns par/row/line/cell/nestcell into forms that survive, and
// removes raw line breaks and a byte-order mark.
std::string rewrite(std::string_view rtf, std::uint32_t code_page);

inline constexpr std::size_t kMaxGroupDepth = 1024;

// The reader: plain text of a rewritten document's body, or an error message.
Result<std::string> read_plain_text(std::string_view rewritten);

// Both in one pass, the reader taking the pre-pass's output as it is made:
// always what `read_plain_text(rewrite(rtf, code_page))` gives.
Result<std::string> read(std::string_view rtf, std::uint32_t code_page);
}  // namespace detail

}  // namespace parsers::rtf
