#pragma once

// The local store: one SQLite file of sources, their units, the sync state
// and mappings, the settings and the diagnostic journal. `Db` is its one
// connection; its methods are grouped below by the tables they reach, each
// group's bodies in the db_*.cpp file it names and its records in the
// *_records.hpp header beside it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "store/account_records.hpp"
#include "store/db_error.hpp"
#include "store/db_stmt.hpp"
#include "store/journal_records.hpp"
#include "store/source_records.hpp"
#include "store/source_settings.hpp"
#include "store/sync_records.hpp"
#include "store/unit_records.hpp"
#include "support/result.hpp"

namespace db {

inline constexpr std::int64_t kSchemaVersion = 13;

// The settings upsert (?1 key, ?2 value): creates or replaces the key's one
// row and stamps updated_at. Callers that write settings inline use exactly this.
inline constexpr const char* kSettingUpsertSql =
    "INSERT INTO settings (key, value_json, updated_at) VALUES (?1, ?2, unixepoch()) "
    "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at";

// Where the ladder is made to fail, for crash-safety tests: after the given
// step ('A' to 'K') has committed, or inside it just before its commit.
// Reached only through the test seam (DbTestAccess).
struct LadderFault {
  char step = 0;
  bool before_commit = false;
};

// The tests' way to the connection's internals; defined in the tests only.
struct DbTestAccess;

// One SQLite connection (no-mutex mode) and the current account scope. Not
// safe for two threads at once: once shared it is only reached under the
// database mutex of app::AppState (see state::with_store).
class Db {
 public:
  // --- opening (db_schema.cpp) ---

  // Opens or creates the file and brings it to schema version 12.
  static StoreResult<Db> open(const std::string& path);

  // --- health (db_health.cpp): what store_open reads before it trusts a file ---

  // "PRAGMA quick_check", given up once `limit` has passed (a very large
  // store): false when it names damage, true when it answers "ok" or runs
  // out of time. A file too damaged to be read answers its SQLite error.
  StoreResult<bool> passes_quick_check(std::chrono::milliseconds limit);
  // The tables and columns of this program's shape that the file lacks, as
  // "table.column" ("table" for a missing table); empty: the shape is ours
  // (extra columns or tables of a newer version are allowed).
  StoreResult<std::vector<std::string>> missing_shape();

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  const std::optional<std::string>& account_scope() const { return account_scope_; }
  // For the account commands that clear the scope themselves (sign-out, purge).
  void set_account_scope(std::optional<std::string> scope) { account_scope_ = std::move(scope); }

  // --- transactions ---

  // Runs the body between "BEGIN" and "COMMIT"; a failing body is rolled back
  // (a failing ROLLBACK is ignored) and its error returned.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    return transaction_with("BEGIN", std::forward<F>(body));
  }
  // The same, begun with the given statement (e.g. "BEGIN IMMEDIATE").
  template <class F>
  auto transaction_with(const char* begin, F&& body) -> decltype(body()) {
    const bool was_idle = sqlite3_get_autocommit(conn_) != 0;
    if (auto b = exec(conn_, begin); !b) {
      // A batch that began and then failed must not leave its transaction open.
      if (was_idle && sqlite3_get_autocommit(conn_) == 0) rollback();
      return b.error();
    }
    auto result = body();
    if (!result) {
      rollback();
      return result;
    }
    if (auto c = exec(conn_, "COMMIT"); !c) {
      rollback();
      return c.error();
    }
    return result;
  }

  // Runs the body inside the named savepoint, opened by `open` (which may add
  // statements after "SAVEPOINT name"). A failing body, or a failing release
  // (which commits when no transaction encloses it), is rolled back to the
  // savepoint and released, so the connection is never left inside it.
  template <class F>
  auto savepoint(const std::string& name, const std::string& open, F&& body) -> decltype(body()) {
    if (auto b = exec(conn_, open.c_str()); !b) {
      undo_savepoint(name);
      return b.error();
    }
    auto result = body();
    if (!result) {
      undo_savepoint(name);
      return result;
    }
    if (auto r = exec(conn_, ("RELEASE SAVEPOINT " + name).c_str()); !r) {
      undo_savepoint(name);
      return r.error();
    }
    return result;
  }

  // "VACUUM": gives the pages of deleted rows back to the file system.
  StoreResult<void> vacuum();

  // Keeps a save's cost flat however long the store has been in use
  // (db_tuning.cpp): creates, where missing, the indexes the sync statements
  // read through and switches the file to the write-ahead log, synced at
  // checkpoints only. Neither changes a table or the version, so an older
  // build still opens the file. It writes to the file: called once a store
  // has been opened and found fit to keep using, on the opening thread. A
  // step the file cannot take (read-only, held by another process, another
  // program's tables) is logged and left out; the store works without it.
  void tune_for_saves();

  // --- settings (db_settings.cpp): the settings table ---

  StoreResult<std::optional<std::string>> get_setting(std::string_view key);
  StoreResult<void> set_setting(std::string_view key, std::string_view value);
  StoreResult<void> delete_setting(std::string_view key);
  StoreResult<std::vector<std::string>> setting_keys_with_prefix(std::string_view prefix);
  // "acct:{scope}:" before "{word}:{source id}" while a scope is held.
  std::string scoped_source_setting_key(std::string_view word, std::string_view source_id) const;
  // "acct:{scope}:" before the word alone while a scope is held.
  std::string scoped_setting_key(std::string_view word) const;

  // --- diagnostic and crash journal (db_journal.cpp; journal_records.hpp):
  //     diagnostic_events, crash_events, diagnostic_exports ---

  StoreResult<std::int64_t> insert_diagnostic_event(std::string_view subsystem, std::string_view code,
                                                    std::int64_t occurred_at);
  StoreResult<std::int64_t> insert_crash_event(std::string_view kind, std::string_view location,
                                               std::string_view app_version, std::string_view digest,
                                               std::int64_t occurred_at);
  StoreResult<void> prune_diagnostic_journal(std::int64_t now);
  StoreResult<std::vector<DiagnosticEvent>> list_diagnostic_events();
  StoreResult<std::optional<CrashEvent>> latest_unacknowledged_crash();
  StoreResult<std::string> record_diagnostic_export_manifest(std::string_view export_id, bool user_confirmed,
                                                             std::string_view included_categories_json,
                                                             std::string_view redaction_version,
                                                             const std::vector<std::int64_t>& event_ids,
                                                             std::optional<std::int64_t> crash_event_id,
                                                             std::string_view bundle_digest);
  // Errors are plain texts here, as the acknowledging command returns them.
  Result<void> acknowledge_diagnostic_export(std::string_view export_id, std::string_view bundle_digest,
                                             std::int64_t now);

  // --- source registry (db_sources.cpp; source_records.hpp):
  //     sources, source_identity_decisions ---

  StoreResult<std::vector<Source>> list_sources();
  StoreResult<void> upsert_source(const Source& source);
  StoreResult<std::optional<std::string>> source_id_for_canonical_path(std::string_view canonical_path);
  StoreResult<std::vector<FingerprintCandidate>> sources_for_fingerprint(std::string_view platform,
                                                                         std::string_view fingerprint);
  StoreResult<std::optional<StoredSourceSettings>> source_settings(std::string_view canonical_path);
  // Opens no transaction; callers run it inside theirs.
  StoreResult<bool> update_source_settings(std::string_view canonical_path,
                                           const std::optional<std::string>& project_id,
                                           const SourceSettings& settings);
  // Path update and any id migration commit together.
  StoreResult<bool> relink_source(std::string_view source_id, std::string_view new_canonical_path,
                                  std::string_view new_fingerprint);
  StoreResult<bool> mark_source_recovered(std::string_view source_id, std::string_view canonical_path,
                                          const std::optional<std::string>& candidate_fingerprint);
  // Status "needs_relink" on the row with this id, whatever its account.
  StoreResult<void> mark_source_needs_relink(std::string_view source_id);
  StoreResult<bool> remove_source(std::string_view canonical_path);
  StoreResult<std::optional<std::string>> identity_decision(std::string_view canonical_path,
                                                            std::string_view fingerprint);
  StoreResult<void> set_identity_decision(std::string_view canonical_path, std::string_view fingerprint,
                                          std::string_view choice);

  // --- units and source-id migration (db_units.cpp; unit_records.hpp): source_units ---

  StoreResult<bool> source_exists(std::string_view source_id);
  StoreResult<bool> migrate_source_id(std::string_view old_id, std::string_view new_id);
  StoreResult<std::vector<SourceUnit>> list_source_units(std::string_view source_id);
  StoreResult<void> upsert_source_unit(const SourceUnit& unit);
  // The same for many rows, written in order; the first failure ends it.
  StoreResult<void> upsert_source_units(std::span<const SourceUnitView> units);
  StoreResult<std::optional<std::string>> external_id_for_document(std::string_view source_id,
                                                                   std::string_view document_id);

  // --- sync operations (db_sync_ops.cpp; unit_records.hpp, sync_records.hpp):
  //     sync_operations, the unit baseline, validation_cache ---

  StoreResult<void> record_unit_sync_op(std::string_view source_id, std::string_view unit_id,
                                        std::string_view operation_type, std::string_view idempotency_key,
                                        std::string_view content_hash,
                                        const std::optional<std::string>& document_title);
  // The same for many operations of one source, recorded in order; the first
  // failure ends it.
  StoreResult<void> record_unit_sync_ops(std::string_view source_id, std::span<const SyncOpView> ops);
  // Settles the source's pending operations in a transaction of its own, and
  // drops each settled unit's accepted operations older than its newest
  // accepted one: nothing reads them (the latest operation of a unit, the
  // newest of an account and every pending or failed one stay).
  StoreResult<void> mark_sync_accepted(std::string_view source_id, const std::vector<std::string>& failed_unit_ids);
  // The same and then accept_source_scope, in one transaction: one commit for
  // the whole completion. The promotion runs in a savepoint of its own, so when
  // it fails the settlement still commits and the promotion's error is the answer.
  StoreResult<void> mark_sync_accepted_and_accept_scope(std::string_view source_id,
                                                        const std::vector<std::string>& failed_unit_ids);
  StoreResult<void> record_unit_sync_error(std::string_view source_id, const std::vector<std::string>& unit_ids,
                                           std::string_view error_code);
  // Rows changed.
  StoreResult<std::uint64_t> record_sync_error(std::string_view source_id, std::string_view error_code);
  // The source's failed operations with this error code wait for no retry
  // time: what failed for want of the service is due as soon as it answers.
  // Rows changed.
  StoreResult<std::uint64_t> end_sync_backoff(std::string_view source_id, std::string_view error_code);
  StoreResult<std::set<std::string>> units_in_backoff(std::string_view source_id);
  StoreResult<std::map<std::string, std::string>> unit_content_hashes(std::string_view source_id);
  StoreResult<std::map<std::string, std::int64_t>> unit_title_generations(std::string_view source_id);
  StoreResult<SyncStatus> sync_status();
  StoreResult<std::uint64_t> mark_validation_cache_stale_on_canon_change(std::string_view canon_version);

  // --- account scope (db_account.cpp; account_records.hpp): every account-scoped table ---

  StoreResult<std::string> set_account_scope_migrating(std::string_view account_id,
                                                       const std::optional<std::string>& legacy_account_id,
                                                       bool adopt_legacy);
  StoreResult<bool> restore_last_account_scope();
  // Errors come as the store error's display text.
  Result<void> invalidate_account_session();
  StoreResult<PurgeCounts> purge_account(std::string_view scope);
  StoreResult<void> stage_source_scope(std::string_view source_id, std::string_view scope_json);
  StoreResult<void> accept_source_scope(std::string_view source_id);
  StoreResult<std::optional<std::string>> accepted_source_scope(std::string_view source_id);

  // --- unit mappings, project binding, renames (db_mappings.cpp; sync_records.hpp) ---

  StoreResult<std::optional<UnitMapping>> unit_mapping(std::string_view source_id, std::string_view external_id);
  StoreResult<bool> set_unit_mapping(std::string_view source_id, std::string_view external_id,
                                     std::string_view document_id, std::string_view version,
                                     const std::optional<std::string>& expected_project_id);
  StoreResult<void> set_sync_bound_project(std::string_view source_id, std::string_view project_id);
  StoreResult<bool> rebind_sync_state(std::string_view source_id, std::string_view project_id);
  StoreResult<bool> rename_unit_external_id(std::string_view source_id, std::string_view old_external_id,
                                            std::string_view new_external_id, std::string_view title,
                                            std::string_view content_hash);

 private:
  friend struct DbTestAccess;

  // --- the connection (db_schema.cpp) ---

  explicit Db(sqlite3* conn) : conn_(conn) {}
  static StoreResult<Db> open_impl(const std::string& path, std::optional<LadderFault> fault);
  // A statement of this connection, prepared on its first use and kept for
  // the next (see StmtCache). Errors: those of preparing.
  StoreResult<Stmt> statement(std::string_view sql) { return statements_.get(conn_, sql); }
  // The transaction scopes' own steps; their failures are ignored.
  void rollback();
  void undo_savepoint(const std::string& name);
  // Writes `rows` in order with `many`, a statement of kRowsPerStatement rows,
  // while that many remain, and with `one`, its one-row form, for the rest:
  // a statement's step costs about as much as a small row, and a sync writes
  // thousands. `bind(stmt, first, row)` binds a row's parameters from `first`.
  template <class Row, class Bind>
  StoreResult<void> write_rows(std::string_view many, std::string_view one, std::span<const Row> rows, Bind bind) {
    std::size_t done = 0;
    while (done < rows.size()) {
      const bool batch = rows.size() - done >= kRowsPerStatement;
      auto stmt = statement(batch ? many : one);
      if (!stmt) return stmt.error();
      const std::size_t n = batch ? kRowsPerStatement : 1;
      int first = 1;
      for (std::size_t i = 0; i < n; ++i) first = bind(*stmt, first, rows[done + i]);
      if (auto r = stmt->run(); !r) return r;
      done += n;
    }
    return {};
  }

  // --- journal (db_journal.cpp) ---

  // Deletes the table's acknowledged rows older than the cutoff, then its
  // oldest rows beyond the cap; only the two journal tables are accepted.
  StoreResult<std::uint64_t> prune_journal_table(std::string_view table, std::int64_t cutoff, std::uint64_t cap);

  // --- source registry and units (db_sources.cpp, db_units.cpp) ---

  StoreResult<std::optional<std::string>> first_source_id_at(std::string_view canonical_path);
  // Distinct ids, the old one present in the scope, the new one not.
  StoreResult<bool> migration_allowed(std::string_view old_id, std::string_view new_id);
  // The move itself, run inside the caller's transaction.
  StoreResult<void> migrate_source_id_inner(std::string_view old_id, std::string_view new_id);

  // --- sync operations (db_sync_ops.cpp) ---

  // The body of mark_sync_accepted, inside the caller's transaction.
  StoreResult<void> settle_accepted_ops(std::string_view source_id, const std::vector<std::string>& failed_unit_ids);

  // --- account scope (db_account.cpp) ---

  // Only for this store's own constant conditions; nothing from outside is spliced in.
  StoreResult<std::vector<std::string>> source_ids_matching(std::string_view condition,
                                                            const std::vector<std::string>& params);
  // Steps of set_account_scope_migrating, run inside its transaction.
  StoreResult<void> adopt_legacy_rows(const std::string& scope, bool adopt_legacy);
  StoreResult<void> rekey_authenticated_account(const std::string& legacy_scope, const std::string& scope);
  StoreResult<void> coalesce_source_tree(const std::string& legacy_scope, const std::string& scope,
                                         const std::string& legacy_source_id, const std::string& twin_source_id);
  StoreResult<void> move_setting(const std::string& old_key, const std::string& new_key, bool keep_existing);

  static constexpr std::size_t kRowsPerStatement = 32;

  sqlite3* conn_ = nullptr;
  std::optional<std::string> account_scope_;
  StmtCache statements_;
};

}  // namespace db
