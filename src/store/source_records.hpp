#pragma once

// Rows of the source registry as the store hands them out and takes them in
// (`Sources`, db_sources.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/source_settings.hpp"

namespace db {

// One registered source, as the registry hands it out and takes it in.
struct Source {
  std::string id;
  std::string platform;
  std::string canonical_path;
  std::optional<std::string> display_name;
  std::optional<std::string> fingerprint;
  std::optional<std::string> quillory_project_id;
  std::string status;
  bool operator==(const Source&) const = default;
};

// (source id, canonical path) of a source carrying a given fingerprint.
using FingerprintCandidate = std::pair<std::string, std::string>;

// What a source's settings read back as; the platform is the one its
// defaults were chosen by.
struct StoredSourceSettings {
  std::optional<std::string> quillory_project_id;
  SourceSettings settings;
  std::string platform;
  bool operator==(const StoredSourceSettings&) const = default;
};

// The per-source settings that belong to a source and move or go with it.
inline constexpr std::string_view kPerSourceSettingPrefixes[] = {"source_scope_accepted", "source_scope_pending",
                                                                 "sync_bound_project", "global_pause"};

}  // namespace db
