// Opening the database and the ladder that brings any earlier file to
// schema version 12.
#include <fcntl.h>

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/bundle.hpp"
#include "diagnostics/crash_signal.hpp"
#include "store/db.hpp"
#include "store/journal_records.hpp"
#include "store/source_identity.hpp"
#include "support/app_dirs.hpp"
#include "support/unique_fd.hpp"

namespace db {
namespace {

// The ladder's own procedures, defined after the ladder.
StoreResult<void> migrate_v6_diagnostic_manifests(sqlite3* conn);
StoreResult<void> migrate_v7_diagnostics_subsystem(sqlite3* conn);
StoreResult<void> migrate_v13_validation_failed(sqlite3* conn);
StoreResult<void> ensure_title_rename_columns(sqlite3* conn);
StoreResult<void> migrate_v9_stamp_bound_projects(sqlite3* conn);

// How long a start waits for another process that holds the store.
constexpr int kBusyTimeoutMs = 5000;

// "'a','b',…": the names for a CHECK's IN list, leaving out `added_later`.
// The journal's CHECK lists come from the program's own lists of names. An
// earlier step writes its table without the name a later step added; a new
// name needs a step of its own that rebuilds the table (the schema tests hold
// each version's list as written).
std::string sql_names(std::span<const std::string_view> names, std::string_view added_later = {}) {
  std::string out;
  for (auto name : names) {
    // Leaving out b from a, b and c gives 'a','c'; the comma is added before a name once the text
    // is not empty, so a skipped name leaves no gap.
    if (name == added_later) continue;
    if (!out.empty()) out += ',';
    out += '\'';
    out += name;
    out += '\'';
  }
  return out;
}

// Version 6 files do not know the subsystem name diagnostics; step G brings it in by rebuilding
// the table with the full list.
std::string subsystems_v6() { return sql_names(diagnostics::kSubsystemNames, "diagnostics"); }
std::string subsystems_v7() { return sql_names(diagnostics::kSubsystemNames); }
// Version 5's seven codes; version 13 added the last two.
std::string codes_v5() { return sql_names(std::span(kDiagnosticCodes).first(7)); }
// The earlier list takes its seven codes by position, so a new code belongs at the end of
// kDiagnosticCodes. One placed among the first seven would change what step E and step G write.
std::string codes_v13() { return sql_names(kDiagnosticCodes); }
// The event-loop kind is held back here and admitted by step J, which rebuilds the crash table.
std::string crash_kinds_v9() {
  return sql_names(diagnostics::crash_signal::kCrashKinds, diagnostics::crash_signal::kEventLoopDestroyedState);
}
std::string crash_kinds_v10() { return sql_names(diagnostics::crash_signal::kCrashKinds); }

// The table name is a parameter because a rebuild creates the same table under a temporary name
// first. Sharing one text keeps the columns alike, which the copying INSERT depends on.
// AUTOINCREMENT keeps the identifiers of deleted rows from being reused.
std::string diagnostic_events_ddl(const std::string& table, const std::string& subsystems, const std::string& codes) {
  return "CREATE TABLE IF NOT EXISTS " + table +
         " (\n"
         "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "  subsystem TEXT NOT NULL CHECK (subsystem IN (" +
         subsystems +
         ")),\n"
         "  code TEXT NOT NULL CHECK (code IN (" +
         codes +
         ")),\n"
         "  occurred_at INTEGER NOT NULL CHECK (occurred_at >= 0),\n"
         "  acknowledged_at INTEGER\n"
         ");";
}

// The checks bound what a crash row can hold: a location of at most 64 characters without slash or
// backslash, a version of 1 to 32 characters from a small set, and a digest of exactly 16
// lowercase hex digits. A version such as 1.2.0-beta+3 passes, while one with a space is refused.
// The hyphen stands last in its set so that it is not read as a range.
std::string crash_events_ddl(const std::string& table, const std::string& kinds) {
  return "CREATE TABLE IF NOT EXISTS " + table +
         " (\n"
         "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "  kind TEXT NOT NULL CHECK (kind IN (" +
         kinds +
         ")),\n"
         "  location TEXT NOT NULL CHECK (length(location) <= 64 AND location NOT GLOB '*[/\\\\]*'),\n"
         "  app_version TEXT NOT NULL CHECK (length(app_version) BETWEEN 1 AND 32 AND app_version NOT GLOB "
         "'*[^0-9A-Za-z.+_-]*'),\n"
         "  digest TEXT NOT NULL CHECK (length(digest) = 16 AND digest NOT GLOB '*[^0-9a-f]*'),\n"
         "  occurred_at INTEGER NOT NULL CHECK (occurred_at >= 0),\n"
         "  acknowledged_at INTEGER\n"
         ");";
}

// Deleting a source takes its units and operations with it. Deleting a unit drops its cached
// validations, but its operations stay with a null unit. These rules hold just on connections with
// foreign keys switched on, which opening does.
constexpr const char* kStepA = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  canonical_path TEXT NOT NULL,
  display_name TEXT,
  fingerprint TEXT,
  quillory_project_id TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  last_seen_at INTEGER,
  status TEXT NOT NULL DEFAULT 'active',
  settings_json TEXT
);
CREATE TABLE IF NOT EXISTS source_units (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  external_id TEXT NOT NULL,
  title TEXT,
  structure_path_json TEXT,
  unit_type TEXT,
  order_index INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT,
  metadata_json TEXT,
  quillory_document_id TEXT,
  quillory_version TEXT,
  last_synced_at INTEGER,
  deleted_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_source_units_source ON source_units(source_id);
CREATE TABLE IF NOT EXISTS sync_operations (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  source_unit_id TEXT REFERENCES source_units(id) ON DELETE SET NULL,
  operation_type TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  content_hash TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_retry_at INTEGER,
  error_code TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS validation_cache (
  id TEXT PRIMARY KEY,
  source_unit_id TEXT REFERENCES source_units(id) ON DELETE CASCADE,
  content_hash TEXT NOT NULL,
  canon_version TEXT,
  validation_mode TEXT,
  result_json_redacted TEXT,
  issue_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  expires_at INTEGER,
  stale_reason TEXT
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS diagnostic_exports (
  id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  included_categories_json TEXT,
  redaction_version TEXT
);
)sql";

// Two operations with the same key in a version 1 file would make this index impossible to build;
// the step then fails and the file stays at version 1.
constexpr const char* kStepB =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_ops_idempotency ON sync_operations(idempotency_key);";

// Replaces a value already stored under this key, unlike the marker of step D, which leaves an
// existing one alone. The inner quotes are part of the value, since the column holds JSON text.
constexpr const char* kStepC =
    "INSERT INTO settings (key, value_json, updated_at) VALUES ('content_hash_algo', '\"fnv1a\"', unixepoch()) "
    "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at;";

// Runs after account_id has been added to the four tables; before that the indexes would name a
// missing column.
constexpr const char* kStepDIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_sources_account ON sources(account_id);
CREATE INDEX IF NOT EXISTS idx_source_units_account ON source_units(account_id);
CREATE INDEX IF NOT EXISTS idx_sync_ops_account ON sync_operations(account_id);
CREATE INDEX IF NOT EXISTS idx_validation_cache_account ON validation_cache(account_id);
)sql";

constexpr const char* kStepDLegacy =
    "INSERT INTO settings (key, value_json, updated_at) VALUES ('legacy_adoption_pending', 'true', unixepoch()) "
    "ON CONFLICT(key) DO NOTHING;";

// The key allows one snapshot for each source, project and external id. The account is an ordinary
// column outside that key.
constexpr const char* kStepIBindings = R"sql(
CREATE TABLE IF NOT EXISTS unit_project_bindings (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  content_hash TEXT,
  quillory_document_id TEXT,
  quillory_version TEXT,
  account_id TEXT,
  PRIMARY KEY (source_id, project_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_unit_project_bindings_account ON unit_project_bindings(account_id);
CREATE INDEX IF NOT EXISTS idx_unit_project_bindings_source ON unit_project_bindings(source_id);
)sql";

// Here account_id is NOT NULL, unlike in the other tables: it is part of the primary key, and
// SQLite treats nulls in such a key as distinct, so null accounts could hold two decisions for the
// same path and fingerprint.
constexpr const char* kStepK = R"sql(
CREATE TABLE IF NOT EXISTS source_identity_decisions (
  account_id TEXT NOT NULL DEFAULT '',
  canonical_path TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  choice TEXT NOT NULL CHECK (choice IN ('separate','replace')),
  decided_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY (account_id, canonical_path, fingerprint)
);
)sql";

// The table name goes into the SQL text, so it must be a plain identifier from this code; the
// column name is bound. An unknown table yields false rather than an error.
StoreResult<bool> column_exists(sqlite3* conn, const std::string& table, std::string_view column) {
  auto stmt = Stmt::prepare(conn, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('" + table + "') WHERE name = ?1)");
  if (!stmt) return stmt.error();
  stmt->bind(1, column);
  auto row = stmt->step();
  if (!row) return row.error();
  return *row && stmt->int64(0) != 0;
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, and a second add of the same column fails. Looking
// first lets a step run on a file that already has the column.
StoreResult<void> add_column_if_missing(sqlite3* conn, const std::string& table, std::string_view column,
                                        std::string_view definition) {
  auto exists = column_exists(conn, table, column);
  if (!exists) return exists.error();
  if (*exists) return {};
  const std::string sql = "ALTER TABLE " + table + " ADD COLUMN " + std::string(column) + " " +
                          std::string(definition) + ";";
  return exec(conn, sql.c_str());
}

// Rows already in the tables get a null account_id. A file that had a version before this
// transaction also gets the legacy-adoption marker; a new file has no older rows to adopt and goes
// without it.
StoreResult<void> step_d(sqlite3* conn, bool existing_file) {
  for (const char* table : {"sources", "source_units", "sync_operations", "validation_cache"}) {
    if (auto r = add_column_if_missing(conn, table, "account_id", "TEXT"); !r) return r;
  }
  if (auto r = exec(conn, kStepDIndexes); !r) return r;
  if (existing_file) return exec(conn, kStepDLegacy);
  return {};
}

// Creates both journal tables with the shorter name lists of their time, so that a file stopped at
// version 5 has the lists that version stands for. Steps G, J and L widen them.
StoreResult<void> step_e(sqlite3* conn) {
  const std::string sql =
      diagnostic_events_ddl("diagnostic_events", subsystems_v6(), codes_v5()) +
      "\nCREATE INDEX IF NOT EXISTS idx_diagnostic_events_time ON diagnostic_events(occurred_at);\n" +
      crash_events_ddl("crash_events", crash_kinds_v9()) +
      "\nCREATE INDEX IF NOT EXISTS idx_crash_events_time ON crash_events(occurred_at);";
  return exec(conn, sql.c_str());
}

// Adds the title columns again, which does nothing where step H already did so. The stamping at
// the end reads sources.account_id, so it relies on step D having run.
StoreResult<void> step_i(sqlite3* conn) {
  if (auto r = ensure_title_rename_columns(conn); !r) return r;
  if (auto r = exec(conn, kStepIBindings); !r) return r;
  return migrate_v9_stamp_bound_projects(conn);
}

// The rebuilds carry the identifier high-water mark over, so that an
// identifier of a deleted row is never handed out again.
StoreResult<void> step_j(sqlite3* conn) {
  // SQLite cannot alter a CHECK in place, so the table is copied, dropped and replaced. If ids 1
  // to 5 were handed out and row 5 is gone, the copy alone would leave the counter at 4 and give
  // out 5 again; carrying over the old counter makes the next id 6. The counter must be read
  // before the DROP, which deletes its entry, and the index comes last because its name is taken
  // until then.
  const std::string sql =
      crash_events_ddl("crash_events_v10", crash_kinds_v10()) +
      "\nINSERT INTO crash_events_v10 (id, kind, location, app_version, digest, occurred_at, acknowledged_at)\n"
      "  SELECT id, kind, location, app_version, digest, occurred_at, acknowledged_at FROM crash_events;\n"
      "DELETE FROM sqlite_sequence WHERE name = 'crash_events_v10';\n"
      "INSERT INTO sqlite_sequence (name, seq) SELECT 'crash_events_v10', seq FROM sqlite_sequence WHERE name = 'crash_events';\n"
      "DROP TABLE crash_events;\n"
      "ALTER TABLE crash_events_v10 RENAME TO crash_events;\n"
      "CREATE INDEX idx_crash_events_time ON crash_events(occurred_at);";
  return exec(conn, sql.c_str());
}

struct Step {
  char name;
  std::int64_t version_after;
};

// Each step's version is the one a file has once that step stands.
constexpr std::array<Step, 12> kLadder = {{{'A', 1},
                                           {'B', 2},
                                           {'C', 3},
                                           {'D', 4},
                                           {'E', 5},
                                           {'F', 6},
                                           {'G', 7},
                                           {'H', 8},
                                           {'I', 9},
                                           {'J', 10},
                                           {'K', 12},
                                           {'L', kSchemaVersion}}};

// Picks the first step still to run. Version 4 gives 'A' + 4, which is E, and version 9 gives J.
// Step K goes straight to version 12, so the letters no longer follow the numbers: 10 and 11 both
// start at K, and 12 starts at L. Zero or less counts as a new file.
char first_step(std::int64_t found) {
  if (found <= 0) return 'A';
  if (found >= 12) return 'L';
  if (found >= 10) return 'K';
  return static_cast<char>('A' + found);
}

// Runs the body of one step without opening or ending a transaction; ladder_transaction does that
// around it, so a step must not commit by itself.
StoreResult<void> run_step(sqlite3* conn, char step, bool existing_file) {
  switch (step) {
    case 'A': return exec(conn, kStepA);
    case 'B': return exec(conn, kStepB);
    case 'C': return exec(conn, kStepC);
    case 'D': return step_d(conn, existing_file);
    case 'E': return step_e(conn);
    case 'F': return migrate_v6_diagnostic_manifests(conn);
    case 'G': return migrate_v7_diagnostics_subsystem(conn);
    case 'H': return ensure_title_rename_columns(conn);
    case 'I': return step_i(conn);
    case 'J': return step_j(conn);
    case 'K': return exec(conn, kStepK);
    case 'L': return migrate_v13_validation_failed(conn);
  }
  return Error::refusal("unknown ladder step");
}

// SQLite reports 0 for a file whose version was never set, which the ladder takes as a new file.
StoreResult<std::int64_t> read_user_version(sqlite3* conn) {
  auto stmt = Stmt::prepare(conn, "PRAGMA user_version");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  return *row ? stmt->int64(0) : std::int64_t{0};
}

// An I/O error does not count as busy, so run_ladder returns it at once instead of trying again.
Error injected_failure() { return Error::sqlite(SQLITE_IOERR, "injected ladder failure"); }

// Extended codes keep the primary code in the low byte. SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY; without the mask it would be missed.
bool is_busy(const Error& e) {
  return e.kind() == Error::Kind::Sqlite && ((e.code() & 0xff) == SQLITE_BUSY || (e.code() & 0xff) == SQLITE_LOCKED);
}

// Every step commits together with its version, so a crash or failure between
// steps leaves a file whose version names exactly the steps that stand. A new
// file commits steps A to D as one: otherwise a file stopped after C would look
// like an old version-3 file and gain the legacy-adoption marker.
//
// Each transaction takes the write lock at BEGIN and reads the version inside
// it: another process starting at the same moment may have upgraded the file
// in between, and its steps must not run twice. The outcome of one transaction:
// true once the file is current.
StoreResult<bool> ladder_transaction(sqlite3* conn, const std::optional<LadderFault>& fault) {
  if (auto r = exec(conn, "BEGIN IMMEDIATE"); !r) return r.error();
  // Hands back the error that caused the rollback. The result of ROLLBACK is dropped, because
  // SQLite may already have ended the transaction itself after some failures.
  auto rollback = [conn](Error e) -> StoreResult<bool> {
    (void)exec(conn, "ROLLBACK");
    return e;
  };
  auto found = read_user_version(conn);
  if (!found) return rollback(found.error());
  // Another process may have finished the upgrade while this one waited for the lock. Nothing was
  // written here, so the commit just releases the lock.
  if (*found >= kSchemaVersion) {
    if (auto c = exec(conn, "COMMIT"); !c) return rollback(c.error());
    return true;
  }
  // Taken from the version read under the lock, so it changes between transactions: a new file
  // counts as new for A to D, is then found at version 4, and from E on commits one step at a
  // time.
  const bool existing_file = *found > 0;
  const char start = first_step(*found);
  for (const Step& step : kLadder) {
    if (step.name < start) continue;
    auto r = run_step(conn, step.name, existing_file);
    if (r && fault && fault->before_commit && fault->step == step.name) r = injected_failure();
    if (!r) return rollback(r.error());
    const bool commits = existing_file || step.name >= 'D';
    if (commits) {
      // user_version is part of the database file and follows the transaction, so a rollback takes
      // back the number together with the step.
      const std::string version = "PRAGMA user_version = " + std::to_string(step.version_after) + ";";
      if (auto v = exec(conn, version.c_str()); !v) return rollback(v.error());
      if (auto c = exec(conn, "COMMIT"); !c) return rollback(c.error());
    }
    if (fault && !fault->before_commit && fault->step == step.name) {
      // After a commit the step stands and just the error is returned. For steps A to C of a new
      // file nothing is committed yet, so the open transaction must be rolled back.
      return commits ? StoreResult<bool>(injected_failure()) : rollback(injected_failure());
    }
    // One commit ends this call. False tells run_ladder to come back, and the next call reads the
    // version afresh under a new lock.
    if (commits) return step.version_after >= kSchemaVersion;
  }
  return rollback(Error::refusal("unknown ladder step"));
}

// Upgrades the file step by step; a transaction that finds the file busy
// (another process holds it past the busy timeout) is tried again, within
// the same time again.
StoreResult<void> run_ladder(sqlite3* conn, const std::optional<LadderFault>& fault) {
  // One deadline covers the whole ladder, not each step. SQLite also waits up to 5000 ms inside a
  // single BEGIN, so a try that starts just before the deadline can bring the total near 10000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    auto done = ladder_transaction(conn, fault);
    if (!done) {
      // Trying again is possible because the failed transaction left no partial step; the next one
      // starts from the version it finds. Other errors end the upgrade at once.
      if (is_busy(done.error()) && std::chrono::steady_clock::now() < deadline) continue;
      return done.error();
    }
    if (*done) return {};
  }
}

}  // namespace

namespace {

StoreResult<void> migrate_v6_diagnostic_manifests(sqlite3* conn) {
  static constexpr std::array<std::pair<const char*, const char*>, 4> kColumns = {{
      {"event_ids_json", "TEXT"},
      {"crash_event_id", "INTEGER"},
      {"bundle_digest", "TEXT"},
      {"uploaded_at", "INTEGER"},
  }};
  for (const auto& [name, type] : kColumns) {
    if (auto r = add_column_if_missing(conn, "diagnostic_exports", name, type); !r) return r;
  }
  // The partial unique index allows one manifest per digest among those not yet uploaded, so
  // duplicates must go first or building it fails. If rows 3 and 7 share a digest and neither is
  // uploaded, 3 stays and 7 is deleted. Uploaded manifests may repeat a digest and are left alone.
  return exec(conn, R"sql(
DELETE FROM diagnostic_exports
 WHERE uploaded_at IS NULL AND bundle_digest IS NOT NULL
   AND rowid NOT IN (SELECT MIN(rowid) FROM diagnostic_exports
                      WHERE uploaded_at IS NULL AND bundle_digest IS NOT NULL
                      GROUP BY bundle_digest);
DROP INDEX IF EXISTS idx_diagnostic_exports_digest;
CREATE UNIQUE INDEX IF NOT EXISTS idx_diagnostic_exports_unacked_digest ON diagnostic_exports(bundle_digest)
  WHERE uploaded_at IS NULL AND bundle_digest IS NOT NULL;
)sql");
}

// The journal's events rebuilt under `codes`, rows and identifiers kept.
StoreResult<void> rebuild_diagnostic_events(sqlite3* conn, const std::string& subsystems, const std::string& codes) {
  // Works as the crash table's rebuild does, counter included. The new lists must contain the
  // names already stored, or the copy breaks the CHECK and the step fails. The rename frees the
  // temporary name, so steps G and L can both use it.
  const std::string sql =
      diagnostic_events_ddl("diagnostic_events_next", subsystems, codes) +
      "\nINSERT INTO diagnostic_events_next (id, subsystem, code, occurred_at, acknowledged_at)\n"
      "  SELECT id, subsystem, code, occurred_at, acknowledged_at FROM diagnostic_events;\n"
      "DELETE FROM sqlite_sequence WHERE name = 'diagnostic_events_next';\n"
      "INSERT INTO sqlite_sequence (name, seq) SELECT 'diagnostic_events_next', seq FROM sqlite_sequence WHERE name = 'diagnostic_events';\n"
      "DROP TABLE diagnostic_events;\n"
      "ALTER TABLE diagnostic_events_next RENAME TO diagnostic_events;\n"
      "CREATE INDEX idx_diagnostic_events_time ON diagnostic_events(occurred_at);";
  return exec(conn, sql.c_str());
}

StoreResult<void> migrate_v7_diagnostics_subsystem(sqlite3* conn) {
  // The codes stay at the first seven; with the full list, a version 7 file would already accept
  // codes that belong to version 13.
  return rebuild_diagnostic_events(conn, subsystems_v7(), codes_v5());
}

// Version 13: failed checks, and a damaged store kept aside, are journalled too.
StoreResult<void> migrate_v13_validation_failed(sqlite3* conn) {
  return rebuild_diagnostic_events(conn, subsystems_v7(), codes_v13());
}

StoreResult<void> ensure_title_rename_columns(sqlite3* conn) {
  // The default is required: SQLite refuses to add a NOT NULL column without a non-null one, and
  // existing units start at generation 0.
  if (auto r = add_column_if_missing(conn, "source_units", "title_generation", "INTEGER NOT NULL DEFAULT 0"); !r) {
    return r;
  }
  return add_column_if_missing(conn, "sync_operations", "document_title", "TEXT");
}

// Turns the project stored on each source into a sync_bound_project setting under the source's
// account. DO NOTHING keeps a binding that is already there. The project id is stored as plain
// text, without the JSON quotes that step C puts round its value.
StoreResult<void> migrate_v9_stamp_bound_projects(sqlite3* conn) {
  auto rows = Stmt::prepare(conn,
                            "SELECT id, quillory_project_id, account_id FROM sources "
                            "WHERE id IS NOT NULL AND quillory_project_id IS NOT NULL AND quillory_project_id <> ''");
  if (!rows) return rows.error();
  auto insert = Stmt::prepare(conn,
                              "INSERT INTO settings (key, value_json, updated_at) VALUES (?1, ?2, unixepoch()) "
                              "ON CONFLICT(key) DO NOTHING");
  if (!insert) return insert.error();
  for (;;) {
    auto row = rows->step();
    if (!row) return row.error();
    if (!*row) return {};
    auto id = rows->text(0);
    if (!id) return id.error();
    auto project = rows->text(1);
    if (!project) return project.error();
    auto account = rows->optional_text(2);
    if (!account) return account.error();
    const std::string key = source_identity::account_scoped_key(*account, "sync_bound_project:" + *id);
    // The statement is reused for each source, and SQLite refuses new values on one that has run
    // and not been reset.
    insert->reset();
    insert->bind(1, key).bind(2, *project);
    if (auto r = insert->run(); !r) return r;
  }
}

}  // namespace

StoreResult<Db> Db::open(const std::string& path) { return open_impl(path, std::nullopt); }

// Prepares the file, opens the connection, sets it up and brings the schema up to date. The fault
// goes through to the ladder, where it makes a chosen step fail before or after its commit; the
// public open passes none.
StoreResult<Db> Db::open_impl(const std::string& path, std::optional<LadderFault> fault) {
  // SQLite takes the path as a C string and would stop at the nul, opening a different, shorter
  // name.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return Error::invalid_path("nul byte found in provided data at position: " + std::to_string(nul));
  }
  // SQLite creates files readable by everyone (its journals take the
  // database's mode): a new store is made the user's alone before it opens.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    // Without O_TRUNC an existing store keeps its contents, and the mode applies just to a file
    // created here. A failure, such as a symbolic link refused by O_NOFOLLOW, is not reported at
    // this point; sqlite3_open_v2 below decides whether the open succeeds.
    support::UniqueFd created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, support::app_dirs::kPrivateFileMode));
  }
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not
  // use one Db at the same time. SQLITE_OPEN_URI is what makes file: paths work.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a connection, which holds the message and has to be
    // closed. The message is read first, since closing frees it.
    Error err = raw != nullptr ? last_error(raw) : Error::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close(raw);
    return err;
  }
  // From here the handle owns the connection, so the early returns below close it through the
  // destructor.
  Db handle(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // SQLite keeps this setting per connection, off by default in a standard build, and ignores a
  // change inside a transaction, so it is set before the ladder begins one.
  if (auto r = exec(raw, "PRAGMA foreign_keys = ON;"); !r) return r.error();

  auto found = read_user_version(raw);
  if (!found) return found.error();
  // Lets a current file open without taking the write lock. A file with a higher version is opened
  // as it is. This read is not under the lock, so the ladder reads the version again.
  if (*found >= kSchemaVersion) return handle;

  if (auto r = run_ladder(raw, fault); !r) return r.error();
  return handle;
}

// The source is left with a null connection, which sqlite3_close_v2 accepts as a no-op, so its
// destructor does not close the connection twice.
Db::Db(Db&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      account_scope_(std::move(other.account_scope_)),
      statements_(std::move(other.statements_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // Prepared statements belong to the old connection and go first; sqlite3_close_v2 would
    // otherwise keep that connection alive until the last of them was finalized.
    statements_.clear();
    sqlite3_close_v2(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    account_scope_ = std::move(other.account_scope_);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Db::~Db() {
  statements_.clear();
  sqlite3_close_v2(conn_);
}

void Db::rollback() { (void)exec(conn_, "ROLLBACK"); }

// SQLite refuses VACUUM inside an open transaction, so this must be called outside a savepoint.
StoreResult<void> Db::vacuum() { return exec(conn_, "VACUUM"); }

// ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it and, if it
// was the outermost one, ends the transaction. The name is joined into the SQL, so it must be a
// plain identifier.
void Db::undo_savepoint(const std::string& name) {
  (void)exec(conn_, ("ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name).c_str());
}

}  // namespace db
