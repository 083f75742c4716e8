// Sync-operation state: recording, settlement, back-off and the status.
#include <gtest/gtest.h>

#include "helpers/db_test_access.hpp"
#include "helpers/registry_fixture.hpp"
#include "store/db_account.hpp"
#include "store/db_sync_ops.hpp"
#include "store/db_units.hpp"

namespace {

using test_support::must;
using test_support::must_ok;
using Rows = std::vector<std::string>;

// Fixture with one source "s" and two units whose stored hash and title end in "-old", so a test
// can tell a baseline that settlement replaced from one it left alone.
class SyncOps : public test_support::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    add_source("s");
    u1_ = add_unit("s", "u1", std::string("h1-old"), std::string("T1-old"));
    u2_ = add_unit("s", "u2", std::string("h2-old"), std::string("T2-old"));
  }
  // The column text goes into the SELECT as it stands, so callers may pass a whole SQL expression
  // such as "next_retry_at - unixepoch()". The query has no ORDER BY, so it suits tests where the
  // unit has a single operation.
  std::string op(const std::string& unit, const std::string& column) {
    return sql().one("SELECT " + column + " FROM sync_operations WHERE source_unit_id = '" + unit + "'");
  }
  std::string u1_, u2_;
};

// Each way of failing, from each attempt count: the delay follows the count
// the row had before the statement.
TEST_F(SyncOps, BackOffFollowsTheAttemptsBeforeTheFailure) {
  // Pairs of attempts before the failure and seconds until the next retry. Counts 0 and 1 both
  // wait 60 seconds, then each further attempt doubles the wait: 4 attempts give 60 * 2^3 = 480.
  // The wait stops growing at 1920, so 7 attempts wait no longer than 6.
  const std::pair<int, int> delays[] = {{0, 60}, {1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 960}, {6, 1920}, {7, 1920}};
  enum class Way { Accepted, UnitError, SourceError };
  for (Way way : {Way::Accepted, Way::UnitError, Way::SourceError}) {
    for (auto [attempts, delay] : delays) {
      // Every round records the same key "k". With the old row still there, recording would revive
      // it instead of inserting, and its leftover error code and retry time would enter the next
      // round.
      sql().exec("DELETE FROM sync_operations");
      must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "k", "h", std::nullopt));
      // The count is written straight into the row because recording sets its own; this lets each
      // delay be tested without playing through that many failures.
      sql().exec("UPDATE sync_operations SET attempts = " + std::to_string(attempts));
      switch (way) {
        // Here the sync as a whole is accepted but u1 is on its failed list. That path marks the
        // row failed, adds one to attempts and stores no error code, whereas the two error paths
        // below store the code and leave attempts as it was.
        case Way::Accepted: must_ok(db().sync_ops().mark_sync_accepted("s", {u1_})); break;
        case Way::UnitError: must_ok(db().sync_ops().record_unit_sync_error("s", {u1_}, "e")); break;
        case Way::SourceError: EXPECT_EQ(must(db().sync_ops().record_sync_error("s", "e")), 1u); break;
      }
      const int after = attempts + (way == Way::Accepted ? 1 : 0);
      EXPECT_EQ(op(u1_, "status || '|' || attempts || '|' || IFNULL(error_code, '-')"),
                "failed|" + std::to_string(after) + "|" + (way == Way::Accepted ? "-" : "e"));
      // The retry time is measured against the database clock some moments after it was set, so
      // the remainder can have shrunk but never grown. The upper bound is therefore exact and the
      // lower one leaves ten seconds for a slow run.
      const auto left = std::stoll(op(u1_, "next_retry_at - unixepoch()"));
      EXPECT_LE(left, delay) << attempts;
      EXPECT_GE(left, delay - 10) << attempts;
    }
  }
}

// Recording a key that already exists updates its row. The second call names another unit, type
// and hash, yet the row keeps u1, "update" and "h", along with its id, creation time and retry
// time. Only the title follows the new call, here to NULL, while the status returns to pending,
// the error is cleared and attempts goes from 1 to 2.
TEST_F(SyncOps, ARecordedKeyRevivesItsRow) {
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "k", "h", std::string("T")));
  // Values that recording would not produce by itself, so the final row shows which columns the
  // second call resets and which it leaves alone.
  sql().exec("UPDATE sync_operations SET status = 'accepted', created_at = 42, error_code = 'x', next_retry_at = 9");
  const std::string id = op(u1_, "id");
  EXPECT_TRUE(id.starts_with("op-" + u1_ + "-"));
  must_ok(db().sync_ops().record_unit_sync_op("s", u2_, "delete", "k", "other", std::nullopt));
  EXPECT_EQ(sql().rows("SELECT id = '" + id +
                       "', source_unit_id, operation_type, content_hash, document_title, "
                       "status, attempts, error_code, next_retry_at, created_at FROM sync_operations"),
            Rows{"1|" + u1_ + "|update|h|NULL|pending|2|NULL|9|42"});
}

// With u2 on the failed list, the operation without a unit is neither accepted nor failed and
// stays pending. This matches SQL, where NULL NOT IN a non-empty list is not true, while SQLite
// takes NOT IN an empty list as true even for NULL. The second call, with an empty list, accepts
// k1 and leaves k2 failed, since settlement does not reopen failed rows.
TEST_F(SyncOps, AnEmptyFailedListAcceptsEvenOperationsWithoutAUnit) {
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "k1", "h", std::nullopt));
  sql().exec("PRAGMA foreign_keys = OFF; UPDATE sync_operations SET source_unit_id = NULL");
  must_ok(db().sync_ops().record_unit_sync_op("s", u2_, "update", "k2", "h", std::nullopt));
  must_ok(db().sync_ops().mark_sync_accepted("s", {u2_}));
  EXPECT_EQ(sql().rows("SELECT idempotency_key, status FROM sync_operations ORDER BY 1"),
            (Rows{"k1|pending", "k2|failed"}));
  must_ok(db().sync_ops().mark_sync_accepted("s", {}));
  EXPECT_EQ(sql().rows("SELECT idempotency_key, status FROM sync_operations ORDER BY 1"),
            (Rows{"k1|accepted", "k2|failed"}));
}

// An accepted operation hands its hash and title to its unit, and that becomes the baseline later
// syncs compare with. For u1 the two operations count as one settlement, so title_generation moves
// from 0 to 1 and not to 2.
TEST_F(SyncOps, AcceptanceBuildsTheBaseline) {
  const std::string u3 = add_unit("s", "u3");
  // u1: two updates with one creation time, the later insertion wins.
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "a", "h1-a", std::string("T1-a")));
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "b", "h1-b", std::string("T1-b")));
  sql().exec("UPDATE sync_operations SET created_at = 100");
  // u2 failed: keeps its baseline; u3 deleted: tombstoned, untouched otherwise.
  must_ok(db().sync_ops().record_unit_sync_op("s", u2_, "update", "c", "h2-new", std::string("T2-new")));
  must_ok(db().sync_ops().record_unit_sync_op("s", u3, "delete", "d", "h3-new", std::string("T3-new")));
  must_ok(db().sync_ops().mark_sync_accepted("s", {u2_}));
  EXPECT_EQ(sql().rows("SELECT external_id, content_hash, title, title_generation, deleted_at IS NOT NULL, "
                       "last_synced_at IS NOT NULL FROM source_units ORDER BY id"),
            (Rows{"u1|h1-b|T1-b|1|0|1", "u2|h2-old|T2-old|0|0|1", "u3|h|T|0|1|0"}));
  // Both maps are keyed by external id rather than by the unit's row id, and the tombstoned u3 is
  // absent from them although its row is still in the table.
  EXPECT_EQ(must(db().sync_ops().unit_content_hashes("s")),
            (std::map<std::string, std::string>{{"u1", "h1-b"}, {"u2", "h2-old"}}));
  EXPECT_EQ(must(db().sync_ops().unit_title_generations("s")),
            (std::map<std::string, std::int64_t>{{"u1", 1}, {"u2", 0}}));
  // A call with nothing pending for u1 leaves its generation alone.
  must_ok(db().sync_ops().mark_sync_accepted("s", {}));
  EXPECT_EQ(must(db().sync_ops().unit_title_generations("s")).at("u1"), 1);
}

// Settling drops what nothing reads again: a settled unit's accepted
// operations older than its newest accepted one. What the back-off, the
// status and the failed list need stays: failed and pending rows, units the
// failed list leaves out, other units and other sources.
TEST_F(SyncOps, SettlementDropsTheOlderAcceptedOperationsOfTheUnitsItSettles) {
  // The second source has a unit with the same external id "u1", so a clean-up that matched on
  // external ids would wrongly reach its rows.
  add_source("t", "/w/Other.scriv");
  const std::string t1 = add_unit("t", "u1");
  // Hides the fixture's op() within this test. Recording leaves a row pending, so the wanted
  // status and time are written afterwards. That update matches on the key alone, so keys must
  // differ across sources too.
  const auto op = [&](const std::string& source, const std::string& unit, const std::string& key,
                      const std::string& status, int created_at) {
    must_ok(db().sync_ops().record_unit_sync_op(source, unit, "update", key, "h", std::nullopt));
    sql().exec("UPDATE sync_operations SET status = '" + status + "', created_at = " + std::to_string(created_at) +
               " WHERE idempotency_key = '" + key + "'");
  };
  op("s", u1_, "u1-a", "accepted", 10);
  op("s", u1_, "u1-b", "accepted", 20);
  op("s", u1_, "u1-failed", "failed", 15);
  op("s", u2_, "u2-a", "accepted", 10);
  op("t", t1, "t1-a", "accepted", 10);
  op("t", t1, "t1-b", "accepted", 20);
  // These two keep the creation time that recording gave them, which is later than the small
  // numbers above, so each is the newest operation of its unit.
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "u1-new", "h", std::nullopt));
  must_ok(db().sync_ops().record_unit_sync_op("s", u2_, "update", "u2-new", "h", std::nullopt));
  const auto keys = [&] { return sql().rows("SELECT idempotency_key, status FROM sync_operations ORDER BY 1"); };

  must_ok(db().sync_ops().mark_sync_accepted("s", {u2_}));
  // For u1, u1-new is accepted, and u1-a (10) and u1-b (20) go because they are older accepted
  // rows; u1-failed (15) stays because it failed. u2 was on the failed list, so u2-a stays as
  // well, and both rows of source "t" are untouched.
  EXPECT_EQ(keys(), (Rows{"t1-a|accepted", "t1-b|accepted", "u1-failed|failed", "u1-new|accepted", "u2-a|accepted",
                          "u2-new|failed"}));
  // u1 still has a failed row but is not in back-off, because a later operation of that unit was
  // accepted.
  EXPECT_EQ(must(db().sync_ops().units_in_backoff("s")), (std::set<std::string>{u2_}));

  // u2 settles at last: of its accepted operations only the newest stays.
  must_ok(db().sync_ops().record_unit_sync_op("s", u2_, "update", "u2-next", "h", std::nullopt));
  // Recorded within the same second, u2-new and u2-next could share a creation time; the extra
  // second makes u2-next plainly the later one.
  sql().exec("UPDATE sync_operations SET created_at = created_at + 1 WHERE idempotency_key = 'u2-next'");
  must_ok(db().sync_ops().mark_sync_accepted("s", {}));
  EXPECT_EQ(keys(), (Rows{"t1-a|accepted", "t1-b|accepted", "u1-failed|failed", "u1-new|accepted", "u2-new|failed",
                          "u2-next|accepted"}));
  EXPECT_TRUE(must(db().sync_ops().units_in_backoff("s")).empty());
  EXPECT_EQ(must(db().sync_ops().sync_status()).error, std::nullopt);
}

// A history left by a build that kept every operation goes over several
// settlements, a bounded number of rows at a time, the newest kept.
TEST_F(SyncOps, ALongHistoryIsDroppedOverSeveralSettlements) {
  // Inserts 1500 accepted operations for u1 in one statement, with creation times 1 to 1500, all
  // older than what the loop below records.
  sql().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, status, "
      "created_at) SELECT 'old' || i, 's', '" +
      u1_ + "', 'update', 'old' || i, 'accepted', i FROM n");
  const auto left = [&] { return sql().one("SELECT COUNT(*) FROM sync_operations"); };
  // Each expected count also names the key recorded in that round. The first round starts with
  // 1501 rows and leaves 500; the second starts with 501 and leaves only its own new operation,
  // "new1".
  for (const char* expected : {"500", "1"}) {
    must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", std::string("new") + expected, "h", std::nullopt));
    must_ok(db().sync_ops().mark_sync_accepted("s", {}));
    EXPECT_EQ(left(), expected);
  }
  EXPECT_EQ(sql().one("SELECT idempotency_key FROM sync_operations"), "new1");
}

// The completion's settlement and its scope's promotion commit together; a
// promotion that fails is undone alone, and its error is the answer.
TEST_F(SyncOps, SettlementAndScopePromotionCommitTogetherAndAPromotionFailsAlone) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "promotion refused" : "promotion stored");
    // Clears what the previous round left, so that "k" is inserted afresh and no scope accepted
    // earlier can pass for the result of this round.
    sql().exec("DELETE FROM sync_operations; DELETE FROM settings WHERE key LIKE 'source_scope%'");
    must_ok(db().accounts().stage_source_scope("s", "{\"n\":1}"));
    must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "k", "h-new", std::nullopt));
    if (refused) {
      // A TEMP trigger is visible only to the connection that creates it, so it has to be made
      // through the store's own. It comes after staging, so that only the promotion's insert meets
      // it. RAISE(ABORT) undoes the failing statement but leaves the transaction open, and the
      // store must still commit the settlement.
      must_ok(db::DbTestAccess::exec(db(),
                                     "CREATE TEMP TRIGGER refuse BEFORE INSERT ON settings "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    const auto settled = db().sync_ops().mark_sync_accepted_and_accept_scope("s", {});
    // A failed result does not mean that nothing was settled: in the refused round the operation
    // is accepted and the hash stored all the same, and only the accepted scope is missing.
    EXPECT_EQ(settled.ok(), !refused);
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(op(u1_, "status"), "accepted");
    EXPECT_EQ(must(db().sync_ops().unit_content_hashes("s")).at("u1"), "h-new");
    EXPECT_EQ(must(db().accounts().accepted_source_scope("s")),
              refused ? std::nullopt : std::optional<std::string>("{\"n\":1}"));
    if (refused) must_ok(db::DbTestAccess::exec(db(), "DROP TRIGGER temp.refuse"));
  }
}

// Both units fail and wait. A newer pending operation then releases u1 although its old row is
// still failed, while u2 keeps waiting.
TEST_F(SyncOps, OnlyTheLatestOperationOfAUnitDecidesItsBackOff) {
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "old", "h", std::nullopt));
  must_ok(db().sync_ops().record_unit_sync_op("s", u2_, "update", "u2", "h", std::nullopt));
  must_ok(db().sync_ops().mark_sync_accepted("s", {u1_, u2_}));
  EXPECT_EQ(must(db().sync_ops().units_in_backoff("s")), (std::set<std::string>{u1_, u2_}));
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "new", "h", std::nullopt));
  sql().exec("UPDATE sync_operations SET created_at = created_at + 1 WHERE idempotency_key = 'new'");
  EXPECT_EQ(must(db().sync_ops().units_in_backoff("s")), (std::set<std::string>{u2_}));
  // A retry time equal to the present counts as due, so back-off ends at that very second and not
  // one later.
  sql().exec("UPDATE sync_operations SET next_retry_at = unixepoch() WHERE idempotency_key = 'u2'");
  EXPECT_TRUE(must(db().sync_ops().units_in_backoff("s")).empty());
}

// The fields are whether the newest operation is pending, the last sync time and the newest
// operation's error. "too_big" on the older row a therefore never shows, "sync_rejected" on b
// does, and it vanishes once b is accepted although a is still failed.
TEST_F(SyncOps, StatusReadsTheNewestOperationOfTheScope) {
  using Status = db::SyncStatus;
  EXPECT_EQ(must(db().sync_ops().sync_status()), (Status{false, std::nullopt, std::nullopt}));
  must_ok(db().sync_ops().record_unit_sync_op("s", u1_, "update", "a", "h", std::nullopt));
  must_ok(db().sync_ops().record_unit_sync_op("s", u2_, "update", "b", "h", std::nullopt));
  EXPECT_EQ(must(db().sync_ops().sync_status()), (Status{true, std::nullopt, std::nullopt}));
  must_ok(db().sync_ops().record_unit_sync_error("s", {u1_}, "too_big"));
  sql().exec("UPDATE source_units SET last_synced_at = 1769860800 WHERE id = '" + u1_ + "'");
  EXPECT_EQ(must(db().sync_ops().sync_status()), (Status{true, "2026-01-31T12:00:00Z", std::nullopt}));  // newest is b
  // The count is 1 because b is the only row still pending; a had already failed and keeps its own
  // error.
  EXPECT_EQ(must(db().sync_ops().record_sync_error("s", "sync_rejected")), 1u);
  EXPECT_EQ(must(db().sync_ops().sync_status()), (Status{false, "2026-01-31T12:00:00Z", "sync_rejected"}));
  sql().exec("UPDATE sync_operations SET status = 'accepted' WHERE idempotency_key = 'b'");
  EXPECT_EQ(must(db().sync_ops().sync_status()).error, std::nullopt);
  // The rows belong to no account, so once a scope is set they drop out of view and the status
  // reads as if nothing had ever been synced.
  db().set_account_scope(std::string("aaaa"));
  EXPECT_EQ(must(db().sync_ops().sync_status()), (Status{false, std::nullopt, std::nullopt}));
}

// Rows a and d were validated against c1 and get the new reason. Row b already has c2, c has no
// version to compare, e keeps the reason it had and f belongs to another account. The second call
// returns 0 because marked rows now carry a reason.
TEST_F(SyncOps, CanonChangeMarksEachCachedValidationOnce) {
  sql().exec(
      "INSERT INTO validation_cache (id, source_unit_id, content_hash, canon_version, stale_reason, account_id) "
      "VALUES ('a', '" +
      u1_ + "', 'h', 'c1', NULL, NULL), ('b', '" + u1_ +
      "', 'h', 'c2', NULL, NULL), "
      "('c', '" +
      u1_ + "', 'h', NULL, NULL, NULL), ('d', '" + u1_ +
      "', 'h', 'c1', '', NULL), "
      "('e', '" +
      u1_ + "', 'h', 'c1', 'manual', NULL), ('f', '" + u1_ + "', 'h', 'c1', NULL, 'other')");
  EXPECT_EQ(must(db().sync_ops().mark_validation_cache_stale_on_canon_change("c2")), 2u);
  EXPECT_EQ(must(db().sync_ops().mark_validation_cache_stale_on_canon_change("c2")), 0u);
  EXPECT_EQ(sql().rows("SELECT id, IFNULL(stale_reason, '-') FROM validation_cache ORDER BY id"),
            (Rows{"a|canon_updated", "b|-", "c|-", "d|canon_updated", "e|manual", "f|-"}));
}

// SQLite does not nest BEGIN, so settlement cannot start its own transaction here. It must report
// that without ending the one already open, which is still the caller's to finish.
TEST_F(SyncOps, SettlementInsideAnOpenTransactionFailsAndKeepsIt) {
  must_ok(db::DbTestAccess::exec(db(), "BEGIN"));
  EXPECT_FALSE(db().sync_ops().mark_sync_accepted("s", {}).ok());
  EXPECT_TRUE(in_transaction());
  db::DbTestAccess::rollback(db());
}

// Many rows are written many to a statement and the rest one by one: each
// row keeps its own values across those boundaries, and a key repeated within
// one call revives the row it first wrote, as one call per row would.
TEST_F(SyncOps, ManyRowsAtOnceKeepEachRowsValues) {
  constexpr int kUnits = 70;  // two full statements' worth and a few more
  // The views built below point into these strings, so all the vectors are filled before the first
  // view is taken and must outlive the calls. A later push_back could move the strings and leave
  // the views dangling.
  std::vector<std::string> externals, ids, hashes, titles, keys;
  for (int i = 0; i < kUnits; ++i) {
    const std::string n = std::to_string(i);
    externals.push_back("m" + n);
    ids.push_back(db::source_identity::unit_id("s", externals.back()));
    hashes.push_back("h" + n);
    titles.push_back("T" + n);
    keys.push_back("k" + n);
  }
  std::vector<db::SourceUnitView> units;
  for (int i = 0; i < kUnits; ++i) {
    units.push_back({ids[i], "s", externals[i], titles[i], "scrivener", i, hashes[i],
                     i % 2 ? std::optional<std::string_view>("doc") : std::nullopt, std::nullopt});
  }
  must_ok(db().units().upsert_source_units(units));
  std::vector<db::SyncOpView> ops;
  for (int i = 0; i < kUnits; ++i) {
    ops.push_back(
        {ids[i], "create", keys[i], hashes[i], i % 3 ? std::nullopt : std::optional<std::string_view>(titles[i])});
  }
  // The 71st operation repeats the key of row 5, so 70 rows result. Row 5 keeps "create" and hash
  // "h5" rather than "update" and "again", and its attempts become 2.
  ops.push_back({ids[5], "update", keys[5], "again", std::nullopt});
  must_ok(db().sync_ops().record_unit_sync_ops("s", ops));

  Rows want_units, want_ops;
  for (int i = 0; i < kUnits; ++i) {
    want_units.push_back(ids[i] + "|" + titles[i] + "|" + std::to_string(i) + "|" + hashes[i] + "|" +
                         (i % 2 ? "doc" : "-"));
    const bool revived = i == 5;
    want_ops.push_back(ids[i] + "|create|" + keys[i] + "|" + hashes[i] + "|" + (i % 3 || revived ? "-" : titles[i]) +
                       "|" + (revived ? "2" : "1") + "|1");
  }
  EXPECT_EQ(sql().rows("SELECT id, title, order_index, content_hash, IFNULL(quillory_document_id, '-') "
                       "FROM source_units WHERE external_id LIKE 'm%' ORDER BY order_index"),
            want_units);
  // Reading by rowid also checks that rows are inserted in the order of the input, across full
  // statements and single ones alike.
  EXPECT_EQ(sql().rows("SELECT source_unit_id, operation_type, idempotency_key, content_hash, "
                       "IFNULL(document_title, '-'), attempts, id LIKE 'op-' || source_unit_id || '-%' "
                       "FROM sync_operations ORDER BY rowid"),
            want_ops);
}

}  // namespace
