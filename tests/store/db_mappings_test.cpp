// Unit mappings, project rebinding and unit renames.
#include <gtest/gtest.h>

#include <set>

#include "helpers/registry_fixture.hpp"
#include "store/db_mappings.hpp"
#include "store/db_settings.hpp"
#include "store/db_sync_ops.hpp"

namespace {

using test_support::must;
using test_support::must_ok;
using Rows = std::vector<std::string>;
using db::UnitMapping;

// Gives each test a source "s" to hang its units on. The base SetUp must run first, because
// add_source works on the database it prepares.
class Mappings : public test_support::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    add_source("s");
  }
  // Both values are pasted into the SQL as they are, so callers pass quoted literals such as
  // "'d'", or NULL. Writing directly skips the checks of set_unit_mapping.
  void map(const std::string& external, const char* document, const char* version) {
    sql().exec(std::string("UPDATE source_units SET quillory_document_id = ") + document +
               ", quillory_version = " + version + " WHERE external_id = '" + external + "'");
  }
};

TEST_F(Mappings, AMappingNeedsBothValuesOnALiveUnit) {
  add_unit("s", "u");
  struct Case {
    const char* document;
    const char* version;
    bool tombstoned;
    std::optional<UnitMapping> expected;
  } cases[] = {
      {"'d'", "'v'", false, UnitMapping{"d", "v"}},
      {"'d'", "''", false, std::nullopt},
      {"NULL", "'v'", false, std::nullopt},
      {"'d'", "'v'", true, std::nullopt},
  };
  // One unit serves all cases, so mapping and tombstone are both set again each time. An empty
  // version counts as no mapping, just like a NULL document, and a deleted unit has none even with
  // both values stored.
  for (const auto& c : cases) {
    map("u", c.document, c.version);
    sql().exec(std::string("UPDATE source_units SET deleted_at = ") + (c.tombstoned ? "1" : "NULL"));
    EXPECT_EQ(must(db().mappings().unit_mapping("s", "u")), c.expected) << c.document << c.version;
  }
  EXPECT_EQ(must(db().mappings().unit_mapping("s", "missing")), std::nullopt);
}

TEST_F(Mappings, RecordingAMappingChecksTheBoundProjectWhenAsked) {
  add_unit("s", "u");
  add_unit("s", "gone");
  sql().exec("UPDATE source_units SET deleted_at = 1 WHERE external_id = 'gone'");
  // Without an expected project there is no check. With one, the mapping is taken only when it
  // equals the bound project exactly: "P" does not match "p", and an unbound source matches
  // nothing. A mismatch answers false, not an error.
  EXPECT_TRUE(must(db().mappings().set_unit_mapping("s", "u", "d1", "v1", std::nullopt)));
  EXPECT_FALSE(must(db().mappings().set_unit_mapping("s", "u", "d2", "v2", std::string("p"))));  // nothing bound
  must_ok(db().mappings().set_sync_bound_project("s", "p"));
  EXPECT_FALSE(must(db().mappings().set_unit_mapping("s", "u", "d2", "v2", std::string("P"))));
  // The two refused calls above have left the first mapping in place.
  EXPECT_EQ(must(db().mappings().unit_mapping("s", "u")), (UnitMapping{"d1", "v1"}));
  EXPECT_TRUE(must(db().mappings().set_unit_mapping("s", "u", "d2", "v2", std::string("p"))));
  EXPECT_EQ(must(db().mappings().unit_mapping("s", "u")), (UnitMapping{"d2", "v2"}));
  // A tombstoned unit takes no mapping, even when no project check is asked for.
  EXPECT_FALSE(must(db().mappings().set_unit_mapping("s", "gone", "d", "v", std::nullopt)));
}

TEST_F(Mappings, RebindRefusesBadProjectIdsAndSkipsTheSameProject) {
  // The empty id and one of 201 characters lie just outside the accepted lengths.
  for (const std::string& bad : {std::string(), std::string(201, 'p')}) {
    auto r = db().mappings().rebind_sync_state("s", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_refusal("project id exceeds limits"));
  }
  EXPECT_EQ(count("settings WHERE key LIKE 'sync_bound_project%'"), "0");
  // The first binding answers false because there is no earlier project to leave. True is kept for
  // an actual change of project.
  EXPECT_FALSE(must(db().mappings().rebind_sync_state("s", "p")));
  add_unit("s", "u");
  // The pending operation is the witness: rebinding to the same project must leave the queue
  // alone.
  must_ok(db().sync_ops().record_unit_sync_op("s", "s:u", "create", "k", "h", std::nullopt));
  EXPECT_FALSE(must(db().mappings().rebind_sync_state("s", "p")));
  EXPECT_EQ(count("sync_operations WHERE status = 'pending'"), "1");
  EXPECT_FALSE(in_transaction());
}

TEST_F(Mappings, AUnitThatAppearedElsewhereComesBackEmpty) {
  add_unit("s", "a", std::string("ha"));
  map("a", "'da'", "'1'");
  // The first binding keeps the unit's hash and mapping, which from now on belong to project A.
  EXPECT_FALSE(must(db().mappings().rebind_sync_state("s", "A")));
  EXPECT_TRUE(must(db().mappings().rebind_sync_state("s", "B")));
  add_unit("s", "b", std::string("hb"));
  map("b", "'db'", "'1'");
  // Leaving a project stores each unit's hash and mapping, and returning restores them. Unit a
  // gets ha and da back from its time in A, while b appeared under B and has nothing stored for A,
  // so it comes back empty and counts as unsent there.
  EXPECT_TRUE(must(db().mappings().rebind_sync_state("s", "A")));
  EXPECT_EQ(sql().rows("SELECT external_id, content_hash, quillory_document_id FROM source_units ORDER BY 1"),
            (Rows{"a|ha|da", "b|NULL|NULL"}));
  // The reverse trip: b regains hb and db, and a is empty again because it held nothing while B
  // was bound.
  EXPECT_TRUE(must(db().mappings().rebind_sync_state("s", "B")));
  EXPECT_EQ(sql().rows("SELECT external_id, content_hash, quillory_document_id FROM source_units ORDER BY 1"),
            (Rows{"a|NULL|NULL", "b|hb|db"}));
}

// A unit whose push to the old project failed waits for no retry in the new
// one, where it has never been sent; within the same project it still waits.
TEST_F(Mappings, ARebindEndsTheBackOffOfTheOldProjectsFailures) {
  const std::string a = add_unit("s", "a", std::string("ha"));
  EXPECT_FALSE(must(db().mappings().rebind_sync_state("s", "A")));
  must_ok(db().sync_ops().record_unit_sync_op("s", a, "update", "k", "h2", std::nullopt));
  // The recorded failure is what puts the unit into back-off.
  must_ok(db().sync_ops().record_unit_sync_error("s", {a}, "HTTP 404"));
  EXPECT_EQ(must(db().sync_ops().units_in_backoff("s")), (std::set<std::string>{a}));
  EXPECT_FALSE(must(db().mappings().rebind_sync_state("s", "A")));
  EXPECT_EQ(must(db().sync_ops().units_in_backoff("s")).size(), 1u);
  EXPECT_TRUE(must(db().mappings().rebind_sync_state("s", "B")));
  EXPECT_TRUE(must(db().sync_ops().units_in_backoff("s")).empty());
  // The failed operation and its error code are kept as history; the rebind ends just the waiting.
  EXPECT_EQ(sql().one("SELECT error_code FROM sync_operations"), "HTTP 404");
}

// Inside a caller's transaction a failing rebind undoes only its own writes.
TEST_F(Mappings, AFailedRebindInsideATransactionUndoesOnlyItself) {
  add_unit("s", "a", std::string("ha"));
  must_ok(db().mappings().set_sync_bound_project("s", "A"));
  // Makes the rebind fail at the point where it stores the old project's state. RAISE(ABORT)
  // undoes the single statement and leaves the transaction open, so undoing the rest is up to the
  // rebind.
  sql().exec("CREATE TRIGGER no_snapshot BEFORE INSERT ON unit_project_bindings BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto outcome = db().transaction([&]() -> db::StoreResult<void> {
    must_ok(db().settings().set_setting("caller", "1"));
    auto r = db().mappings().rebind_sync_state("s", "B");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(in_transaction());
    // Reports success despite the failed rebind, so the caller's own write is committed.
    // Afterwards 'caller' must be there and the binding must still be A.
    return {};
  });
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(sql().rows("SELECT key, value_json FROM settings WHERE key IN ('caller', 'sync_bound_project:s')"),
            (Rows{"caller|1", "sync_bound_project:s|A"}));
  EXPECT_EQ(sql().one("SELECT content_hash FROM source_units"), "ha");
}

TEST_F(Mappings, RenameRefusesUnlessExactlyOneMatchingLiveUnit) {
  const std::string u = add_unit("s", "old", std::string("h"), std::string("T"));
  add_unit("s", "dead");
  sql().exec("UPDATE source_units SET deleted_at = 1 WHERE external_id = 'dead'");
  // A tombstoned unit still occupies its external id, so it blocks a rename onto that name.
  add_unit("s", "buried");
  sql().exec("UPDATE source_units SET deleted_at = 1 WHERE external_id = 'buried'");
  // In order: same name, target taken by a tombstone, source tombstoned, other title, other hash,
  // unknown unit. Each is answered with false and must leave no transaction open.
  struct Case {
    const char *from, *to, *title, *hash;
  } cases[] = {
      {"old", "old", "T", "h"},  {"old", "buried", "T", "h"}, {"dead", "new", "T", "h"},
      {"old", "new", "T2", "h"}, {"old", "new", "T", "h2"},   {"missing", "new", "T", "h"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(must(db().mappings().rename_unit_external_id("s", c.from, c.to, c.title, c.hash))) << c.from << c.to;
    EXPECT_FALSE(in_transaction());
  }
  // A missing title is not the same as an empty one, so asking with "" finds no match.
  sql().exec("UPDATE source_units SET title = NULL WHERE id = '" + u + "'");
  EXPECT_FALSE(must(db().mappings().rename_unit_external_id("s", "old", "new", "", "h")));
  EXPECT_EQ(count("source_units WHERE external_id = 'old'"), "1");
}

TEST_F(Mappings, RenameMovesReferencesKeysAndFreeBindings) {
  const std::string u = add_unit("s", "old");
  // Only a key that starts with the unit's id is rewritten: "s:old:title:3" becomes
  // "s:new:title:3". In "x-s:old:1" the id stands further in, so that key stays, though its
  // operation moves to the new unit as well.
  must_ok(db().sync_ops().record_unit_sync_op("s", u, "update", u + ":title:3", "h", std::nullopt));
  must_ok(db().sync_ops().record_unit_sync_op("s", u, "update", "x-" + u + ":1", "h", std::nullopt));
  // Project P already has a binding for "new", so its "old" row cannot move and stays. Q has none,
  // so its row is renamed.
  sql().exec(
      "INSERT INTO unit_project_bindings (source_id, project_id, external_id) VALUES "
      "('s', 'P', 'old'), ('s', 'P', 'new'), ('s', 'Q', 'old')");
  sql().exec("INSERT INTO validation_cache (id, source_unit_id, content_hash) VALUES ('c', '" + u + "', 'h')");
  EXPECT_TRUE(must(db().mappings().rename_unit_external_id("s", "old", "new", "T", "h")));
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(sql().rows("SELECT idempotency_key, source_unit_id FROM sync_operations ORDER BY rowid"),
            (Rows{"s:new:title:3|s:new", "x-s:old:1|s:new"}));
  EXPECT_EQ(sql().rows("SELECT project_id, external_id FROM unit_project_bindings ORDER BY 1, 2"),
            (Rows{"P|new", "P|old", "Q|new"}));
  EXPECT_EQ(sql().one("SELECT source_unit_id FROM validation_cache"), "s:new");
  EXPECT_EQ(sql().one("SELECT id, external_id FROM source_units"), "s:new|new");
  EXPECT_EQ(sql().rows("PRAGMA foreign_key_check"), Rows{});
}

TEST_F(Mappings, ARenameWhoseKeyCollidesIsUndone) {
  const std::string u = add_unit("s", "old");
  add_unit("s", "other");
  must_ok(db().sync_ops().record_unit_sync_op("s", u, "update", u + ":k", "h", std::nullopt));
  // This key is what "s:old:k" would turn into, so the rename runs into the unique constraint
  // partway through.
  must_ok(db().sync_ops().record_unit_sync_op("s", "s:other", "update", "s:new:k", "h", std::nullopt));
  auto r = db().mappings().rename_unit_external_id("s", "old", "new", "T", "h");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_FALSE(in_transaction());
  // Neither the unit's id nor its operation's reference may keep a trace of the failed rename.
  EXPECT_EQ(sql().rows("SELECT id FROM source_units ORDER BY id"), (Rows{"s:old", "s:other"}));
  EXPECT_EQ(sql().one("SELECT source_unit_id FROM sync_operations WHERE idempotency_key = 's:old:k'"), "s:old");
}

}  // namespace
