/*
 * Appends JSON text to the caller's string, placing commas by one flag that tells whether a
 * complete value was written last. Opening a bracket or writing a key clears it, and a value or a
 * closing bracket sets it, so nesting needs no stack. Balanced brackets and keys before members
 * are up to the caller.
 */
#include "support/json_text.hpp"

#include <charconv>

namespace support::json_text {

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void Writer::separate() {
  if (after_value_) out_ += ',';
}

Writer& Writer::open(char bracket) {
  separate();
  out_ += bracket;
  after_value_ = false;
  return *this;
}

Writer& Writer::close(char bracket) {
  out_ += bracket;
  after_value_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  // Written as a string value to get its comma and escaping; clearing the flag afterwards keeps a
  // comma from following the colon.
  value(name);
  out_ += ':';
  after_value_ = false;
  return *this;
}

Writer& Writer::value(std::string_view text) {
  separate();
  after_value_ = true;
  // Printable ASCII other than the quote and the backslash is written as it
  // is; anything else is left to the dump itself, whose escapes and
  // replacements the page's text must match.
  for (const char c : text) {
    // Bytes from 0x80 up are caught either way: negative where char is signed, above 0x7e where it
    // is not.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out_ += dump(nlohmann::ordered_json(std::string(text)));
      return *this;
    }
  }
  out_ += '"';
  out_ += text;
  out_ += '"';
  return *this;
}

namespace {

template <class Number>
void append_number(std::string& out, Number number) {
  // Enough for 64 bits: -9223372036854775808 takes 20 characters.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  out.append(digits, end);
}

}  // namespace

Writer& Writer::value(std::int64_t number) {
  separate();
  after_value_ = true;
  append_number(out_, number);
  return *this;
}

Writer& Writer::value(std::uint64_t number) {
  separate();
  after_value_ = true;
  append_number(out_, number);
  return *this;
}

Writer& Writer::value(const nlohmann::ordered_json& tree) { return raw(dump(tree)); }

Writer& Writer::null() { return raw("null"); }

Writer& Writer::raw(std::string_view json) {
  separate();
  after_value_ = true;
  out_ += json;
  return *this;
}

}  // namespace support::json_text
