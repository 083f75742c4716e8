/*
 * Converts a source's settings to compact JSON and back, and applies the limits on settings and
 * project ids. Text goes through the strict parser to from_json, where read_record hands each
 * field to read_field by its position in kKeys. Failures travel back as error results, until
 * from_stored replaces them with the platform's defaults. Reading and limit checks are separate
 * steps: from_json accepts a record that validate refuses, so a caller that needs both must run
 * both, as from_stored does.
 */
#include "store/source_settings.hpp"

#include <array>

#include "support/json_strict.hpp"
#include "support/source_kind.hpp"
#include "support/text.hpp"

namespace db {

namespace {

using nlohmann::ordered_json;

// The order matters: read_field's cases are positions in this list, so moving a name here without
// its case would read values into the wrong field.
constexpr std::array<std::string_view, 6> kKeys = {"frequency",       "paused", "includeNonCompile",
                                                   "includeResearch", "title",  "excludedUnitIds"};
constexpr std::string_view kStruct = "struct SourceSettings";

// Accepts a plain name such as "idle" or an object with that name as its single key and null as
// its value, {"idle": null}.
Result<ValidationFrequency> read_frequency(const ordered_json& v) {
  auto by_name = [](const std::string& name) -> Result<ValidationFrequency> {
    if (name == "manual") return ValidationFrequency::Manual;
    if (name == "on_save") return ValidationFrequency::OnSave;
    if (name == "idle") return ValidationFrequency::Idle;
    return Err{"unknown variant `" + name + "`, expected one of `manual`, `on_save`, `idle`"};
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (v.is_object()) {
    // This also refuses an empty object, so begin() below has an entry to point at.
    if (v.size() != 1) return Err{"invalid value: map, expected map with a single key"};
    auto variant = by_name(v.begin().key());
    // The name is judged before the value, so {"x": 1} reports the unknown variant and not the
    // number.
    if (!variant) return variant;
    if (!v.begin().value().is_null()) return Err{support::json_strict::invalid_type(v.begin().value(), "unit variant")};
    return variant;
  }
  return Err{support::json_strict::invalid_type(v, "enum ValidationFrequency")};
}

Result<bool> read_bool(const ordered_json& v) {
  if (!v.is_boolean()) return Err{support::json_strict::invalid_type(v, "a boolean")};
  return v.get<bool>();
}

Result<std::optional<std::string>> read_title(const ordered_json& v) {
  // Null is how to_json writes an absent title; an empty string stays a title of its own.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return Err{support::json_strict::invalid_type(v, "a string")};
  return std::optional<std::string>(v.get<std::string>());
}

// One element that is not a string refuses the whole list. Order and duplicates are kept as given.
Result<std::vector<std::string>> read_ids(const ordered_json& v) {
  if (!v.is_array()) return Err{support::json_strict::invalid_type(v, "a sequence")};
  std::vector<std::string> ids;
  ids.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Err{support::json_strict::invalid_type(e, "a string")};
    ids.push_back(e.get<std::string>());
  }
  return ids;
}

// Reads the field at position `index` of kKeys into the record.
Result<void> read_field(std::size_t index, const ordered_json& v, SourceSettings& out) {
  switch (index) {
    case 0: {
      auto f = read_frequency(v);
      if (!f) return Err{f.error()};
      out.frequency = *f;
      return {};
    }
    case 1:
    case 2:
    case 3: {
      auto b = read_bool(v);
      if (!b) return Err{b.error()};
      (index == 1 ? out.paused : index == 2 ? out.include_non_compile : out.include_research) = *b;
      return {};
    }
    case 4: {
      auto t = read_title(v);
      if (!t) return Err{t.error()};
      out.title = std::move(*t);
      return {};
    }
    // Takes position 5, the excluded ids. A name added to the end of kKeys would also land here
    // until it has its own case.
    default: {
      auto ids = read_ids(v);
      if (!ids) return Err{ids.error()};
      out.excluded_unit_ids = std::move(*ids);
      return {};
    }
  }
}

}  // namespace

std::string_view frequency_name(ValidationFrequency frequency) {
  switch (frequency) {
    case ValidationFrequency::Manual: return "manual";
    case ValidationFrequency::OnSave: return "on_save";
    case ValidationFrequency::Idle: return "idle";
  }
  // Reached only by a value outside the enumerators; it gives the name of the field's default.
  return "on_save";
}

// Only the frequency depends on the platform; the other fields keep their member defaults.
SourceSettings SourceSettings::for_platform(std::string_view platform) {
  SourceSettings s;
  switch (support::kind_named(platform)) {
    // A screenplay is checked when the writer asks, a bundle on each save.
    case support::SourceKind::FinalDraft: s.frequency = ValidationFrequency::Manual; break;
    case support::SourceKind::Scrivener:
    case support::SourceKind::None: s.frequency = ValidationFrequency::OnSave; break;
  }
  return s;
}

StoreResult<void> SourceSettings::validate() const {
  const Error refused = Error::refusal("source settings exceed limits");
  // An empty title passes, unlike an empty id below; lengths are counted in characters, not bytes.
  if (title && support::text::char_count(*title) > 200) return refused;
  if (excluded_unit_ids.size() > 500) return refused;
  for (const auto& id : excluded_unit_ids) {
    if (id.empty() || support::text::char_count(id) > 256) return refused;
  }
  return {};
}

StoreResult<void> check_project_id(std::string_view project_id) {
  if (project_id.empty() || support::text::char_count(project_id) > kMaxProjectIdChars) {
    return Error::refusal(std::string(kProjectIdExceedsLimits));
  }
  return {};
}

StoreResult<void> check_project_id(const std::optional<std::string>& project_id) {
  if (!project_id) return {};
  // The explicit view selects the other overload: a std::string converts to both parameter types,
  // so the call would be ambiguous. An id that is present but empty is refused there.
  return check_project_id(std::string_view(*project_id));
}

// The ordered object keeps insertion order, so these lines fix the key order of the stored text.
// Swapping two would make equal settings differ when their texts are compared.
ordered_json SourceSettings::to_json() const {
  ordered_json j = ordered_json::object();
  j["frequency"] = frequency_name(frequency);
  j["paused"] = paused;
  j["includeNonCompile"] = include_non_compile;
  j["includeResearch"] = include_research;
  j["title"] = title ? ordered_json(*title) : ordered_json(nullptr);
  j["excludedUnitIds"] = excluded_unit_ids;
  return j;
}

std::string SourceSettings::to_json_text() const { return support::json_strict::compact(to_json()); }

Result<SourceSettings> SourceSettings::from_json(const ordered_json& value) {
  SourceSettings out;
  auto read = support::json_strict::read_record(
      value, kStruct, kKeys, [](std::size_t i) { return kKeys[i] != "title"; },
      [&](std::size_t i, const ordered_json& field) { return read_field(i, field, out); });
  // Fields read before the failure may already be in the record; returning the error drops them
  // with it.
  if (!read) return Err{read.error()};
  return out;
}

Result<SourceSettings> SourceSettings::from_json(const nlohmann::json& value) { return from_json(ordered_json(value)); }

Result<SourceSettings> SourceSettings::from_json_text(std::string_view text) {
  auto parsed = support::json_strict::parse(text);
  if (!parsed) return Err{parsed.error()};
  return from_json(*parsed);
}

SourceSettings SourceSettings::from_stored(const std::optional<std::string>& settings_json, std::string_view platform) {
  if (!settings_json) return for_platform(platform);
  auto read = from_json_text(*settings_json);
  // The fallback is all or nothing: a stored title of 201 characters also discards the paused flag
  // and the excluded ids beside it. validate runs only once the text has been read.
  if (!read || !read->validate()) return for_platform(platform);
  return std::move(read).value();
}

}  // namespace db
