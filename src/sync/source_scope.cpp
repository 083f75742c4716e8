/*
 * Reads a sync's scope from JSON, checks its limits and writes it back as the text used to detect
 * a change. `scope_from_text` parses and then hands over to `scope_from_json`, which passes each
 * value to `read_field` by its position in `kKeys`. The limits are a separate step: a scope that
 * reads without error may still exceed them until `check_scope_limits` has run.
 */
#include "sync/source_scope.hpp"

#include <array>

#include "support/json_strict.hpp"
#include "support/text.hpp"

namespace syncing {

namespace {

using nlohmann::ordered_json;

// The order matters: a key's index here is also its place in the array form, its slot in `seen`,
// and what `read_field` uses to choose the type, with 0 and 1 as booleans and 2 as the id list.
constexpr std::array<std::string_view, 3> kKeys = {"includeResearch", "includeNonCompile", "excludedUnitIds"};

Result<void> read_field(std::size_t index, const ordered_json& v, SourceScope& out) {
  if (index < 2) {
    if (!v.is_boolean()) return Err{support::json_strict::invalid_type(v, "a boolean")};
    (index == 0 ? out.include_research : out.include_non_compile) = v.get<bool>();
    return {};
  }
  if (!v.is_array()) return Err{support::json_strict::invalid_type(v, "a sequence")};
  out.excluded_unit_ids.clear();
  out.excluded_unit_ids.reserve(v.size());
  for (const auto& id : v) {
    if (!id.is_string()) return Err{support::json_strict::invalid_type(id, "a string")};
    out.excluded_unit_ids.push_back(id.get<std::string>());
  }
  return {};
}

}  // namespace

Result<void> check_scope_limits(const SourceScope& scope) {
  const Err refused{std::string(kScopeExceedsLimits)};
  // Both limits are inclusive: 500 ids pass and 501 are refused, and an id of 256 characters
  // passes while an empty one does not.
  if (scope.excluded_unit_ids.size() > kMaxExcludedIds) return refused;
  for (const auto& id : scope.excluded_unit_ids) {
    if (id.empty() || support::text::char_count(id) > kMaxExcludedIdChars) return refused;
  }
  return {};
}

Result<SourceScope> scope_from_json(const ordered_json& value) {
  SourceScope out;
  if (value.is_array()) {
    if (value.size() != kKeys.size()) {
      return Err{"invalid length " + std::to_string(value.size()) + ", expected struct SourceScope with 3 elements"};
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto r = read_field(i, value[i], out); !r) return Err{r.error()};
    }
    return out;
  }
  if (!value.is_object()) return Err{support::json_strict::invalid_type(value, "struct SourceScope")};
  // Keys may come in any order, so `seen` records which have been read; the loop after this one
  // then reports the first missing key in `kKeys` order.
  std::array<bool, kKeys.size()> seen{};
  for (const auto& [key, field] : value.items()) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != key) ++index;
    if (index == kKeys.size()) {
      return Err{"unknown field `" + key +
                 "`, expected one of `includeResearch`, `includeNonCompile`, "
                 "`excludedUnitIds`"};
    }
    if (seen[index]) return Err{"duplicate field `" + key + "`"};
    seen[index] = true;
    if (auto r = read_field(index, field, out); !r) return Err{r.error()};
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!seen[i]) return Err{"missing field `" + std::string(kKeys[i]) + "`"};
  }
  return out;
}

Result<SourceScope> scope_from_text(std::string_view text) {
  auto parsed = support::json_strict::parse(text);
  if (!parsed) return Err{parsed.error()};
  return scope_from_json(*parsed);
}

std::string compact_scope_text(const SourceScope& scope) {
  // An ordered object keeps its keys as inserted, so equal scopes give equal bytes, which
  // `scope_changed` relies on.
  ordered_json j = ordered_json::object();
  j["includeResearch"] = scope.include_research;
  j["includeNonCompile"] = scope.include_non_compile;
  j["excludedUnitIds"] = scope.excluded_unit_ids;
  return support::json_strict::compact(j);
}

bool scope_changed(const std::optional<std::string>& accepted_text, std::string_view scope_text,
                   const SourceScope& scope) {
  // Id order counts here: an accepted text listing ["a","b"] differs from one listing ["b","a"],
  // although both leave out the same units.
  if (accepted_text) return *accepted_text != scope_text;
  return scope.include_research || scope.include_non_compile || !scope.excluded_unit_ids.empty();
}

}  // namespace syncing
