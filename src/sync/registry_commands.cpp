/*
 * Lists, edits, removes and imports the registered sources, joining each source row with its
 * settings and its pause flag, which is a separate settings key. The command functions at the end
 * only turn results into replies; the work is in the functions before them, which reach the
 * database through the store helpers. Edits and removals are tied to a transition epoch, while
 * listing and import take the store alone. Import input passes through the strict readers first,
 * then is checked as a whole and written in one transaction.
 */
#include "sync/registry_commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "diagnostics/logging.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/source_identity.hpp"
#include "support/json_strict.hpp"
#include "support/text.hpp"
#include "sync/identity.hpp"
#include "sync/store_access.hpp"
#include "sync/unit_derivation.hpp"

namespace syncing::sources {

using host::json;
using syncing::json_or_error;
using syncing::kStoreTexts;

namespace {

constexpr std::string_view kEntryStruct = "struct LegacySourceEntry";
// The order matters: read_entry_field receives a position in this array, and position 0 is the one
// required key.
constexpr std::array<std::string_view, 3> kEntryKeys = {"path", "projectId", "settings"};

const std::string& sources_target() {
  static const std::string target = diagnostics::logging::target("commands::sources");
  return target;
}

// Stores one field, chosen by its position in kEntryKeys. The path is handled before the null
// test, so a null path is a type error, while a null projectId or settings leaves the member
// empty.
Result<void> read_entry_field(std::size_t index, const json& field, LegacySourceEntry& out) {
  if (index == 0) {
    if (!field.is_string()) return Err{support::json_strict::invalid_type(field, "a string")};
    out.path = field.get<std::string>();
    return {};
  }
  if (field.is_null()) return {};
  if (index == 1) {
    if (!field.is_string()) return Err{support::json_strict::invalid_type(field, "a string")};
    out.project_id = field.get<std::string>();
    return {};
  }
  auto settings = db::SourceSettings::from_json(field);
  if (!settings) return Err{settings.error()};
  out.settings = std::move(settings).value();
  return {};
}

// The store's refusal of an entry, checked before anything is written.
db::StoreResult<void> check_entry(const LegacySourceEntry& entry) {
  if (auto valid = db::check_project_id(entry.project_id); !valid) return valid;
  if (entry.settings) return entry.settings->validate();
  return {};
}

// Absent, empty and whitespace-only text all count as blank, so a project id of "  " never binds a
// source during import.
bool is_blank(const std::optional<std::string>& text) {
  return !text || support::text::trim_unicode_whitespace(*text).empty();
}

// Gives an imported source its title: "/books/Novel.docx" becomes "Novel". A path ending in a
// separator has no file name and so yields none.
std::optional<std::string> file_stem(const std::string& path) {
  std::string stem = std::filesystem::path(path).stem().string();
  if (stem.empty()) return std::nullopt;
  return stem;
}

}  // namespace

// A source without a project still carries the projectId key, with null as its value.
nlohmann::ordered_json to_json(const WatchedSource& source) {
  json j;
  j["id"] = source.id;
  j["platform"] = source.platform;
  j["path"] = source.path;
  j["projectId"] = source.project_id ? json(*source.project_id) : json();
  j["status"] = source.status;
  j["settings"] = source.settings.to_json();
  j["globallyPaused"] = source.globally_paused;
  return j;
}

Result<LegacySourceEntry> read_legacy_entry(const json& value) {
  LegacySourceEntry out;
  auto read = support::json_strict::read_record(
      value, kEntryStruct, kEntryKeys, [](std::size_t i) { return i == 0; },
      [&](std::size_t i, const json& field) { return read_entry_field(i, field, out); });
  if (!read) return Err{read.error()};
  return out;
}

// The first bad entry fails the whole list, so a caller never gets a partial one. An empty array
// is valid and gives an empty list.
Result<std::vector<LegacySourceEntry>> read_legacy_entries(const json& value) {
  if (!value.is_array()) return Err{support::json_strict::invalid_type(value, "a sequence")};
  std::vector<LegacySourceEntry> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto entry = read_legacy_entry(item);
    if (!entry) return Err{entry.error()};
    out.push_back(std::move(entry).value());
  }
  return out;
}

// Listing and updating both build the key here; they must agree, or a stored pause would not be
// seen.
std::string global_pause_key(const db::Db& db, std::string_view source_id) {
  return db.scoped_source_setting_key("global_pause", source_id);
}

// Any failed read fails the whole listing instead of leaving a source out or showing it with
// guessed settings.
Result<std::vector<WatchedSource>> list_watched_sources(state::CoreState& state) {
  return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<std::vector<WatchedSource>> {
    auto listed = db.sources().list_sources();
    if (!listed) return db::store_error(listed.error());
    std::vector<WatchedSource> out;
    out.reserve(listed->size());
    for (auto& source : *listed) {
      auto stored = db.sources().source_settings(source.canonical_path);
      if (!stored) return db::store_error(stored.error());
      auto paused = db.settings().get_setting(global_pause_key(db, source.id));
      if (!paused) return db::store_error(paused.error());
      // A source with no stored settings is shown with its platform's defaults; nothing is written
      // back. This has to come before the moves below, which empty the platform string.
      db::SourceSettings settings = *stored ? std::move((*stored)->settings)
                                            : db::SourceSettings::for_platform(source.platform);
      // The key's presence alone means paused; its value is not looked at.
      out.push_back(WatchedSource{std::move(source.id), std::move(source.platform), std::move(source.canonical_path),
                                  std::move(source.quillory_project_id), std::move(source.status), std::move(settings),
                                  paused->has_value()});
    }
    return out;
  });
}

Result<std::string> update_source_settings(state::CoreState& state, const std::string& path,
                                           const std::optional<std::string>& project_id,
                                           const db::SourceSettings& settings, std::optional<bool> globally_paused,
                                           std::uint64_t transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<std::string> {
    // "No longer linked" travels through the transaction as a refusal so that it rolls back.
    const auto not_linked = [] { return db::Error::refusal(std::string(kNoLongerLinked)); };
    // The settings, the project binding and the pause flag change together: an error from any step
    // undoes the earlier ones.
    auto id = db.transaction([&]() -> db::StoreResult<std::string> {
      auto updated = db.sources().update_source_settings(path, project_id, settings);
      if (!updated) return updated.error();
      if (!*updated) return not_linked();
      // The update reports only whether a row matched, so the id, needed for the pause key and the
      // answer, is looked up by path within the same transaction.
      auto listed = db.sources().list_sources();
      if (!listed) return listed.error();
      const auto it = std::find_if(listed->begin(), listed->end(),
                                   [&](const db::Source& s) { return s.canonical_path == path; });
      if (it == listed->end()) return not_linked();
      // No value leaves the flag as it is, true stores "1", and false deletes the key, since
      // listing goes by presence.
      if (globally_paused) {
        const std::string key = global_pause_key(db, it->id);
        auto written = *globally_paused ? db.settings().set_setting(key, "1") : db.settings().delete_setting(key);
        if (!written) return written.error();
      }
      return it->id;
    });
    if (!id) {
      // This refusal is unwrapped into its plain text so the caller can recognise it; other errors
      // go through the store's own mapping.
      if (id.error().is_refusal(kNoLongerLinked)) return Err{std::string(kNoLongerLinked)};
      return db::store_error(id.error());
    }
    return std::move(id).value();
  });
}

Result<bool> remove_source(host::AppHandle& app, state::CoreState& state, const SourceRemovalHooks& hooks,
                           const std::string& path, std::uint64_t owner_epoch) {
  // Declared outside the lambda because it must outlive the transition lock: it records whether a
  // watcher has to be started again if the store step fails.
  bool stopped = false;
  // The lambda bounds the transition lock, which is released when it returns and before any
  // restart. Inside, the order is lock, generation bump, watcher stop, row removal.
  Result<bool> removed = [&]() -> Result<bool> {
    auto transition = state.lock_account_transition(owner_epoch);
    if (!transition.ok()) return Err{transition.error()};
    // A sync of the path that is still parsing discards its result.
    state.parse_generations.bump(path);
    if (hooks.stop_watcher) {
      auto stop = hooks.stop_watcher(app, path, transition->epoch());
      // Nothing is removed while a watcher could not be stopped.
      if (!stop) return Err{stop.error()};
      stopped = *stop;
    }
    return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<bool> {
      auto r = db.sources().remove_source(path);
      if (!r) return db::store_error(r.error());
      return *r;
    });
  }();
  // This tests for success, not for the value: a removal that found no row is still a success and
  // does not restart the watcher.
  if (removed || !stopped) return removed;
  // Outside both locks: the watcher's start takes them itself.
  if (hooks.start_watcher && hooks.start_watcher(app, path, owner_epoch)) return removed;
  return Err{removed.error() + std::string(kWatcherNotRestored)};
}

Result<std::uint64_t> import_legacy_sources(state::CoreState& state, const std::vector<LegacySourceEntry>& entries) {
  return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<std::uint64_t> {
    // This pass covers the full list before the transaction opens, so a bad last entry stops the
    // first from being written. Entries with an empty path are skipped here and below, and so are
    // never checked.
    for (const auto& entry : entries) {
      if (entry.path.empty()) continue;
      if (auto valid = check_entry(entry); !valid) return db::store_error(valid.error());
    }
    auto written = db.transaction([&]() -> db::StoreResult<std::uint64_t> {
      // Read once: an entry repeated within one import counts as new both times.
      auto listed = db.sources().list_sources();
      if (!listed) return listed.error();
      std::uint64_t writes = 0;
      for (const auto& entry : entries) {
        if (entry.path.empty()) continue;
        const auto found = std::find_if(listed->begin(), listed->end(),
                                        [&](const db::Source& s) { return s.canonical_path == entry.path; });
        std::optional<std::string> stored_project;
        // An unknown path becomes an active source. Its id is derived from platform, path and
        // account scope, with no fingerprint passed, so the file is not read here.
        if (found == listed->end()) {
          const std::string platform(platform_for_path(entry.path));
          db::Source fresh{
              db::source_identity::source_id_for_account(platform, std::nullopt, entry.path, db.account_scope()),
              platform,
              entry.path,
              file_stem(entry.path),
              std::nullopt,
              entry.project_id,
              "active"};
          if (auto r = db.sources().upsert_source(fresh); !r) return r.error();
          ++writes;
          stored_project = entry.project_id;
        } else if (!found->quillory_project_id && !is_blank(entry.project_id)) {
          db::Source bound = *found;
          bound.quillory_project_id = entry.project_id;
          if (auto r = db.sources().upsert_source(bound); !r) return r.error();
          ++writes;
          stored_project = entry.project_id;
        } else {
          // The settings update below also takes a project, so the existing one is handed back to
          // it. With "p1" stored and "p2" in the entry, "p1" is passed on and no source row is
          // counted.
          stored_project = found->quillory_project_id ? found->quillory_project_id : entry.project_id;
        }
        // Settings are applied after the upsert, so a source new to this import already has its
        // row. They overwrite those of a known source too, and do not add to the count.
        if (entry.settings) {
          if (auto r = db.sources().update_source_settings(entry.path, stored_project, *entry.settings); !r)
            return r.error();
        }
      }
      if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, sources_target())) {
        diagnostics::logging::info(sources_target(),
                                   "event=sources.legacy_import written_count=" + std::to_string(writes) +
                                       " entry_count=" + std::to_string(entries.size()));
      }
      return writes;
    });
    if (!written) return db::store_error(written.error());
    return *written;
  });
}

host::Reply list_watched_sources_command(const host::Call&, const CoreStatePtr& state) {
  auto listed = list_watched_sources(*state);
  if (!listed) return Err{listed.error()};
  json out = json::array();
  for (const auto& source : *listed) out.push_back(to_json(source));
  return out;
}

host::Reply update_source_settings_command(const host::Call&, const std::string& path,
                                           const std::optional<std::string>& project_id,
                                           const db::SourceSettings& settings, std::optional<bool> globally_paused,
                                           std::uint64_t transition_epoch, const CoreStatePtr& state) {
  return json_or_error(update_source_settings(*state, path, project_id, settings, globally_paused, transition_epoch));
}

// The application handle comes from the call because the watcher hooks need it. The hooks object
// itself must exist, though either function in it may be empty.
host::Reply remove_source_command(const host::Call& call, const std::string& path, std::uint64_t owner_epoch,
                                  const CoreStatePtr& state, const std::shared_ptr<SourceRemovalHooks>& hooks) {
  return json_or_error(remove_source(call.app, *state, *hooks, path, owner_epoch));
}

host::Reply import_legacy_sources_command(const host::Call&, const std::vector<LegacySourceEntry>& entries,
                                          const CoreStatePtr& state) {
  return json_or_error(import_legacy_sources(*state, entries));
}

}  // namespace syncing::sources
