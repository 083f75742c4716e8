#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers that never depend on the process locale.
namespace text {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, as for paths that are not valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// Strips leading and trailing characters with the Unicode White_Space property.
// The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Unicode scalar values of valid UTF-8: the bytes that start a sequence.
std::size_t char_count(std::string_view utf8);

// Folds A-Z only.
std::string ascii_lower(std::string_view s);

}  // namespace text
