/*
 * Parses JSON text under a callback that watches keys as they arrive, and walks already parsed
 * values as records through callbacks the caller supplies. Repeated keys are caught while the text
 * is still being read, before they are merged into the tree. read_record stops at its first error;
 * when the value is neither an object nor an array, the wording comes from invalid_type, which
 * names the value through unexpected.
 */
#include "support/json_strict.hpp"

#include <set>
#include <vector>

namespace support::json_strict {

namespace {
// Thrown out of the parser callback to abandon the parse at once; parse catches it and turns it
// into an error text.
struct DuplicateKey {
  std::string key;
};
}  // namespace

Result<nlohmann::ordered_json> parse(std::string_view text) {
  // One key set per object still open, innermost last. A nested object may therefore reuse an
  // outer key: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::object_end) {
      open_objects.pop_back();
    } else if (event == E::key) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) {
        throw DuplicateKey{parsed.get<std::string>()};
      }
    }
    // True keeps the value just parsed; false would drop it from the tree.
    return true;
  };
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& d) {
    return Err{"duplicate field `" + d.key + "`"};
  } catch (const nlohmann::ordered_json::exception& e) {
    return Err{e.what()};
  }
}

std::string unexpected(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    // compact replaces invalid UTF-8, where a plain dump() would throw while an error is being
    // worded.
    case nlohmann::ordered_json::value_t::string: return "string " + compact(v);
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::object: return "map";
    case nlohmann::ordered_json::value_t::array: return "sequence";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::ordered_json& value, std::string_view what) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(what);
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> read_record(const nlohmann::ordered_json& value, std::string_view record,
                         std::span<const std::string_view> keys, const std::function<bool(std::size_t)>& required,
                         const std::function<Result<void>(std::size_t, const nlohmann::ordered_json&)>& read) {
  if (value.is_array()) {
    // The length is settled first, so value[i] below stays in range. `required` is not asked here:
    // an array has to carry optional fields too.
    if (value.size() != keys.size()) {
      return Err{"invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) + " with " +
                 std::to_string(keys.size()) + " elements"};
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (auto r = read(i, value[i]); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) return Err{invalid_type(value, record)};
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, field] : value.items()) {
    // Stays at keys.size() when no name matches, which is how an unknown field is told apart.
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key) ++index;
    if (index == keys.size()) {
      std::string message = "unknown field `" + key + "`, expected one of ";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        message += i == 0 ? "`" : ", `";
        message += keys[i];
        message += '`';
      }
      return Err{message};
    }
    // The value need not have come from parse, so repeats are checked here as well.
    if (seen[index]) return Err{"duplicate field `" + key + "`"};
    seen[index] = true;
    if (auto r = read(index, field); !r) return r;
  }
  // Runs after the fields were read, so an unknown field or an error from `read` is reported
  // before a missing one.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i] && required(i)) return Err{"missing field `" + std::string(keys[i]) + "`"};
  }
  return {};
}

}  // namespace support::json_strict
