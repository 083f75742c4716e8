/*
 * Gives paragraph spans a JSON form, as a value or as streamed text, and turns XML references into
 * the text they stand for. A reference starting with "#" is decoded as a number, checked and
 * encoded as UTF-8; other names are matched against the five predefined entities. Only malformed
 * input is an error: an unknown name comes back with its "&" and ";" restored.
 */
#include "parsers/parsers.hpp"

#include <charconv>

#include "support/json_object.hpp"
#include "support/text.hpp"

namespace parsers {

nlohmann::ordered_json to_json(const ParagraphSpan& span) {
  return support::json_object::Builder(3).add("index", span.index).add("start", span.start).add("end", span.end).done();
}

void write_json(support::json_text::Writer& out, const ParagraphSpan& span) {
  out.begin_object().key("index").value(span.index).key("start").value(span.start).key("end").value(span.end);
  out.end_object();
}

namespace {

// Does no range check: surrogates and values above 0x10FFFF must be refused beforehand, as
// char_ref does. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

Result<std::string> char_ref(std::string_view reference) {
  std::string_view digits = reference.substr(1);
  int base = 10;
  // Only a lowercase "x" selects hex; "#X41" stays in base 10 and fails at the "X".
  if (!digits.empty() && digits.front() == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The end pointer must reach the last digit, so "#65z" is refused although 65 parses; a value
  // too big for 32 bits sets ec.
  const bool parsed = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size();
  if (!parsed || value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    // The cut at 64 bytes bounds the message but may split a character, which the lossy conversion
    // then repairs.
    return Err{"XML character reference error: invalid character reference `&" +
               support::text::utf8_lossy(reference.substr(0, 64)) + ";`"};
  }
  std::string out;
  append_utf8(out, static_cast<char32_t>(value));
  return out;
}

}  // namespace

Result<std::string> resolve_general_ref(std::string_view reference) {
  if (!reference.empty() && reference.front() == '#') return char_ref(reference);
  if (!support::text::is_valid_utf8(reference)) {
    return Err{"XML reference decode error: invalid utf-8 in reference name"};
  }
  if (reference == "lt") return std::string("<");
  if (reference == "gt") return std::string(">");
  if (reference == "amp") return std::string("&");
  if (reference == "apos") return std::string("'");
  if (reference == "quot") return std::string("\"");
  std::string out;
  out.reserve(reference.size() + 2);
  out += '&';
  out += reference;
  out += ';';
  return out;
}

}  // namespace parsers
