#pragma once

// JSON text written directly, byte for byte as the page's answers dump the
// same value: compact, everything above 0x7E escaped, invalid UTF-8 replaced.
// For replies of megabytes, whose tree costs more to build, dump and free
// than its text costs to write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support::json_text {

// The text of a value as the page receives it.
std::string dump(const nlohmann::ordered_json& value);

// Appends values, separating the members of objects and arrays: a key or a
// value after a value gets a comma first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  Writer& key(std::string_view name);

  Writer& value(std::string_view text);
  Writer& value(const std::string& text) { return value(std::string_view(text)); }
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(std::int64_t number);
  Writer& value(std::uint64_t number);
  Writer& value(std::uint32_t number) { return value(static_cast<std::uint64_t>(number)); }
  Writer& value(const std::optional<std::string>& text) { return text ? value(*text) : null(); }
  Writer& value(const std::optional<std::uint32_t>& number) { return number ? value(*number) : null(); }
  Writer& value(const nlohmann::ordered_json& tree);
  Writer& null();
  // Text that is already JSON.
  Writer& raw(std::string_view json);

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  void separate();

  std::string& out_;
  bool after_value_ = false;
};

}  // namespace support::json_text
