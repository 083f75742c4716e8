/*
 * UTF-8 helpers that count, validate, repair, trim and lowercase text. They share no state, and
 * the trimmed result is a view into the caller's bytes, so it must not outlive them.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace text {

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  // Continuation bytes look like 10xxxxxx and are skipped: "é" is C3 A9 and counts once.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i forward even on ill-formed bytes, where c turns negative, so the loop ends.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // U+FFFD stands in for the ill-formed sequence; one bad byte becomes three, so the result
      // can outgrow the reserve.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(utf8.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // Stops at begin, so text of whitespace alone gives an empty view.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace text
