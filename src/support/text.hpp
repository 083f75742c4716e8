#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers that never depend on the process locale.
namespace support::text {

bool is_valid_utf8(std::string_view bytes);

// Length of the longest valid UTF-8 prefix (the whole size when valid);
// overlong forms, surrogates and values past U+10FFFF are invalid.
std::size_t utf8_valid_up_to(std::string_view bytes);

// Invalid sequences become U+FFFD, as for paths that are not valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// Strips leading and trailing characters with the Unicode White_Space property.
// The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Characters (Unicode scalar values) in valid UTF-8.
std::size_t char_count(std::string_view utf8);

// Full Unicode upper-casing in the root locale ("ß" becomes "SS").
std::string to_upper_full(std::string_view utf8);

// The words between runs of White_Space characters, joined by one space.
std::string collapse_whitespace(std::string_view utf8);

// Appends `raw` with CR LF and every lone CR turned into LF.
void append_with_lf_line_ends(std::string& out, std::string_view raw);

// Folds A-Z only.
std::string ascii_lower(std::string_view s);

}  // namespace support::text
