#pragma once

// What one sync covers: the two Scrivener flags and the units the writer left
// out. Its limits, its strict readers (a command argument or stored text) and
// the compact text that is stored and compared byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace syncing {

inline constexpr std::string_view kScopeExceedsLimits = "source scope exceeds limits";
inline constexpr std::size_t kMaxExcludedIds = 500;
inline constexpr std::size_t kMaxExcludedIdChars = 256;

struct SourceScope {
  bool include_research = false;
  bool include_non_compile = false;
  std::vector<std::string> excluded_unit_ids;  // in the order received
  bool operator==(const SourceScope&) const = default;
};

// At most 500 ids, each of 1 to 256 characters; else "source scope exceeds limits".
Result<void> check_scope_limits(const SourceScope& scope);

// An object with exactly the keys includeResearch, includeNonCompile and
// excludedUnitIds (unknown, repeated, missing or mistyped keys refused), or
// an array of those three values in that order. Error: the reader's reason.
Result<SourceScope> scope_from_json(const nlohmann::ordered_json& value);
// Stored text: the same rules, duplicate keys refused, trailing white space allowed.
Result<SourceScope> scope_from_text(std::string_view text);

// {"includeResearch":…,"includeNonCompile":…,"excludedUnitIds":[…]}, no white space.
std::string compact_scope_text(const SourceScope& scope);

// Whether the scope differs from what was last accepted: byte comparison with
// the accepted text, or, with none stored, any departure from the default.
bool scope_changed(const std::optional<std::string>& accepted_text, std::string_view scope_text,
                   const SourceScope& scope);

}  // namespace syncing
