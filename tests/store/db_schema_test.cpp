/*
 * Drives the schema upgrade from outside: SQL fixtures write a file as it stood at some version,
 * Db::open runs on it, and a separate connection reads what the file then holds. build_fixture and
 * expected_v13_ddl draw on the same text constants, so an edit to one constant moves both the
 * starting files and the expected result. schema_of reduces sqlite_master to a map that can be
 * compared, and expected_schema supplies the map an upgraded file must equal. Handles are closed
 * before the file is inspected, by a scope or by dropping the returned temporary. Further tests
 * cover kept rows, interrupted upgrades and files that cannot be opened.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "helpers/db_test_access.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "store/db.hpp"

namespace {

using test_support::SqliteFile;
using test_support::TempDir;

// --- The tables as older builds wrote them, and as they stand at 13 --------

const std::string kSubsystems6 = "'parser','watcher','sync','validation','auth','update'";
// Appended at the end on purpose: schema_of compares the statement text, so the order of names
// inside a CHECK list counts as part of the schema. It is built from kSubsystems6, which must stay
// defined above it in this file.
const std::string kSubsystems7 = kSubsystems6 + ",'diagnostics'";
const std::string kKinds9 =
    "'index_out_of_bounds','unwrap_none','unwrap_err','arithmetic_overflow','divide_by_zero','assertion_failed',"
    "'borrow_error','abnormal_exit','other'";
// The added kind stands before 'abnormal_exit', not at the end, so this list is written out in
// full and not built by appending to kKinds9.
const std::string kKinds10 =
    "'index_out_of_bounds','unwrap_none','unwrap_err','arithmetic_overflow','divide_by_zero','assertion_failed',"
    "'borrow_error','event_loop_destroyed_state','abnormal_exit','other'";

const std::string kCodes5 =
    "'update_check_failed','update_install_failed','session_restore_failed','source_parse_failed',"
    "'source_link_failed','sync_failed','diagnostics_upload_failed'";
// Both added codes go after the older ones, in this order, since the order shows up in the
// compared table text.
const std::string kCodes13 = kCodes5 + ",'validation_failed','store_damaged'";

// Takes the two CHECK lists as parameters because they differ between versions. SQLite cannot
// widen a CHECK list with ALTER TABLE ADD COLUMN, so an upgrade has to replace the table to reach
// the newer text. AUTOINCREMENT makes SQLite remember the highest id in sqlite_sequence, which
// such a replacement must carry over as well.
std::string diagnostic_events(const std::string& subsystems, const std::string& codes) {
  return "CREATE TABLE diagnostic_events (id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " subsystem TEXT NOT NULL CHECK (subsystem IN (" +
         subsystems +
         ")),"
         " code TEXT NOT NULL CHECK (code IN (" +
         codes +
         ")),"
         " occurred_at INTEGER NOT NULL CHECK (occurred_at >= 0), acknowledged_at INTEGER);"
         "CREATE INDEX idx_diagnostic_events_time ON diagnostic_events(occurred_at);";
}

// The constraints keep paths out of location: at most 64 characters and neither slash nor
// backslash. The four backslashes in the C++ literal become two in the SQL, where GLOB has no
// escape character, so the bracket set simply names the backslash twice. A digest must be exactly
// 16 lower-case hex digits.
std::string crash_events(const std::string& kinds) {
  return "CREATE TABLE crash_events (id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " kind TEXT NOT NULL CHECK (kind IN (" +
         kinds +
         ")),"
         " location TEXT NOT NULL CHECK (length(location) <= 64 AND location NOT GLOB '*[/\\\\]*'),"
         " app_version TEXT NOT NULL CHECK (length(app_version) BETWEEN 1 AND 32 AND app_version NOT GLOB "
         "'*[^0-9A-Za-z.+_-]*'),"
         " digest TEXT NOT NULL CHECK (length(digest) = 16 AND digest NOT GLOB '*[^0-9a-f]*'),"
         " occurred_at INTEGER NOT NULL CHECK (occurred_at >= 0), acknowledged_at INTEGER);"
         "CREATE INDEX idx_crash_events_time ON crash_events(occurred_at);";
}

// The first forms of the base tables; `extra` holds the columns a later
// version adds, in the order of addition.
struct Extra {
  // Each string is pasted straight after a table's last column, so a non-empty one must begin with
  // a comma. Empty strings give the first form of the tables.
  std::string sources, units, ops, cache, exports;
};

// Added columns go at the very end of each table because ALTER TABLE ADD COLUMN appends them there
// in the stored statement. Putting one in its logical place would make a freshly written file
// differ in text from an upgraded one.
std::string base_tables(const Extra& x) {
  return "CREATE TABLE sources (id TEXT PRIMARY KEY, platform TEXT NOT NULL, canonical_path TEXT NOT NULL,"
         " display_name TEXT, fingerprint TEXT, quillory_project_id TEXT,"
         " created_at INTEGER NOT NULL DEFAULT (unixepoch()), updated_at INTEGER NOT NULL DEFAULT (unixepoch()),"
         " last_seen_at INTEGER, status TEXT NOT NULL DEFAULT 'active', settings_json TEXT" +
         x.sources +
         ");"
         "CREATE TABLE source_units (id TEXT PRIMARY KEY,"
         " source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE, external_id TEXT NOT NULL,"
         " title TEXT, structure_path_json TEXT, unit_type TEXT, order_index INTEGER NOT NULL DEFAULT 0,"
         " content_hash TEXT, metadata_json TEXT, quillory_document_id TEXT, quillory_version TEXT,"
         " last_synced_at INTEGER, deleted_at INTEGER" +
         x.units +
         ");"
         "CREATE INDEX idx_source_units_source ON source_units(source_id);"
         "CREATE TABLE sync_operations (id TEXT PRIMARY KEY,"
         " source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,"
         " source_unit_id TEXT REFERENCES source_units(id) ON DELETE SET NULL, operation_type TEXT NOT NULL,"
         " idempotency_key TEXT NOT NULL, content_hash TEXT, status TEXT NOT NULL DEFAULT 'pending',"
         " attempts INTEGER NOT NULL DEFAULT 0, next_retry_at INTEGER, error_code TEXT,"
         " created_at INTEGER NOT NULL DEFAULT (unixepoch())" +
         x.ops +
         ");"
         "CREATE TABLE validation_cache (id TEXT PRIMARY KEY,"
         " source_unit_id TEXT REFERENCES source_units(id) ON DELETE CASCADE, content_hash TEXT NOT NULL,"
         " canon_version TEXT, validation_mode TEXT, result_json_redacted TEXT,"
         " issue_count INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT (unixepoch()),"
         " expires_at INTEGER, stale_reason TEXT" +
         x.cache +
         ");"
         "CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL,"
         " updated_at INTEGER NOT NULL DEFAULT (unixepoch()));"
         "CREATE TABLE diagnostic_exports (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL DEFAULT (unixepoch()),"
         " user_confirmed INTEGER NOT NULL DEFAULT 0, included_categories_json TEXT, redaction_version TEXT" +
         x.exports + ");";
}

// These can run only once all four tables have their account_id column, so build_fixture executes
// them after its ALTER loop.
const std::string kAccountIndexes =
    "CREATE INDEX idx_sources_account ON sources(account_id);"
    "CREATE INDEX idx_source_units_account ON source_units(account_id);"
    "CREATE INDEX idx_sync_ops_account ON sync_operations(account_id);"
    "CREATE INDEX idx_validation_cache_account ON validation_cache(account_id);";
const std::string kIdempotencyIndex =
    "CREATE UNIQUE INDEX idx_sync_ops_idempotency ON sync_operations(idempotency_key);";
// The partial index makes a digest unique just among rows still waiting for upload. An uploaded
// row may share its digest with one pending row, and rows without a digest do not collide.
const std::string kUnackedDigestIndex =
    "CREATE UNIQUE INDEX idx_diagnostic_exports_unacked_digest ON diagnostic_exports(bundle_digest)"
    " WHERE uploaded_at IS NULL AND bundle_digest IS NOT NULL;";
// project_id is part of the primary key, so the same source and external_id can hold a separate
// row for each project. Rows go away with their source through the cascade.
const std::string kBindings =
    "CREATE TABLE unit_project_bindings (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,"
    " project_id TEXT NOT NULL, external_id TEXT NOT NULL, content_hash TEXT, quillory_document_id TEXT,"
    " quillory_version TEXT, account_id TEXT, PRIMARY KEY (source_id, project_id, external_id));"
    "CREATE INDEX idx_unit_project_bindings_account ON unit_project_bindings(account_id);"
    "CREATE INDEX idx_unit_project_bindings_source ON unit_project_bindings(source_id);";
// account_id is NOT NULL because SQLite treats NULLs in a primary key like this one as distinct,
// which would let the same decision be stored twice.
const std::string kDecisions =
    "CREATE TABLE source_identity_decisions (account_id TEXT NOT NULL DEFAULT '', canonical_path TEXT NOT NULL,"
    " fingerprint TEXT NOT NULL, choice TEXT NOT NULL CHECK (choice IN ('separate','replace')),"
    " decided_at INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY (account_id, canonical_path, fingerprint));";

// Indexes a store gains for the sync statements once it is kept for use;
// they change no table and no version, so an older build still opens it.
const std::string kSyncIndexes =
    "CREATE INDEX idx_sync_ops_source_status ON sync_operations(source_id, status, created_at);"
    "CREATE INDEX idx_sync_ops_unit_time ON sync_operations(source_unit_id, created_at);"
    "CREATE INDEX idx_sync_ops_account_time ON sync_operations(account_id, created_at);"
    "CREATE INDEX idx_sync_ops_account_pending ON sync_operations(account_id) WHERE status = 'pending';"
    "CREATE INDEX idx_sync_ops_retry ON sync_operations(source_id, next_retry_at) WHERE next_retry_at IS NOT NULL;"
    "CREATE INDEX idx_source_units_live ON source_units(source_id) WHERE deleted_at IS NULL;"
    "CREATE INDEX idx_source_units_synced ON source_units(account_id, last_synced_at);";

// Writes the final schema in one go, without any ALTER, as the yardstick for files that reached it
// step by step.
std::string expected_v13_ddl() {
  // The initialisers follow the field order of Extra: sources, units, ops, cache, exports. Within
  // a string the columns stand in the order the versions added them, so account_id from version 4
  // comes before title_generation and document_title from version 8.
  const Extra all{", account_id TEXT", ", account_id TEXT, title_generation INTEGER NOT NULL DEFAULT 0",
                  ", account_id TEXT, document_title TEXT", ", account_id TEXT",
                  ", event_ids_json TEXT, crash_event_id INTEGER, bundle_digest TEXT, uploaded_at INTEGER"};
  // Indexes must follow the tables they name. Beyond that the order does not matter, since the
  // comparison is keyed by object name.
  return base_tables(all) + kIdempotencyIndex + kAccountIndexes + diagnostic_events(kSubsystems7, kCodes13) +
         crash_events(kKinds10) + kUnackedDigestIndex + kBindings + kDecisions;
}

// A file as the build that wrote schema version `v` left it (v <= 0: empty).
void build_fixture(const std::filesystem::path& path, int v) {
  // For v <= 0 no table is made, yet the version is still written at the end. user_version is a
  // signed number, so -1 is stored as it is.
  SqliteFile f(path);
  if (v >= 1) f.exec(base_tables({}));
  if (v >= 2) f.exec(kIdempotencyIndex);
  if (v >= 3) f.exec("INSERT INTO settings (key, value_json) VALUES ('content_hash_algo', '\"fnv1a\"');");
  if (v >= 4) {
    // The columns are added with ALTER and not written into base_tables, so the stored text is the
    // one SQLite itself produces for an upgraded table.
    for (const char* t : {"sources", "source_units", "sync_operations", "validation_cache"}) {
      f.exec(std::string("ALTER TABLE ") + t + " ADD COLUMN account_id TEXT;");
    }
    f.exec(kAccountIndexes);
  }
  // The journal tables are created directly with the lists that fit v, not widened in place. For v
  // = 8 that gives kSubsystems7, kCodes5 and kKinds9; for v = 12 it gives kSubsystems7, kCodes5
  // and kKinds10.
  if (v >= 5)
    f.exec(diagnostic_events(v >= 7 ? kSubsystems7 : kSubsystems6, v >= 13 ? kCodes13 : kCodes5) +
           crash_events(v >= 10 ? kKinds10 : kKinds9));
  if (v >= 6) {
    f.exec(
        "ALTER TABLE diagnostic_exports ADD COLUMN event_ids_json TEXT;"
        "ALTER TABLE diagnostic_exports ADD COLUMN crash_event_id INTEGER;"
        "ALTER TABLE diagnostic_exports ADD COLUMN bundle_digest TEXT;"
        "ALTER TABLE diagnostic_exports ADD COLUMN uploaded_at INTEGER;" +
        kUnackedDigestIndex);
  }
  if (v >= 8) {
    // Both tables already carry account_id from the version 4 block, so these columns land behind
    // it, as in expected_v13_ddl.
    f.exec(
        "ALTER TABLE source_units ADD COLUMN title_generation INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE sync_operations ADD COLUMN document_title TEXT;");
  }
  if (v >= 9) f.exec(kBindings);
  // Version 12 has no block of its own: its fixture has the same tables as version 11 and differs
  // in the version number alone.
  if (v >= 11) f.exec(kDecisions);
  f.exec("PRAGMA user_version = " + std::to_string(v) + ";");
}

// Name -> type, table and statement text with white space and identifier
// quotes removed (a renamed table's text names it in quotes).
std::map<std::string, std::string> schema_of(const std::filesystem::path& path) {
  // Opens its own connection, so it sees what has been committed to the file. System entries are
  // included too, such as the automatic indexes behind primary keys and sqlite_sequence.
  SqliteFile f(path);
  std::map<std::string, std::string> out;
  for (const std::string& row : f.rows("SELECT name, type, tbl_name, sql FROM sqlite_master")) {
    std::string normal;
    for (char c : row) {
      // Without this, a rebuilt table whose stored text begins CREATE TABLE "crash_events" would
      // differ from one created as crash_events, although both have the same columns and checks.
      if (c != ' ' && c != '\n' && c != '\t' && c != '"') normal += c;
    }
    // The rows come back with their columns joined by '|', so the text before the first one is the
    // object's name. The key is cut from the raw row, the value from the reduced one.
    out[row.substr(0, row.find('|'))] = normal;
  }
  return out;
}

// May be called repeatedly for the same directory, as the partial-column test does in its loop.
// The old file is removed first because the CREATE TABLE statements would fail on tables that
// exist.
std::map<std::string, std::string> expected_schema(const TempDir& dir) {
  const auto path = dir / "expected.sqlite3";
  std::filesystem::remove(path);
  {
    SqliteFile f(path);
    f.exec(expected_v13_ddl());
  }
  return schema_of(path);
}

// Throws where the other checks use ASSERT, because a gtest ASSERT cannot be used in a function
// that returns a value. The handle is moved out to the caller; a bare call such as open_ok(path);
// drops it at the end of the statement, which closes the file before the next line reads it.
db::Db open_ok(const std::filesystem::path& path) {
  auto handle = db::Db::open(path.string());
  if (!handle) throw std::runtime_error("open failed: " + handle.error().display());
  return std::move(handle).value();
}

std::vector<std::string> settings_rows(const std::filesystem::path& path) {
  SqliteFile f(path);
  return f.rows("SELECT key, value_json FROM settings ORDER BY key");
}

// The path does not exist before the open, so everything found afterwards was put there by it.
// Comparing the whole settings table also shows that a new file gets no legacy_adoption_pending
// row.
TEST(SchemaLadder, NewFileIsAtThirteenWithTheFullSchemaAndOnlyTheHashSetting) {
  TempDir dir;
  const auto path = dir / "companion.sqlite3";
  {
    db::Db handle = open_ok(path);
    EXPECT_FALSE(handle.account_scope().has_value());
  }
  SqliteFile f(path);
  EXPECT_EQ(f.user_version(), 13);
  EXPECT_EQ(schema_of(path), expected_schema(dir));
  EXPECT_EQ(settings_rows(path), std::vector<std::string>{"content_hash_algo|\"fnv1a\""});
}

TEST(SchemaLadder, EveryEarlierVersionUpgradesToTheSameSchema) {
  TempDir dir;
  const auto expected = expected_schema(dir);
  // Runs from -1 to 12: both -1 and 0 stand for a file without tables, and 12 is one step short of
  // the target.
  for (int v = -1; v <= 12; ++v) {
    SCOPED_TRACE("found version " + std::to_string(v));
    // The file name uses v + 1, so version -1 becomes v0 and version 12 becomes v13; the names are
    // unique but are not the versions.
    const auto path = dir / ("v" + std::to_string(v + 1) + ".sqlite3");
    build_fixture(path, v);
    {
      db::Db handle = open_ok(path);
      EXPECT_FALSE(handle.account_scope().has_value());
    }
    SqliteFile f(path);
    EXPECT_EQ(f.user_version(), 13);
    EXPECT_EQ(schema_of(path), expected);
    // Only files that held data before accounts existed get the adoption marker.
    const bool legacy = v >= 1 && v <= 3;
    EXPECT_EQ(f.one("SELECT COUNT(*) FROM settings WHERE key = 'legacy_adoption_pending' AND value_json = 'true'"),
              legacy ? "1" : "0");
    EXPECT_EQ(f.one("SELECT value_json FROM settings WHERE key = 'content_hash_algo'"), "\"fnv1a\"");
  }
}

// Starting at version 3 makes the open cross the step that sets the marker. The odd updated_at of
// 7 would reveal a rewrite of the row even if the value came out the same.
TEST(SchemaLadder, ExistingAdoptionMarkerIsLeftAlone) {
  TempDir dir;
  const auto path = dir / "companion.sqlite3";
  build_fixture(path, 3);
  {
    SqliteFile f(path);
    f.exec("INSERT INTO settings (key, value_json, updated_at) VALUES ('legacy_adoption_pending', 'false', 7);");
  }
  open_ok(path);
  SqliteFile f(path);
  EXPECT_EQ(f.one("SELECT value_json || '|' || updated_at FROM settings WHERE key = 'legacy_adoption_pending'"),
            "false|7");
}

// Five sources cover the cases. Source a has no account and gets a plain key; b has one and gets a
// key with that account's prefix; c and d get no row; e already has a setting, and its 'proj-old'
// wins over the column's 'proj-new'.
TEST(SchemaLadder, VersionEightStampsBoundProjectsOnceWithTheRowsAccount) {
  TempDir dir;
  const auto path = dir / "companion.sqlite3";
  build_fixture(path, 8);
  {
    SqliteFile f(path);
    f.exec(
        "INSERT INTO sources (id, platform, canonical_path, quillory_project_id, account_id) VALUES"
        " ('scrivener:a', 'scrivener', '/a', 'proj-1', NULL),"
        " ('acct:0123456789abcdef:scrivener:b', 'scrivener', '/b', 'proj-2', '0123456789abcdef'),"
        " ('final_draft:c', 'final_draft', '/c', '', NULL),"
        " ('final_draft:d', 'final_draft', '/d', NULL, NULL),"
        " ('final_draft:e', 'final_draft', '/e', 'proj-new', NULL);"
        "INSERT INTO settings (key, value_json) VALUES ('sync_bound_project:final_draft:e', 'proj-old');");
  }
  open_ok(path);
  // The account shows up twice in the first key: once as the scope prefix and once because the
  // source's own id begins with it. The plain keys show that the prefix comes from each row, not
  // from a scope on the handle, which has none at this point.
  EXPECT_EQ(settings_rows(path),
            (std::vector<std::string>{
                "acct:0123456789abcdef:sync_bound_project:acct:0123456789abcdef:scrivener:b|proj-2",
                "content_hash_algo|\"fnv1a\"",
                "sync_bound_project:final_draft:e|proj-old",
                "sync_bound_project:scrivener:a|proj-1",
            }));
}

// The unique index of version 6 cannot be created while pending duplicates exist, so they have to
// be removed first. Among the d1 rows, 'first-uploaded' is outside the index because it has an
// upload time; of the three pending ones the earliest by rowid, 'second', stays, and 'third' and
// 'fourth' go.
TEST(SchemaLadder, VersionFiveKeepsOnePendingManifestPerDigest) {
  TempDir dir;
  const auto path = dir / "companion.sqlite3";
  build_fixture(path, 5);
  {
    SqliteFile f(path);
    // Version 5 files gained the manifest columns through an index that did
    // not yet refuse duplicates.
    f.exec(
        "ALTER TABLE diagnostic_exports ADD COLUMN event_ids_json TEXT;"
        "ALTER TABLE diagnostic_exports ADD COLUMN crash_event_id INTEGER;"
        "ALTER TABLE diagnostic_exports ADD COLUMN bundle_digest TEXT;"
        "ALTER TABLE diagnostic_exports ADD COLUMN uploaded_at INTEGER;"
        "CREATE INDEX idx_diagnostic_exports_digest ON diagnostic_exports(bundle_digest);"
        "INSERT INTO diagnostic_exports (id, bundle_digest, uploaded_at) VALUES"
        " ('second', 'd1', NULL), ('first-uploaded', 'd1', 100), ('third', 'd1', NULL),"
        " ('fourth', 'd1', NULL), ('other', 'd2', NULL), ('no-digest-1', NULL, NULL),"
        " ('no-digest-2', NULL, NULL);");
  }
  open_ok(path);
  SqliteFile f(path);
  EXPECT_EQ(f.rows("SELECT id FROM diagnostic_exports ORDER BY rowid"),
            (std::vector<std::string>{"second", "first-uploaded", "other", "no-digest-1", "no-digest-2"}));
  // The older, non-unique index must be gone too, or the schema would hold one object more than
  // the expected one.
  EXPECT_EQ(f.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_diagnostic_exports_digest'"), "0");
  EXPECT_EQ(schema_of(path), expected_schema(dir));
}

// The highest row of each table is inserted and then deleted, so its id lives on in
// sqlite_sequence alone. A rebuild that copied just the rows would lose it.
TEST(SchemaLadder, RebuiltJournalTablesKeepTheirRowsAndIdentifiers) {
  TempDir dir;
  const auto path = dir / "companion.sqlite3";
  build_fixture(path, 6);
  {
    SqliteFile f(path);
    f.exec(
        "INSERT INTO diagnostic_events (id, subsystem, code, occurred_at, acknowledged_at) VALUES"
        " (4, 'sync', 'sync_failed', 10, NULL), (9, 'auth', 'session_restore_failed', 20, 30),"
        " (11, 'sync', 'sync_failed', 40, NULL);"
        "DELETE FROM diagnostic_events WHERE id = 11;"
        "INSERT INTO crash_events (id, kind, location, app_version, digest, occurred_at) VALUES"
        " (3, 'other', 'unknown', '0.1.0', '0123456789abcdef', 5), (7, 'abnormal_exit', 'main.x:1', '0.1.1',"
        " 'fedcba9876543210', 6);"
        "DELETE FROM crash_events WHERE id = 7;");
  }
  open_ok(path);
  SqliteFile f(path);
  EXPECT_EQ(f.rows("SELECT id, subsystem, code, occurred_at, acknowledged_at FROM diagnostic_events ORDER BY id"),
            (std::vector<std::string>{"4|sync|sync_failed|10|NULL", "9|auth|session_restore_failed|20|30"}));
  EXPECT_EQ(f.rows("SELECT id, kind, location, app_version, digest, occurred_at FROM crash_events"),
            (std::vector<std::string>{"3|other|unknown|0.1.0|0123456789abcdef|5"}));
  // The new kinds are accepted, and a deleted identifier is never handed out again.
  f.exec(
      "INSERT INTO diagnostic_events (subsystem, code, occurred_at) VALUES ('diagnostics', 'sync_failed', 1);"
      "INSERT INTO diagnostic_events (subsystem, code, occurred_at) VALUES ('validation', 'validation_failed', 2);"
      "INSERT INTO crash_events (kind, location, app_version, digest, occurred_at)"
      " VALUES ('event_loop_destroyed_state', 'unknown', '1', '0000000000000000', 1);");
  // Ids 4, 9 and 11 were used, so the two inserts get 12 and 13. Had the sequence been reset to
  // the highest surviving row, they would get 10 and 11.
  EXPECT_EQ(f.one("SELECT MAX(id) FROM diagnostic_events"), "13");
  // Id 7 was used and deleted, so the next is 8; counting from the surviving row 3 would give 4.
  EXPECT_EQ(f.one("SELECT MAX(id) FROM crash_events"), "8");
}

// A file that an older build left half-way through adding columns.
TEST(SchemaLadder, ColumnsThatAlreadyExistAreNotAddedAgain) {
  TempDir dir;
  // Each version is the one just before a step that adds several columns. One of them is present
  // beforehand, so the open must skip it and still add the rest: SQLite reports an error when a
  // column name is added twice.
  for (int v : {3, 7}) {
    SCOPED_TRACE(v);
    const auto path = dir / ("partial" + std::to_string(v) + ".sqlite3");
    build_fixture(path, v);
    {
      SqliteFile f(path);
      if (v == 3) f.exec("ALTER TABLE sources ADD COLUMN account_id TEXT;");
      // The early column sits directly after account_id, the same place the step would give it, so
      // the text can still match the expected schema.
      if (v == 7) f.exec("ALTER TABLE source_units ADD COLUMN title_generation INTEGER NOT NULL DEFAULT 0;");
    }
    open_ok(path);
    EXPECT_EQ(schema_of(path), expected_schema(dir));
  }
}

// The files hold a table unknown to the store, so a match after the open shows that the version
// number alone decided that nothing was to be done. A version above 13 is accepted, not refused.
TEST(SchemaLadder, CurrentAndNewerFilesAreLeftByteForByte) {
  TempDir dir;
  for (int v : {13, 14}) {
    SCOPED_TRACE(v);
    const auto path = dir / ("v" + std::to_string(v) + ".sqlite3");
    {
      SqliteFile f(path);
      f.exec("CREATE TABLE something_else (x); PRAGMA user_version = " + std::to_string(v) + ";");
    }
    // Read after the writing connection has closed and before the store opens the file, so a
    // difference can come only from that open.
    const std::string before = test_support::read_file(path);
    {
      db::Db handle = open_ok(path);
      EXPECT_FALSE(handle.account_scope().has_value());
    }
    EXPECT_EQ(test_support::read_file(path), before);
  }
}

// Kept for use, a current store keeps its version, tables and rows and
// gains the sync indexes and the write-ahead log, again when an older build
// dropped them. A file without the tables they need is left without them.
TEST(SchemaLadder, AStoreKeptForUseGainsOnlyTheSyncIndexesAndTheLog) {
  TempDir dir;
  const auto expected = [&] {
    const auto path = dir / "expected.sqlite3";
    // The temporary connection closes at the end of this statement, before schema_of opens the
    // file again.
    SqliteFile(path).exec(expected_v13_ddl() + kSyncIndexes);
    return schema_of(path);
  }();
  const auto current = dir / "v12.sqlite3";
  // The fixture is at version 11, so the first open upgrades the tables and tune_for_saves then
  // works on a current store.
  build_fixture(current, 11);
  open_ok(current).tune_for_saves();
  // Write-ahead mode is recorded in the file and can be left only while no other connection is
  // open, which is why the store's handle has to be gone by now. Dropping two of the indexes
  // leaves the others in place, so the second call meets a mixture of present and absent ones.
  SqliteFile(current).exec(
      "DROP INDEX idx_sync_ops_source_status; DROP INDEX idx_sync_ops_unit_time; PRAGMA journal_mode = DELETE;"
      "INSERT INTO settings (key, value_json) VALUES ('kept', '1');");
  open_ok(current).tune_for_saves();
  SqliteFile f(current);
  EXPECT_EQ(f.user_version(), db::kSchemaVersion);
  EXPECT_EQ(schema_of(current), expected);
  EXPECT_EQ(f.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(f.one("SELECT value_json FROM settings WHERE key = 'kept'"), "1");

  // The version says current but there is no sync_operations or source_units table to index.
  // tune_for_saves must cope with that and add no object of its own.
  const auto foreign = dir / "other.sqlite3";
  SqliteFile(foreign).exec(
      "CREATE TABLE something_else (x); PRAGMA user_version = " + std::to_string(db::kSchemaVersion) + ";");
  open_ok(foreign).tune_for_saves();
  EXPECT_EQ(SqliteFile(foreign).rows("SELECT name FROM sqlite_master"), std::vector<std::string>{"something_else"});
}

TEST(SchemaLadder, UnusablePathsAndFilesFailWithTheirError) {
  TempDir dir;
  // The explicit length of 8 keeps the NUL and the 'b' after it. Built from the literal alone, the
  // string would end at "/tmp/a" and be an ordinary path.
  auto nul = db::Db::open(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), db::Error::Kind::InvalidPath);

  const auto garbage = dir / "not-a-database.sqlite3";
  // SQLite reads a file's header on first use and not when opening it, so this error arises once
  // the open runs its first statement. The later read checks that the refused file was not
  // overwritten.
  test_support::write_file(garbage, std::string(4096, 'x'));
  auto bad = db::Db::open(garbage.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), SQLITE_NOTADB);
  EXPECT_EQ(test_support::read_file(garbage), std::string(4096, 'x'));

  auto missing_dir = db::Db::open((dir / "no" / "such" / "dir.sqlite3").string());
  ASSERT_FALSE(missing_dir.ok());
  // The low byte of an extended result code is the primary code: SQLITE_CANTOPEN_ISDIR, for
  // example, is 526, and 526 & 0xff is 14, SQLITE_CANTOPEN.
  EXPECT_EQ(missing_dir.error().code() & 0xff, SQLITE_CANTOPEN);
}

// A failure after any step, or inside it, leaves a file that the next open
// brings to 13; the version names exactly the steps that stand.
TEST(SchemaLadder, FailureAtAnyStepIsFinishedByTheNextOpen) {
  TempDir dir;
  const auto expected = expected_schema(dir);
  int n = 0;
  // One start without tables and one at version 3, which has data from before accounts. Steps run
  // from 'A' to 'L', so the first start gives 24 cases and the second, beginning at 'D', gives 18.
  for (int found : {0, 3}) {
    for (char step = 'A'; step <= 'L'; ++step) {
      // The first step still to run: a file at version 3 has A, B and C behind it, so its first is
      // 'D'.
      const char first = found <= 0 ? 'A' : static_cast<char>('A' + found);
      if (step < first) continue;
      for (bool before_commit : {false, true}) {
        SCOPED_TRACE(std::string("found ") + std::to_string(found) + " step " + step +
                     (before_commit ? " before commit" : " after commit"));
        const auto path = dir / ("f" + std::to_string(n++) + ".sqlite3");
        build_fixture(path, found);
        auto failed = db::DbTestAccess::open_with_fault(path.string(), {step, before_commit});
        ASSERT_FALSE(failed.ok());
        {
          SqliteFile f(path);
          const char last = before_commit ? static_cast<char>(step - 1) : step;  // the last step that stands
          // Letters and versions run together up to J, which gives 10; K then leaves version 12
          // and L leaves 13, so no interrupted file stands at 11.
          int version = last == 'L' ? 13 : last == 'K' ? 12 : last - 'A' + 1;
          // For found 3, a fault in D before its commit gives last = 'C' and the version stays 3.
          // For found 0, a fault after C also leaves 0, while one in E before its commit leaves 4.
          // A new file stopped at 1 to 3 would look like one with older data and get the adoption
          // marker on the next open.
          if (last < first || (found <= 0 && last < 'D')) version = found;  // a new file's A to D stand together
          EXPECT_EQ(f.user_version(), version);
        }
        open_ok(path);
        SqliteFile f(path);
        EXPECT_EQ(f.user_version(), 13);
        EXPECT_EQ(schema_of(path), expected);
        // Also checks that the retry neither loses the marker nor adds it to a file that began
        // empty.
        EXPECT_EQ(f.one("SELECT COUNT(*) FROM settings WHERE key = 'legacy_adoption_pending'"),
                  found >= 1 && found <= 3 ? "1" : "0");
      }
    }
  }
}

// Step J takes version 9 to 10 and replaces crash_events to admit the new kind. The fault comes
// before its commit, so the rollback must bring back the old table, its row and the version
// together.
TEST(SchemaLadder, FailedCrashRebuildLeavesTableAndVersionAsTheyWere) {
  TempDir dir;
  const auto path = dir / "companion.sqlite3";
  build_fixture(path, 9);
  {
    SqliteFile f(path);
    f.exec(
        "INSERT INTO crash_events (id, kind, location, app_version, digest, occurred_at)"
        " VALUES (5, 'other', 'unknown', '0.1.0', '0123456789abcdef', 1);");
  }
  const auto before = schema_of(path);
  ASSERT_FALSE(db::DbTestAccess::open_with_fault(path.string(), {'J', true}).ok());
  SqliteFile f(path);
  EXPECT_EQ(f.user_version(), 9);
  EXPECT_EQ(schema_of(path), before);
  EXPECT_EQ(f.rows("SELECT id, kind FROM crash_events"), std::vector<std::string>{"5|other"});
}

}  // namespace
