#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

// Strict JSON reading for records: object keys keep their document order and a
// key given twice in one object is refused, as the records' readers require.
namespace support::json_strict {

// Parses the text; a key repeated within one object gives "duplicate field `{key}`".
Result<nlohmann::ordered_json> parse(std::string_view text);

// A value as a reader's error names it: `string "x"`, "integer `1`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string unexpected(const nlohmann::ordered_json& value);

// "invalid type: {unexpected}, expected {what}"
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view what);

// Reads a record given as an object of named fields (each at most once, no
// others) or as an array of exactly its fields in order. `read(index, field)`
// takes field `keys[index]`; an object must carry every key `required` names.
// Errors: "invalid length {n}, expected {record} with {m} elements",
// "unknown field `{k}`, expected one of `a`, `b`…", "duplicate field `{k}`",
// "missing field `{k}`", invalid_type(value, record), or `read`'s own.
Result<void> read_record(const nlohmann::ordered_json& value, std::string_view record,
                         std::span<const std::string_view> keys, const std::function<bool(std::size_t)>& required,
                         const std::function<Result<void>(std::size_t, const nlohmann::ordered_json&)>& read);

// Compact text (no white space), non-ASCII written as UTF-8.
std::string compact(const nlohmann::ordered_json& value);

}  // namespace support::json_strict
