#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.hpp"

// Types and helpers shared by the manuscript parsers.
namespace commands::parsers {

// Where one paragraph lies in a unit's plain text, in characters (Unicode
// scalar values); `end` is exclusive.
struct ParagraphSpan {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ParagraphSpan&) const = default;
};

nlohmann::ordered_json to_json(const ParagraphSpan& span);

// The text an entity or character reference stands for. `reference` is what
// lies between "&" and ";". Only character references and the five
// predefined entities are resolved; any other name is kept as written.
Result<std::string> resolve_general_ref(std::string_view reference);

// Characters (Unicode scalar values) in valid UTF-8 text.
std::uint64_t char_count(std::string_view utf8);

}  // namespace commands::parsers
