/*
 * Checks the rules that the database schema enforces by itself: cascades, unique indexes and row
 * checks. Raw SQL goes through run(), whose result tells whether the database took it, and one()
 * reads back what is left. Later statements in a test build on rows that earlier ones inserted, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "helpers/db_test_access.hpp"
#include "helpers/store_fixture.hpp"
#include "store/db.hpp"

namespace {

using test_support::SqliteFile;

class Tables : public test_support::StoreTest {
 protected:
  // Statements through the store's own connection, which enforces foreign keys.
  bool run(const std::string& sql) { return db::DbTestAccess::exec(*handle_, sql).ok(); }
  // Opens the database file anew for each query, apart from the store's connection, so it sees
  // only what run() has already committed.
  std::string one(const std::string& sql) { return SqliteFile(path_).one(sql); }
};

// Sources "s" and "t" get matching rows, so deleting "s" shows both what goes with it and that the
// rows of "t" stay. The decision is tied to a path and not to a source id, which is why it
// outlives the source.
TEST_F(Tables, DeletingASourceCascadesToItsRowsButNotToDecisions) {
  ASSERT_TRUE(run(
      "INSERT INTO sources (id, platform, canonical_path) VALUES ('s', 'scrivener', '/p'), ('t', 'scrivener', '/q');"
      "INSERT INTO source_units (id, source_id, external_id) VALUES ('s:u', 's', 'u'), ('t:u', 't', 'u');"
      "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key)"
      " VALUES ('o1', 's', 's:u', 'create', 'k1'), ('o2', 't', 't:u', 'create', 'k2');"
      "INSERT INTO validation_cache (id, source_unit_id, content_hash) VALUES ('v1', 's:u', 'h'), ('v2', 't:u', 'h');"
      "INSERT INTO unit_project_bindings (source_id, project_id, external_id) VALUES ('s', 'p', 'u');"
      "INSERT INTO source_identity_decisions (canonical_path, fingerprint, choice) VALUES ('/p', 'f', 'replace');"
      "DELETE FROM sources WHERE id = 's';"));
  // One digit for each table, in the order of the query. Units, operations and cached validations
  // each keep the row of "t", the only binding belonged to "s" and is gone, and the decision
  // remains: 1, 1, 1, 0, 1.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM source_units) || (SELECT COUNT(*) FROM sync_operations) ||"
                " (SELECT COUNT(*) FROM validation_cache) || (SELECT COUNT(*) FROM unit_project_bindings) ||"
                " (SELECT COUNT(*) FROM source_identity_decisions)"),
            "11101");
  // A deleted unit leaves its operations behind without the link.
  ASSERT_TRUE(run("DELETE FROM source_units WHERE id = 't:u';"));
  // Concatenating NULL gives NULL in SQL, so IFNULL is needed to make the missing link visible.
  EXPECT_EQ(one("SELECT id || '|' || IFNULL(source_unit_id, 'NULL') FROM sync_operations"), "o2|NULL");
  EXPECT_EQ(one("SELECT account_id = '' FROM source_identity_decisions"), "1");
}

TEST_F(Tables, UniqueIndexesRefuseDuplicatesWhereTheyApply) {
  ASSERT_TRUE(
      run("INSERT INTO sources (id, platform, canonical_path) VALUES ('s', 'scrivener', '/p');"
          "INSERT INTO sync_operations (id, source_id, operation_type, idempotency_key)"
          " VALUES ('o1', 's', 'create', 'k');"));
  // The id differs, so it is the repeated idempotency key within the same source that gets
  // refused.
  EXPECT_FALSE(
      run("INSERT INTO sync_operations (id, source_id, operation_type, idempotency_key)"
          " VALUES ('o2', 's', 'create', 'k');"));
  ASSERT_TRUE(run("INSERT INTO diagnostic_exports (id, bundle_digest) VALUES ('e1', 'd');"));
  EXPECT_FALSE(run("INSERT INTO diagnostic_exports (id, bundle_digest) VALUES ('e2', 'd');"));
  // A digest must be unique only among exports not yet uploaded. Once e1 has an upload time, e2
  // may carry the same digest that was refused just before.
  ASSERT_TRUE(run("UPDATE diagnostic_exports SET uploaded_at = 1 WHERE id = 'e1';"));
  EXPECT_TRUE(run("INSERT INTO diagnostic_exports (id, bundle_digest) VALUES ('e2', 'd');"));
}

TEST_F(Tables, JournalChecksRefuseMalformedRows) {
  // Values are pasted between quotes, so a test value must not contain one: the resulting syntax
  // error would return false just like a refused check.
  auto crash = [&](const std::string& kind, const std::string& location, const std::string& version,
                   const std::string& digest) {
    return run("INSERT INTO crash_events (kind, location, app_version, digest, occurred_at) VALUES ('" + kind + "', '" +
               location + "', '" + version + "', '" + digest + "', 1);");
  };
  // The digest has to be 16 lowercase hex digits; further down the same digits in upper case and a
  // version of 15 digits are both refused.
  const std::string ok_digest = "0123456789abcdef";
  EXPECT_TRUE(crash("event_loop_destroyed_state", "tray.x:12", "0.1.24", ok_digest));
  // The longest location that is accepted, 64 characters, while 65 are refused below. The version
  // shows that plus, underscore and hyphen are allowed besides letters, digits and dots.
  EXPECT_TRUE(crash("other", std::string(64, 'a'), "1.0.0+build_1-rc", ok_digest));
  EXPECT_FALSE(crash("panic", "unknown", "1", ok_digest));
  // A location may name a file and line but no directory, with either kind of slash.
  EXPECT_FALSE(crash("other", "src/tray.x:12", "1", ok_digest));
  EXPECT_FALSE(crash("other", "src\\tray.x:12", "1", ok_digest));
  EXPECT_FALSE(crash("other", std::string(65, 'a'), "1", ok_digest));
  EXPECT_FALSE(crash("other", "unknown", "0.1 24", ok_digest));
  EXPECT_FALSE(crash("other", "unknown", "", ok_digest));
  EXPECT_FALSE(crash("other", "unknown", "1", "0123456789ABCDEF"));
  EXPECT_FALSE(crash("other", "unknown", "1", "0123456789abcde"));

  // Zero is the earliest time accepted and -1 is refused. The subsystem must come from a fixed
  // set, which has "diagnostics" but not "ui".
  EXPECT_TRUE(
      run("INSERT INTO diagnostic_events (subsystem, code, occurred_at) VALUES ('diagnostics', 'sync_failed', 0);"));
  EXPECT_FALSE(run("INSERT INTO diagnostic_events (subsystem, code, occurred_at) VALUES ('ui', 'sync_failed', 0);"));
  EXPECT_FALSE(run("INSERT INTO diagnostic_events (subsystem, code, occurred_at) VALUES ('sync', 'sync_failed', -1);"));
  EXPECT_FALSE(
      run("INSERT INTO source_identity_decisions (canonical_path, fingerprint, choice) VALUES ('/p', 'f', 'keep');"));
}

}  // namespace
