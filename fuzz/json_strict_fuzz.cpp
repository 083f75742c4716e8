// libFuzzer target for strict JSON: any text ends as a value or an error,
// an accepted value is what the plain reader makes of it (which never holds
// a key twice), its compact text reads back as the same value, and the
// record reader and the error texts take any value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/json_strict.hpp"

namespace {

using json = nlohmann::ordered_json;

json parse_plain(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    __builtin_trap();  // strict accepted what the plain reader refuses
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = support::json_strict::parse(text);
  if (!parsed.ok()) return 0;
  const json& value = *parsed;
  if (parse_plain(text) != value) __builtin_trap();
  const auto again = support::json_strict::parse(support::json_strict::compact(value));
  if (!again.ok() || *again != value) __builtin_trap();

  (void)support::json_strict::invalid_type(value, "a record");
  static constexpr std::array<std::string_view, 3> kKeys = {"path", "enabled", "count"};
  (void)support::json_strict::read_record(
      value, "struct Fuzz", kKeys, [](std::size_t i) { return i == 0; },
      [](std::size_t, const json& field) -> Result<void> {
        if (field.is_object()) return Err{support::json_strict::unexpected(field)};
        return {};
      });
  return 0;
}
