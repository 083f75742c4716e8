#pragma once

// The source registry as the web interface reads and edits it: the sources of
// the current account with their settings and pause flags, the settings and
// project binding of one source, removal of a source with everything stored
// for it, and the one-time import of the list earlier page versions kept in
// browser storage. All run on the dispatcher's thread under the database
// mutex; the two that change a source also hold the transition lock first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "store/db.hpp"
#include "store/source_settings.hpp"
#include "support/result.hpp"

namespace syncing::sources {

// One listed source; JSON keys id, platform, path, projectId, status,
// settings, globallyPaused in that order.
struct WatchedSource {
  std::string id;
  std::string platform;
  std::string path;
  std::optional<std::string> project_id;
  std::string status;
  db::SourceSettings settings;
  bool globally_paused = false;
  bool operator==(const WatchedSource&) const = default;
};
nlohmann::ordered_json to_json(const WatchedSource& source);

// One entry of the legacy import.
struct LegacySourceEntry {
  std::string path;
  std::optional<std::string> project_id;
  std::optional<db::SourceSettings> settings;
  bool operator==(const LegacySourceEntry&) const = default;
};
// An object with `path` (required), `projectId` and `settings` (each optional,
// null counting as absent) and no other key, or the array [path, projectId,
// settings]. Errors name the problem as the argument reader reports it.
Result<LegacySourceEntry> read_legacy_entry(const nlohmann::ordered_json& value);
Result<std::vector<LegacySourceEntry>> read_legacy_entries(const nlohmann::ordered_json& value);

// "global_pause:{source id}", behind the current scope's prefix.
std::string global_pause_key(const db::Db& db, std::string_view source_id);

// What removing a source does outside the store, to the watcher owned by
// source watching. The application wires these in; the registry commands
// reach them as managed state.
struct SourceRemovalHooks {
  // Stops and unregisters the path's watcher when `owner_epoch` owns it;
  // true when one was stopped. Called with the transition lock held.
  std::function<Result<bool>(host::AppHandle& app, const std::string& path, std::uint64_t owner_epoch)> stop_watcher;
  // Starts the path's watcher again under `owner_epoch`. Called with no lock
  // held; it takes the locks it needs itself.
  std::function<Result<void>(host::AppHandle& app, const std::string& path, std::uint64_t owner_epoch)> start_watcher;
};

inline constexpr std::string_view kNoLongerLinked = "source is no longer linked";
inline constexpr std::string_view kWatcherNotRestored = "; watcher could not be restored, retry or restart Quillory";

Result<std::vector<WatchedSource>> list_watched_sources(state::CoreState& state);
// The source id.
Result<std::string> update_source_settings(state::CoreState& state, const std::string& path,
                                           const std::optional<std::string>& project_id,
                                           const db::SourceSettings& settings, std::optional<bool> globally_paused,
                                           std::uint64_t transition_epoch);
// True when a source row was removed. The path's parse generation is bumped
// first, so a sync of it still parsing writes nothing. When the store step
// fails after a watcher was stopped, the watcher is started again before the
// error returns.
Result<bool> remove_source(host::AppHandle& app, state::CoreState& state, const SourceRemovalHooks& hooks,
                           const std::string& path, std::uint64_t owner_epoch);
// Number of source rows written. Every entry is checked before anything is
// written; running it again with the same entries writes nothing new.
Result<std::uint64_t> import_legacy_sources(state::CoreState& state, const std::vector<LegacySourceEntry>& entries);

using CoreStatePtr = std::shared_ptr<state::CoreState>;

host::Reply list_watched_sources_command(const host::Call& call, const CoreStatePtr& state);
host::Reply update_source_settings_command(const host::Call& call, const std::string& path,
                                           const std::optional<std::string>& project_id,
                                           const db::SourceSettings& settings, std::optional<bool> globally_paused,
                                           std::uint64_t transition_epoch, const CoreStatePtr& state);
host::Reply remove_source_command(const host::Call& call, const std::string& path, std::uint64_t owner_epoch,
                                  const CoreStatePtr& state, const std::shared_ptr<SourceRemovalHooks>& hooks);
host::Reply import_legacy_sources_command(const host::Call& call, const std::vector<LegacySourceEntry>& entries,
                                          const CoreStatePtr& state);

}  // namespace syncing::sources
