/*
 * Scans and rewrites UTF-8 text, turning to ICU for decoding, the White_Space property and full
 * upper-casing. The functions share no state, so the order of calls does not matter. Validation
 * rests on one hand-written scanner, while the lossy copy, trimming and collapsing step through
 * characters with ICU's macros, which report an ill-formed sequence as a negative value.
 */
#include "support/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace support::text {

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }

std::size_t utf8_valid_up_to(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Manuscripts are mostly ASCII: skip eight such bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A non-ASCII byte has its top bit set, so one AND tests all eight in either byte order. The
      // memcpy is there because s + i need not be aligned.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip can end exactly at n, as with 16 ASCII bytes, and s[i] would then lie past the end.
    if (i >= n) break;
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // E0 80 80 would be an overlong U+0000, and ED A0 80 the surrogate U+D800; the narrowed
      // second byte rules both out.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // F0 needs at least 90 to reach U+10000, and F4 followed by 90 would already be U+110000.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end is not counted: 61 E2 82 gives 1. Checking the length first
    // keeps the reads below in bounds.
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return n;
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
      // These are the bytes of U+FFFD. U8_NEXT has already moved i past the ill-formed bytes, so
      // the loop still advances.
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
  // With begin as the lower bound, text that is all whitespace ends as an empty view. The result
  // points into the caller's bytes and must not outlive them.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

void append_with_lf_line_ends(std::string& out, std::string_view raw) {
  std::size_t from = 0;
  for (std::size_t cr = raw.find('\r'); cr != std::string_view::npos; cr = raw.find('\r', from)) {
    out.append(raw.data() + from, cr - from);
    out += '\n';
    // "a\r\nb\rc" becomes "a\nb\nc". A CR that ends raw counts as lone, so a CR LF pair must
    // arrive within one call.
    from = cr + 1 < raw.size() && raw[cr + 1] == '\n' ? cr + 2 : cr + 1;
  }
  out.append(raw.data() + from, raw.size() - from);
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) {
    // Bytes of the form 10xxxxxx continue a character; counting the others makes C3 A9 one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string to_upper_full(std::string_view utf8) {
  bool ascii = true;
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string collapse_whitespace(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t n = static_cast<int32_t>(utf8.size());
  std::string out;
  out.reserve(utf8.size());
  bool pending_space = false;
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    if (s[i] < 0x80) {
      // ASCII White_Space is TAB to CR and the space.
      const char c = static_cast<char>(s[i++]);
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        // The space is only noted here and written before the next word, so "  a \t b " gives "a
        // b" with nothing at either end.
        pending_space = !out.empty();
      } else {
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
      }
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Ill-formed bytes also land here and are copied unchanged as part of a word.
    out.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace support::text
