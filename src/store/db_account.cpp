// The account scope: making an account current (adoption of rows written
// before any sign-in, rekey of a legacy account id), restoring, invalidating
// and purging it, and the staged and accepted sync scope of each source.
#include "store/db_account.hpp"
#include "store/db_settings.hpp"
#include "store/source_identity.hpp"
#include "store/source_records.hpp"
#include "support/hash.hpp"

namespace db {

namespace {

// Always walked in this order: children before the sources they hang on.
constexpr const char* kScopedTables[] = {"validation_cache", "sync_operations",           "unit_project_bindings",
                                         "source_units",     "source_identity_decisions", "sources"};

// Runs one statement that returns no rows. p1 goes to ?1, and ?2 is bound just when p2 is given,
// since SQLite reads an unbound parameter as NULL. The change count is written after a successful
// run, so on an error the caller's variable keeps its old value.
StoreResult<void> run(sqlite3* conn, const std::string& sql, std::string_view p1,
                      std::optional<std::string_view> p2 = std::nullopt, std::int64_t* changes = nullptr) {
  auto stmt = Stmt::prepare(conn, sql);
  if (!stmt) return stmt.error();
  stmt->bind(1, p1);
  if (p2) stmt->bind(2, *p2);
  if (auto r = stmt->run(); !r) return r;
  if (changes) *changes = stmt->changes();
  return {};
}

using source_identity::account_key_prefix;

}  // namespace

// Adoption, rekey and the remembered scope share one transaction, so a failed step leaves the
// account as it was. Adoption comes first: the sources it brings into the new scope can then serve
// as twins when the legacy account's sources are matched. The value returned is the hashed scope,
// not the account id.
StoreResult<std::string> Accounts::set_account_scope_migrating(std::string_view account_id,
                                                               const std::optional<std::string>& legacy_account_id,
                                                               bool adopt_legacy) {
  const std::string scope = support::hash::fnv1a_hex(account_id);
  auto done = db_->transaction([&]() -> StoreResult<std::string> {
    if (auto r = adopt_legacy_rows(scope, adopt_legacy); !r) return r.error();
    // Equal ids hash to the same scope, and a rekey onto itself would find a source as its own
    // twin and delete it after the merge, so that case is skipped.
    if (legacy_account_id && *legacy_account_id != account_id) {
      if (auto r = rekey_authenticated_account(support::hash::fnv1a_hex(*legacy_account_id), scope); !r)
        return r.error();
    }
    if (auto r = db_->settings().set_setting(kLastAccountScopeKey, scope); !r) return r.error();
    return scope;
  });
  // The connection switches scope after the commit; a rolled back migration leaves it on the scope
  // it had.
  if (done) db_->account_scope_ = scope;
  return done;
}

// Works once per pending marker. Without the marker nothing happens; with it, the marker is
// deleted first, even when adoption is declined, so a later call does not offer the same rows
// again. A rollback of the surrounding transaction brings the marker back.
StoreResult<void> Accounts::adopt_legacy_rows(const std::string& scope, bool adopt_legacy) {
  auto pending = db_->settings().get_setting("legacy_adoption_pending");
  if (!pending) return pending.error();
  if (!*pending) return {};
  if (auto r = db_->settings().delete_setting("legacy_adoption_pending"); !r) return r;
  if (!adopt_legacy) return {};

  // The per-source keys of the adopted sources go with them; left unscoped,
  // a paused source would resume and a bound project would be forgotten.
  auto unscoped = source_ids_matching("account_id IS NULL", {});
  if (!unscoped) return unscoped.error();

  // The ids in `unscoped` had to be read before this loop: once the sources carry an account, the
  // NULL condition no longer finds them and their setting keys could not be moved.
  for (const char* table : kScopedTables) {
    // Decisions made before any sign-in carry the empty account, not NULL.
    // Where the account already decided the same path and fingerprint its
    // own decision stays and the unscoped one is left behind.
    const std::string sql = std::string(table) == "source_identity_decisions"
                                ? "UPDATE OR IGNORE source_identity_decisions SET account_id = ?1 WHERE account_id = ''"
                                : "UPDATE " + std::string(table) + " SET account_id = ?1 WHERE account_id IS NULL";
    if (auto r = run(db_->conn_, sql, scope); !r) return r;
  }

  // Puts the account prefix in front of an existing key, so "offline_queue" becomes the prefix
  // followed by "offline_queue". OR REPLACE lets the moved row displace one already stored under
  // the new key, and a key that does not exist changes no rows and is no error.
  auto rename = Stmt::prepare(db_->conn_, "UPDATE OR REPLACE settings SET key = ?2 WHERE key = ?1");
  if (!rename) return rename.error();
  auto move_key = [&](const std::string& key) -> StoreResult<void> {
    // The statement is shared by many keys, and SQLite refuses new bindings on a statement that
    // was stepped and not reset.
    rename->reset();
    rename->bind(1, key).bind(2, account_key_prefix(scope) + key);
    return rename->run();
  };
  for (const auto& id : *unscoped) {
    for (auto prefix : kPerSourceSettingPrefixes) {
      if (auto r = move_key(std::string(prefix) + ":" + id); !r) return r;
    }
  }
  // The queue keys are found by prefix, not built from source ids, so keys with something after
  // "offline_queue" move too. The list is complete before the first rename.
  auto queues = db_->settings().setting_keys_with_prefix("offline_queue");
  if (!queues) return queues.error();
  for (const auto& key : *queues) {
    if (auto r = move_key(key); !r) return r;
  }
  return {};
}

// Moves a legacy scope's data to the new one inside the caller's transaction. Sources with exactly
// one twin are merged first, then clashing decisions are removed, then the remaining rows change
// account, and the remaining settings go last. The merge needs the two scopes still apart, because
// it tells old from new by account_id.
StoreResult<void> Accounts::rekey_authenticated_account(const std::string& legacy_scope, const std::string& scope) {
  struct Legacy {
    std::string id, platform, canonical_path;
    std::optional<std::string> fingerprint;
  };
  std::vector<Legacy> legacy;
  {
    // The sources are copied out and the statement closed before the merging starts, since the
    // merge updates and deletes rows of this same table.
    auto stmt = Stmt::prepare(
        db_->conn_, "SELECT id, platform, canonical_path, fingerprint FROM sources WHERE account_id = ?1 ORDER BY id");
    if (!stmt) return stmt.error();
    stmt->bind(1, legacy_scope);
    auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
      auto id = row.text(0);
      auto platform = row.text(1);
      auto path = row.text(2);
      auto fingerprint = row.optional_text(3);
      if (!id) return id.error();
      if (!platform) return platform.error();
      if (!path) return path.error();
      if (!fingerprint) return fingerprint.error();
      legacy.push_back({std::move(*id), std::move(*platform), std::move(*path), std::move(*fingerprint)});
      return {};
    });
    if (!done) return done;
  }

  for (const auto& source : legacy) {
    // A fingerprint identifies a source within its platform whatever its path, so a source whose
    // path changed still finds its twin. Without a fingerprint the path decides, and then just
    // among sources that have no fingerprint either.
    auto twins = source.fingerprint
                     ? source_ids_matching("account_id = ?1 AND platform = ?2 AND fingerprint = ?3",
                                           {scope, source.platform, *source.fingerprint})
                     : source_ids_matching(
                           "account_id = ?1 AND platform = ?2 AND canonical_path = ?3 AND fingerprint IS NULL",
                           {scope, source.platform, source.canonical_path});
    if (!twins) return twins.error();
    // With no twin there is nothing to merge, and with two or more the choice would be a guess.
    // Either way the source keeps its id and its rows, and the table updates below carry it over.
    if (twins->size() != 1) continue;
    if (auto r = coalesce_source_tree(legacy_scope, scope, source.id, twins->front()); !r) return r;
  }

  // Where both accounts decided the same path and fingerprint, the new account's decision stays.
  // The legacy one has to go before the update below, which would otherwise put two decisions for
  // one pair in the same account.
  if (auto r = run(
          db_->conn_,
          "DELETE FROM source_identity_decisions WHERE account_id = ?1 AND EXISTS (SELECT 1 FROM "
          "source_identity_decisions n WHERE n.account_id = ?2 AND n.canonical_path = "
          "source_identity_decisions.canonical_path AND n.fingerprint = source_identity_decisions.fingerprint)",
          legacy_scope, scope);
      !r) {
    return r;
  }
  // This also finishes the merged sources: coalesce_source_tree points their operations and cache
  // rows at the twin's source or unit but leaves the legacy account_id on them, and it is replaced
  // here.
  for (const char* table : kScopedTables) {
    if (auto r = run(db_->conn_, "UPDATE " + std::string(table) + " SET account_id = ?2 WHERE account_id = ?1",
                     legacy_scope, scope);
        !r) {
      return r;
    }
  }

  // Keys of merged sources were already moved by coalesce_source_tree. That order matters, because
  // this step swaps the account prefix and leaves a source id inside the key unchanged.
  const std::string old_prefix = account_key_prefix(legacy_scope);
  auto keys = db_->settings().setting_keys_with_prefix(old_prefix);
  if (!keys) return keys.error();
  for (const auto& key : *keys) {
    // Cuts the old prefix off and puts the new one in its place: with prefixes "A/" and "B/",
    // "A/x:7" would become "B/x:7".
    const std::string new_key = account_key_prefix(scope) + key.substr(old_prefix.size());
    auto existing = db_->settings().get_setting(new_key);
    if (!existing) return existing.error();
    // The new account's value wins; a moved value keeps its updated_at.
    auto r = *existing ? db_->settings().delete_setting(key)
                       : run(db_->conn_, "UPDATE settings SET key = ?2 WHERE key = ?1", key, new_key);
    if (!r) return r;
  }
  return {};
}

// Folds one legacy source into its twin. The twin's row and id survive, and its own values win
// over the legacy ones. Units, operations and bindings are moved or removed before the legacy
// source row is deleted, so none of them is left pointing at it.
StoreResult<void> Accounts::coalesce_source_tree(const std::string& legacy_scope, const std::string& scope,
                                                 const std::string& legacy_id, const std::string& twin_id) {
  {
    // COALESCE keeps what the twin has and takes the legacy value just for a NULL column. The
    // subqueries read the legacy row, so this has to run before that row is deleted. The account
    // condition confines the update to a twin in the new scope.
    auto fill = Stmt::prepare(
        db_->conn_,
        "UPDATE sources SET "
        "display_name = COALESCE(display_name, (SELECT display_name FROM sources WHERE id = ?1)), "
        "fingerprint = COALESCE(fingerprint, (SELECT fingerprint FROM sources WHERE id = ?1)), "
        "quillory_project_id = COALESCE(quillory_project_id, (SELECT quillory_project_id FROM sources WHERE id = ?1)), "
        "settings_json = COALESCE(settings_json, (SELECT settings_json FROM sources WHERE id = ?1)), "
        "last_seen_at = COALESCE(last_seen_at, (SELECT last_seen_at FROM sources WHERE id = ?1)) "
        "WHERE id = ?2 AND account_id = ?3");
    if (!fill) return fill.error();
    fill->bind(1, legacy_id).bind(2, twin_id).bind(3, scope);
    if (auto r = fill->run(); !r) return r;
  }

  // Listed up front, because the loop below moves and deletes rows of the table being read.
  std::vector<std::pair<std::string, std::string>> units;
  {
    auto stmt = Stmt::prepare(db_->conn_, "SELECT id, external_id FROM source_units WHERE source_id = ?1 ORDER BY id");
    if (!stmt) return stmt.error();
    stmt->bind(1, legacy_id);
    auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
      auto id = row.text(0);
      if (!id) return id.error();
      auto external = row.text(1);
      if (!external) return external.error();
      units.emplace_back(std::move(*id), std::move(*external));
      return {};
    });
    if (!done) return done;
  }
  for (const auto& [unit_id, external_id] : units) {
    // MIN makes this an aggregate that returns one row even without a match, so "no twin unit"
    // shows up as NULL and not as a missing row. Of several matches the lowest id is taken.
    auto look = Stmt::prepare(db_->conn_, "SELECT MIN(id) FROM source_units WHERE source_id = ?1 AND external_id = ?2");
    if (!look) return look.error();
    look->bind(1, twin_id).bind(2, external_id);
    if (auto row = look->step(); !row) return row.error();
    auto twin_unit = look->optional_text(0);
    if (!twin_unit) return twin_unit.error();
    // A unit the twin lacks moves over whole and keeps its id, so the operations and cache rows
    // that refer to the unit stay valid.
    if (!*twin_unit) {
      auto move = Stmt::prepare(db_->conn_, "UPDATE source_units SET source_id = ?2, account_id = ?3 WHERE id = ?1");
      if (!move) return move.error();
      move->bind(1, unit_id).bind(2, twin_id).bind(3, scope);
      if (auto r = move->run(); !r) return r;
      continue;
    }
    const std::string& kept = **twin_unit;
    // In these statements ?1 is the legacy unit and ?2 the kept one. Gaps are filled first, then
    // operations and cache rows are pointed at the kept unit. The legacy unit is deleted after the
    // loop, since the first statement still reads from it.
    static constexpr const char* kMerge[] = {
        "UPDATE source_units SET "
        "title = COALESCE(title, (SELECT title FROM source_units WHERE id = ?1)), "
        "structure_path_json = COALESCE(structure_path_json, (SELECT structure_path_json FROM source_units WHERE id = ?1)), "
        "unit_type = COALESCE(unit_type, (SELECT unit_type FROM source_units WHERE id = ?1)), "
        "content_hash = COALESCE(content_hash, (SELECT content_hash FROM source_units WHERE id = ?1)), "
        "metadata_json = COALESCE(metadata_json, (SELECT metadata_json FROM source_units WHERE id = ?1)), "
        "quillory_document_id = COALESCE(quillory_document_id, (SELECT quillory_document_id FROM source_units WHERE id = ?1)), "
        "quillory_version = COALESCE(quillory_version, (SELECT quillory_version FROM source_units WHERE id = ?1)), "
        "last_synced_at = COALESCE(last_synced_at, (SELECT last_synced_at FROM source_units WHERE id = ?1)) "
        "WHERE id = ?2",
        "UPDATE sync_operations SET source_unit_id = ?2 WHERE source_unit_id = ?1",
        "UPDATE validation_cache SET source_unit_id = ?2 WHERE source_unit_id = ?1",
    };
    for (const char* sql : kMerge) {
      if (auto r = run(db_->conn_, sql, unit_id, kept); !r) return r;
    }
    if (auto r = run(db_->conn_, "DELETE FROM source_units WHERE id = ?1", unit_id); !r) return r;
  }

  // Covers the operations of moved and merged units alike, as well as those tied to no unit.
  if (auto r = run(db_->conn_, "UPDATE sync_operations SET source_id = ?2 WHERE source_id = ?1", legacy_id, twin_id);
      !r) {
    return r;
  }
  {
    // A binding moves unless the twin already has one for the same project and external id; the
    // twin's then stands.
    auto move = Stmt::prepare(db_->conn_,
                              "UPDATE unit_project_bindings SET source_id = ?2, account_id = ?3 WHERE source_id = ?1 "
                              "AND NOT EXISTS (SELECT 1 FROM unit_project_bindings b WHERE b.source_id = ?2 AND "
                              "b.project_id = unit_project_bindings.project_id AND "
                              "b.external_id = unit_project_bindings.external_id)");
    if (!move) return move.error();
    move->bind(1, legacy_id).bind(2, twin_id).bind(3, scope);
    if (auto r = move->run(); !r) return r;
  }
  // What is still under the legacy source here are the bindings the twin already had.
  if (auto r = run(db_->conn_, "DELETE FROM unit_project_bindings WHERE source_id = ?1", legacy_id); !r) return r;
  if (auto r = run(db_->conn_, "DELETE FROM sources WHERE id = ?1", legacy_id); !r) return r;

  // Both the account prefix and the source id in the key change, which the prefix swap in
  // rekey_authenticated_account could not do.
  for (auto prefix : kPerSourceSettingPrefixes) {
    const std::string rest = std::string(prefix) + ":";
    std::string from = account_key_prefix(legacy_scope);
    from += rest;
    from += legacy_id;
    std::string to = account_key_prefix(scope);
    to += rest;
    to += twin_id;
    if (auto r = db_->settings().move_setting(from, to, true); !r) {
      return r;
    }
  }
  return {};
}

// Loads the remembered scope into the connection and tells whether there was one. With none
// stored, the current scope is cleared and the answer is false.
StoreResult<bool> Accounts::restore_last_account_scope() {
  auto stored = db_->settings().get_setting(kLastAccountScopeKey);
  if (!stored) return stored.error();
  db_->account_scope_ = *stored;
  return stored->has_value();
}

// The taint mark and the removal of the remembered scope commit together, and the connection drops
// its scope after that. The account's rows stay in the store; restore_last_account_scope then
// answers false until a scope is stored again.
Result<void> Accounts::invalidate_account_session() {
  auto done = db_->transaction([&]() -> StoreResult<void> {
    if (auto r = db_->settings().set_setting("credential_tainted", "1"); !r) return r;
    return db_->settings().delete_setting(kLastAccountScopeKey);
  });
  if (!done) return store_error(done.error());
  db_->account_scope_.reset();
  return {};
}

// Expects the hashed scope as stored in account_id, not the account id itself. Rows and prefixed
// settings go in one transaction, and the counts report what was deleted. The connection's own
// current scope is not changed here.
StoreResult<PurgeCounts> Accounts::purge_account(std::string_view scope) {
  auto counts = db_->transaction([&]() -> StoreResult<PurgeCounts> {
    PurgeCounts out;
    // Runs parallel to kScopedTables by position, so a change to that list needs the same change
    // here. The null slot stands at source_identity_decisions, whose rows are deleted but not
    // counted.
    std::uint64_t* slots[] = {
        &out.validation_cache, &out.sync_operations, &out.unit_project_bindings, &out.source_units, nullptr,
        &out.sources};
    for (std::size_t i = 0; i < std::size(kScopedTables); ++i) {
      std::int64_t changed = 0;
      if (auto r = run(db_->conn_, "DELETE FROM " + std::string(kScopedTables[i]) + " WHERE account_id = ?1", scope,
                       std::nullopt, &changed);
          !r) {
        return r.error();
      }
      if (slots[i]) *slots[i] = static_cast<std::uint64_t>(changed);
    }
    auto keys = db_->settings().setting_keys_with_prefix(account_key_prefix(scope));
    if (!keys) return keys.error();
    for (const auto& key : *keys) {
      if (auto r = db_->settings().delete_setting(key); !r) return r.error();
    }
    out.settings = keys->size();
    return out;
  });
  if (!counts) return counts;
  // SQLite refuses VACUUM inside a transaction, so it follows the commit. An error from here
  // therefore means the account's rows are already gone.
  if (auto r = db_->vacuum(); !r) return r.error();
  return counts;
}

// Staging leaves the accepted scope as it is; accept_source_scope later copies the pending value
// over. The key belongs to the connection's current account, so staging and accepting must happen
// under the same one.
StoreResult<void> Accounts::stage_source_scope(std::string_view source_id, std::string_view scope_json) {
  return db_->settings().set_setting(db_->scoped_source_setting_key("source_scope_pending", source_id), scope_json);
}

// Does nothing when no scope is pending, so a repeated call is harmless. The pending value is
// deleted after the accepted one is written; if the write fails, it is still there for another
// try.
StoreResult<void> Accounts::accept_source_scope(std::string_view source_id) {
  const std::string pending_key = db_->scoped_source_setting_key("source_scope_pending", source_id);
  auto pending = db_->settings().get_setting(pending_key);
  if (!pending) return pending.error();
  if (!*pending) return {};
  if (auto r = db_->settings().set_setting(db_->scoped_source_setting_key("source_scope_accepted", source_id),
                                           **pending);
      !r)
    return r;
  return db_->settings().delete_setting(pending_key);
}

// Gives no value when none was accepted for this source under the current account, even if one is
// staged.
StoreResult<std::optional<std::string>> Accounts::accepted_source_scope(std::string_view source_id) {
  return db_->settings().get_setting(db_->scoped_source_setting_key("source_scope_accepted", source_id));
}

// The condition is spliced into the SQL and its values are bound in order, params[0] as ?1,
// params[1] as ?2. Sorting by id makes the result order repeatable.
StoreResult<std::vector<std::string>> Accounts::source_ids_matching(std::string_view condition,
                                                                    const std::vector<std::string>& params) {
  auto stmt = Stmt::prepare(db_->conn_, "SELECT id FROM sources WHERE " + std::string(condition) + " ORDER BY id");
  if (!stmt) return stmt.error();
  // SQLite numbers its parameters from 1, the vector from 0.
  for (std::size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  return stmt->texts();
}

}  // namespace db
