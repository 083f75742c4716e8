#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db_error.hpp"
#include "support/result.hpp"

namespace db {

// When automatic checks run.
enum class ValidationFrequency { Manual, OnSave, Idle };

// The per-source record of the user's choices, kept as compact JSON in the
// settings_json column of sources.
struct SourceSettings {
  ValidationFrequency frequency = ValidationFrequency::OnSave;
  bool paused = false;
  bool include_non_compile = false;
  bool include_research = false;
  std::optional<std::string> title;
  std::vector<std::string> excluded_unit_ids;

  bool operator==(const SourceSettings&) const = default;

  // "manual" for exactly "final_draft", "on_save" for every other platform.
  static SourceSettings for_platform(std::string_view platform);

  // Title at most 200 characters, at most 500 ids of 1 to 256 characters
  // each; else the refusal "source settings exceed limits".
  StoreResult<void> validate() const;

  nlohmann::ordered_json to_json() const;
  // The compact text stored and compared byte for byte.
  std::string to_json_text() const;

  // Object or six-element array; unknown, repeated and missing keys refused.
  // Limits are not applied.
  static Result<SourceSettings> from_json(const nlohmann::ordered_json& value);
  // A value parsed with sorted keys: an error names the first bad key in key
  // order rather than document order.
  static Result<SourceSettings> from_json(const nlohmann::json& value);
  static Result<SourceSettings> from_json_text(std::string_view text);

  // The record a stored column stands for: the platform default when it is
  // NULL, does not read or breaks the limits.
  static SourceSettings from_stored(const std::optional<std::string>& settings_json, std::string_view platform);
};

std::string_view frequency_name(ValidationFrequency frequency);

// The longest Quillory project id a source or a sync may be bound to.
inline constexpr std::size_t kMaxProjectIdChars = 200;

// A project id of 1 to kMaxProjectIdChars characters; else the refusal
// "project id exceeds limits". The one check of that limit, wherever an id
// comes in.
StoreResult<void> check_project_id(std::string_view project_id);
// The same for an id that may be absent; absent passes.
StoreResult<void> check_project_id(const std::optional<std::string>& project_id);

}  // namespace db
