// The source registry: sources, their identity decisions and the settings
// that belong to them.
#include <nlohmann/json.hpp>

#include "diagnostics/logging.hpp"
#include "store/db_mappings.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/db_units.hpp"
#include "store/source_identity.hpp"
#include "support/text.hpp"

namespace db {

namespace {

// Maintains the sources table: listing, registering, looking up by path or fingerprint, relinking
// after a move, and removal. Lookups by path alone or by fingerprint are limited to the
// connection's account scope, while the two status changes go by source id. A source flagged as
// needing a relink returns to active through recovery at the same path or through a relink to a
// new one, and both weigh the stored fingerprint first. Relinking can also change the source's id,
// and removal clears settings as well, so each of these writes inside a transaction.
const std::string& db_target() {
  static const std::string target = diagnostics::logging::target("db");
  return target;
}

}  // namespace

// The scope is compared with IS rather than =, because in SQL = never matches null; with no
// account set, IS still finds the rows whose account_id is null. The id breaks ties between equal
// created_at values, which keeps the order stable.
StoreResult<std::vector<Source>> Sources::list_sources() {
  auto stmt = db_->statement(
      "SELECT id, platform, canonical_path, display_name, fingerprint,\n"
      "                    quillory_project_id, status\n"
      "             FROM sources\n"
      "             WHERE account_id IS ?1\n"
      "             ORDER BY created_at, id");
  if (!stmt) return stmt.error();
  stmt->bind(1, db_->account_scope_);
  std::vector<Source> out;
  auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
    auto id = row.text(0);
    auto platform = row.text(1);
    auto path = row.text(2);
    auto display = row.optional_text(3);
    auto fingerprint = row.optional_text(4);
    auto project = row.optional_text(5);
    auto status = row.text(6);
    if (!id) return id.error();
    if (!platform) return platform.error();
    if (!path) return path.error();
    if (!display) return display.error();
    if (!fingerprint) return fingerprint.error();
    if (!project) return project.error();
    if (!status) return status.error();
    out.push_back(Source{std::move(*id), std::move(*platform), std::move(*path), std::move(*display),
                         std::move(*fingerprint), std::move(*project), std::move(*status)});
    return {};
  });
  if (!done) return done.error();
  return out;
}

// Inserts a source or refreshes the row with the same id. A null fingerprint or project id keeps
// what is stored: with "abc" in the row, an incoming null leaves "abc" and an incoming "def"
// replaces it. The display name has no such guard, so null clears it. On conflict account_id and
// settings_json are not touched.
StoreResult<void> Sources::upsert_source(const Source& source) {
  auto stmt = db_->statement(
      "INSERT INTO sources (id, platform, canonical_path, display_name, fingerprint, quillory_project_id, status, "
      "account_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, unixepoch()) "
      "ON CONFLICT(id) DO UPDATE SET platform = excluded.platform, canonical_path = excluded.canonical_path, "
      "display_name = excluded.display_name, fingerprint = COALESCE(excluded.fingerprint, fingerprint), "
      "quillory_project_id = COALESCE(excluded.quillory_project_id, quillory_project_id), "
      "status = excluded.status, updated_at = unixepoch()");
  if (!stmt) return stmt.error();
  stmt->bind(1, source.id)
      .bind(2, source.platform)
      .bind(3, source.canonical_path)
      .bind(4, source.display_name)
      .bind(5, source.fingerprint)
      .bind(6, source.quillory_project_id)
      .bind(7, source.status)
      .bind(8, db_->account_scope_);
  return stmt->run();
}

// When several rows share the path, the most recently updated one wins, and the smaller id settles
// a tie.
StoreResult<std::optional<std::string>> Sources::source_id_for_canonical_path(std::string_view canonical_path) {
  auto stmt = db_->statement(
      "SELECT id FROM sources WHERE canonical_path = ?1 AND account_id IS ?2\n"
      "                 ORDER BY updated_at DESC, id LIMIT 1");
  if (!stmt) return stmt.error();
  stmt->bind(1, canonical_path).bind(2, db_->account_scope_);
  return stmt->first_text();
}

// Turns a path into the id that update_source_settings and remove_source work with. An empty
// optional means no row in this scope, which is not an error.
StoreResult<std::optional<std::string>> Sources::first_source_id_at(std::string_view canonical_path) {
  auto stmt = db_->statement("SELECT id FROM sources WHERE canonical_path=?1 AND account_id IS ?2");
  if (!stmt) return stmt.error();
  stmt->bind(1, canonical_path).bind(2, db_->account_scope_);
  return stmt->first_text();
}

StoreResult<std::vector<FingerprintCandidate>> Sources::sources_for_fingerprint(std::string_view platform,
                                                                                std::string_view fingerprint) {
  std::vector<FingerprintCandidate> out;
  // The lossy copy serves only the blank test; the query below binds the fingerprint exactly as
  // passed.
  const std::string readable = support::text::utf8_lossy(fingerprint);
  // A blank fingerprint identifies nothing, so it returns no candidates instead of matching rows
  // that store the same blank value.
  if (support::text::trim_unicode_whitespace(readable).empty()) return out;
  auto stmt = db_->statement(
      "SELECT id, canonical_path FROM sources WHERE platform = ?1 AND fingerprint = ?2\n"
      "               AND account_id IS ?3 ORDER BY updated_at DESC, id");
  if (!stmt) return stmt.error();
  stmt->bind(1, platform).bind(2, fingerprint).bind(3, db_->account_scope_);
  auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
    auto id = row.text(0);
    if (!id) return id.error();
    auto path = row.text(1);
    if (!path) return path.error();
    out.emplace_back(std::move(*id), std::move(*path));
    return {};
  });
  if (!done) return done.error();
  return out;
}

StoreResult<std::optional<StoredSourceSettings>> Sources::source_settings(std::string_view canonical_path) {
  auto stmt = db_->statement(
      "SELECT quillory_project_id, settings_json, platform FROM sources\n"
      "                 WHERE canonical_path=?1 AND account_id IS ?2");
  if (!stmt) return stmt.error();
  stmt->bind(1, canonical_path).bind(2, db_->account_scope_);
  auto row = stmt->step();
  if (!row) return row.error();
  // No row is a successful empty result, so callers can tell an unknown path from a failed read.
  if (!*row) return std::optional<StoredSourceSettings>();
  auto project = stmt->optional_text(0);
  if (!project) return project.error();
  auto platform = stmt->text(2);
  if (!platform) return platform.error();
  // A stored value that is not even text falls back like unreadable JSON.
  auto stored = stmt->optional_text(1);
  const std::optional<std::string> json = stored ? std::move(*stored) : std::nullopt;
  // Braced initialisers are evaluated left to right, so from_stored reads the platform before the
  // last element moves it away. Reordering the fields of this struct would need a fresh look at
  // that.
  StoredSourceSettings out{std::move(*project), SourceSettings::from_stored(json, *platform), std::move(*platform)};
  return std::optional<StoredSourceSettings>(std::move(out));
}

StoreResult<bool> Sources::update_source_settings(std::string_view canonical_path,
                                                  const std::optional<std::string>& project_id,
                                                  const SourceSettings& settings) {
  // Both checks run before anything is written, since the rebind further down already changes
  // stored state.
  if (auto valid = settings.validate(); !valid) return valid.error();
  if (auto valid = check_project_id(project_id); !valid) return valid.error();
  auto id = first_source_id_at(canonical_path);
  if (!id) return id.error();
  if (!*id) return false;
  // A null project id skips the rebind but is still bound in the update, so it clears the column,
  // unlike in upsert_source, where null keeps the old value.
  if (project_id) {
    if (auto rebound = db_->mappings().rebind_sync_state(**id, *project_id); !rebound) return rebound.error();
  }
  std::string json;
  // Serialising can throw, for instance on a string that is not valid UTF-8; the exception becomes
  // an error result so that it does not escape to the caller.
  try {
    json = settings.to_json_text();
  } catch (const nlohmann::json::exception&) {
    return Error::refusal("invalid source settings");
  }
  auto stmt = db_->statement(
      "UPDATE sources SET quillory_project_id=?1, settings_json=?2,\n"
      "                    updated_at=unixepoch()\n"
      "             WHERE id=?3 AND account_id IS ?4");
  if (!stmt) return stmt.error();
  stmt->bind(1, project_id).bind(2, json).bind(3, **id).bind(4, db_->account_scope_);
  if (auto r = stmt->run(); !r) return r.error();
  // False here means the row no longer matched when the update ran.
  return stmt->changes() > 0;
}

// Moves a source to a new path once the fingerprint has been weighed. False means refused or not
// found, and nothing is written in those cases; database failures come back as errors.
StoreResult<bool> Sources::relink_source(std::string_view source_id, std::string_view new_canonical_path,
                                         std::string_view new_fingerprint) {
  auto look = db_->statement("SELECT fingerprint, platform FROM sources WHERE id=?1 AND account_id IS ?2");
  if (!look) return look.error();
  look->bind(1, source_id).bind(2, db_->account_scope_);
  auto row = look->step();
  if (!row) return row.error();
  if (!*row) return false;
  auto stored = look->optional_text(0);
  if (!stored) return stored.error();
  auto platform = look->text(1);
  if (!platform) return platform.error();
  // Ends the read before the write transaction opens. The fingerprint and platform are taken out
  // first because the row is gone after this.
  look->reset();

  const bool path_derived = source_identity::is_path_derived(source_id);
  // A stored fingerprint must match exactly: "aa" against "bb" is refused. With none stored, only
  // a path-derived id may continue, and it takes on the new fingerprint in the update below; for
  // other ids there is nothing to compare with.
  if (*stored) {
    if (**stored != new_fingerprint) return false;
  } else if (!path_derived) {
    diagnostics::logging::warn(db_target(), "relink rejected for source " + std::string(source_id) +
                                                ": no stored fingerprint (source must be re-registered)");
    return false;
  }

  // The new path and the new id commit together: a failed migration must not
  // leave the source moved but still under its path-derived id.
  return db_->transaction_with("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;", [&]() -> StoreResult<bool> {
    // Foreign keys are deferred to the commit, so rows that refer to the source may briefly
    // disagree with its id while the migration rewrites it. The update still uses the old id and
    // so has to come before the migration.
    auto update = db_->statement(
        "UPDATE sources\n"
        "             SET canonical_path=?2, fingerprint=?3, status='active', "
        "updated_at=unixepoch()\n"
        "             WHERE id=?1 AND account_id IS ?4");
    if (!update) return update.error();
    update->bind(1, source_id).bind(2, new_canonical_path).bind(3, new_fingerprint).bind(4, db_->account_scope_);
    if (auto r = update->run(); !r) return r.error();
    if (path_derived) {
      // The replacement id is built from platform and fingerprint, then qualified with the
      // account, so the path no longer plays a part in it.
      const std::string new_id = source_identity::account_qualified_source_id(
          db_->account_scope_, source_identity::source_id(*platform, new_fingerprint));
      // A taken new id leaves the source under its old id with the new path.
      auto allowed = db_->units().migration_allowed(source_id, new_id);
      if (!allowed) return allowed.error();
      if (*allowed) {
        if (auto r = db_->units().migrate_source_id_inner(source_id, new_id); !r) return r.error();
      }
    }
    return true;
  });
}

// Returns a source to active at its unchanged path. A row that is missing, at another path or not
// waiting for a relink gives false, as does a fingerprint that fails to confirm the identity.
StoreResult<bool> Sources::mark_source_recovered(std::string_view source_id, std::string_view canonical_path,
                                                 const std::optional<std::string>& candidate_fingerprint) {
  auto look = db_->statement(
      "SELECT fingerprint FROM sources\n"
      "                 WHERE id=?1 AND canonical_path=?2 AND status='needs_relink'");
  if (!look) return look.error();
  look->bind(1, source_id).bind(2, canonical_path);
  auto row = look->step();
  if (!row) return row.error();
  if (!*row) return false;
  auto stored = look->optional_text(0);
  if (!stored) return stored.error();
  look->reset();
  if (!source_identity::recovered_identity_confirmed(*stored, candidate_fingerprint)) {
    diagnostics::logging::warn(db_target(),
                               "event=source.recovery_identity_mismatch source_id=" + std::string(source_id));
    return false;
  }
  // Repeats the path and status conditions of the read, so if the row changed in between, nothing
  // is updated and the result is false.
  auto update = db_->statement(
      "UPDATE sources SET status='active', updated_at=unixepoch()\n"
      "             WHERE id=?1 AND canonical_path=?2 AND status='needs_relink'");
  if (!update) return update.error();
  update->bind(1, source_id).bind(2, canonical_path);
  if (auto r = update->run(); !r) return r.error();
  return update->changes() > 0;
}

// An id without a row still succeeds, because the number of changed rows is not checked.
StoreResult<void> Sources::mark_source_needs_relink(std::string_view source_id) {
  auto stmt = db_->statement("UPDATE sources SET status='needs_relink', updated_at=unixepoch() WHERE id=?1");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id);
  return stmt->run();
}

StoreResult<bool> Sources::remove_source(std::string_view canonical_path) {
  return db_->transaction([&]() -> StoreResult<bool> {
    // The id has to be read before the delete, as the per-source setting keys below are built from
    // it and the row cannot supply it afterwards.
    auto id = first_source_id_at(canonical_path);
    if (!id) return id.error();
    auto del = db_->statement("DELETE FROM sources WHERE canonical_path=?1 AND account_id IS ?2");
    if (!del) return del.error();
    del->bind(1, canonical_path).bind(2, db_->account_scope_);
    if (auto r = del->run(); !r) return r.error();
    const bool deleted = del->changes() > 0;
    // This key is built from the path, not the id, so it is deleted even when no source row was
    // found.
    if (auto r = db_->settings().delete_setting(
            db_->scoped_setting_key("offline_queue:" + std::string(canonical_path)));
        !r) {
      return r.error();
    }
    // These keys contain the source id, so they can be cleared only if a row was found. A failed
    // delete returns an error from the transaction body.
    if (*id) {
      for (auto prefix : kPerSourceSettingPrefixes) {
        if (auto r = db_->settings().delete_setting(db_->scoped_source_setting_key(prefix, **id)); !r) return r.error();
      }
    }
    return deleted;
  });
}

StoreResult<std::optional<std::string>> Sources::identity_decision(std::string_view canonical_path,
                                                                   std::string_view fingerprint) {
  auto stmt = db_->statement(
      "SELECT choice FROM source_identity_decisions\n"
      "                 WHERE account_id = ?1 AND canonical_path = ?2 AND fingerprint = ?3");
  if (!stmt) return stmt.error();
  // An unset scope is bound as text instead of null, since the = in this query would never match
  // null. set_identity_decision binds it the same way, and the two must stay in step or stored
  // choices would not be found.
  stmt->bind(1, db_->account_scope_.value_or("")).bind(2, canonical_path).bind(3, fingerprint);
  return stmt->first_text();
}

// Keeps one row per account, path and fingerprint: deciding again replaces the choice and renews
// decided_at. A different fingerprint at the same path is a separate decision.
StoreResult<void> Sources::set_identity_decision(std::string_view canonical_path, std::string_view fingerprint,
                                                 std::string_view choice) {
  auto stmt = db_->statement(
      "INSERT INTO source_identity_decisions (account_id, canonical_path, fingerprint, choice)\n"
      "             VALUES (?1, ?2, ?3, ?4)\n"
      "             ON CONFLICT(account_id, canonical_path, fingerprint)\n"
      "             DO UPDATE SET choice = excluded.choice, decided_at = unixepoch()");
  if (!stmt) return stmt.error();
  stmt->bind(1, db_->account_scope_.value_or("")).bind(2, canonical_path).bind(3, fingerprint).bind(4, choice);
  return stmt->run();
}

}  // namespace db
