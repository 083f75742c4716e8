/*
 * Runs the diagnostic journal against a test database and checks what it stores, drops, lists and
 * marks. The tests write through the journal's methods, then use raw SQL to look at rows or to put
 * them into states those methods would not produce, such as an acknowledged or malformed row. An
 * insert also prunes its table, so row limits and the drop counter kept in the settings are tested
 * by inserting one row too many. Export is a two-step sequence: a manifest is recorded for a
 * digest, and acknowledging it with the same id and digest marks the listed rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/store_fixture.hpp"
#include "store/db.hpp"
#include "store/db_journal.hpp"
#include "store/db_settings.hpp"

namespace db {

// The pruning of one journal table by name, which only the journal's own
// methods call.
struct JournalTestAccess {
  // The table name is passed on as it stands, so the refusal of an unlisted name comes from the
  // journal itself.
  static StoreResult<std::uint64_t> prune_journal_table(Db& db, std::string_view table, std::int64_t cutoff,
                                                        std::uint64_t cap) {
    return db.journal().prune_journal_table(table, cutoff, cap);
  }
};

}  // namespace db

namespace {

using test_support::SqliteFile;

constexpr std::int64_t kDay = 86'400;
// Both digests have the accepted shape, 64 lowercase hex characters. Having two lets a test tell a
// wrong digest from a malformed one.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

class Journal : public test_support::StoreTest {
 protected:
  // The outer dereference takes the successful result, and the optional inside it is empty until a
  // first drop has been counted.
  std::optional<std::string> drops() { return *db().settings().get_setting("diagnostic_journal_unacknowledged_drops"); }
  // Returns the new row's id, or -1 after a recorded failure. It uses EXPECT because gtest's
  // ASSERT macros need a function that returns void.
  std::int64_t event(std::int64_t at) {
    auto id = db().journal().insert_diagnostic_event("sync", "sync_failed", at);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : -1;
  }

  // Many events in one transaction, to spare a disk sync per row.
  void events(int n, std::int64_t at) {
    auto r = db().transaction([&]() -> db::StoreResult<void> {
      for (int i = 0; i < n; ++i) {
        auto id = db().journal().insert_diagnostic_event("sync", "sync_failed", at);
        // Hands the first failed insert to the transaction's result, which the assertion below
        // checks, instead of going on with a partial batch.
        if (!id) return id.error();
      }
      return {};
    });
    // ASSERT leaves just this helper; the calling test continues, with the failure recorded.
    ASSERT_TRUE(r.ok());
  }
};

// Subsystem and code must both come from fixed lists, and the match is case-sensitive: "Sync" is
// refused although "sync" is accepted.
TEST_F(Journal, EventsOutsideTheListsAreRefused) {
  for (auto [subsystem, code] :
       {std::pair{"ui", "sync_failed"}, std::pair{"sync", "crashed"}, std::pair{"Sync", "sync_failed"}}) {
    auto r = db().journal().insert_diagnostic_event(subsystem, code, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_refusal("invalid diagnostic event"));
  }
  // Both names are valid here, so the row reaches SQLite and the table's CHECK constraint rejects
  // the time. The error is therefore a constraint code and not a refusal. Time 0 is accepted
  // below.
  auto negative = db().journal().insert_diagnostic_event("sync", "sync_failed", -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().code(), SQLITE_CONSTRAINT_CHECK);
  EXPECT_TRUE(db().journal().insert_diagnostic_event("diagnostics", "diagnostics_upload_failed", 0).ok());
  EXPECT_TRUE(db().journal().insert_diagnostic_event("validation", "validation_failed", 0).ok());
}

// A location is either "unknown" or a file name, one colon and a line number, without a directory.
// A version has 1 to 32 characters from a restricted set, and a digest has 16 lowercase hex
// characters.
TEST_F(Journal, CrashFieldsAreCheckedBeforeWriting) {
  struct Case {
    std::string kind, location, version, digest;
    bool ok;
  };
  const std::string d = "0123456789abcdef";
  // The limits are tested from both sides: 61 letters plus ":12" make a location of 64 characters,
  // which passes, while 62 letters make 65 and fail. Versions of 32 and 33 characters do the same.
  // Each refused row breaks a single rule, so a failure points at that rule.
  const Case cases[] = {
      {"other", "unknown", "0.1.24", d, true},
      {"event_loop_destroyed_state", "tray.x:12", "1.0.0+build_1-rc", d, true},
      {"other", std::string(61, 'f') + ":12", "1", d, true},
      {"other", std::string(62, 'f') + ":12", "1", d, false},
      {"other", "tray.x", "1", d, false},
      {"other", ":12", "1", d, false},
      {"other", "tray.x:", "1", d, false},
      {"other", "src/tray.x:12", "1", d, false},
      {"other", "a:b:12", "1", d, false},
      {"Other", "unknown", "1", d, false},
      {"other", "unknown", std::string(33, '1'), d, false},
      {"other", "unknown", std::string(32, '1'), d, true},
      {"other", "unknown", "", d, false},
      {"other", "unknown", "0.1 24", d, false},
      {"other", "unknown", "1", "0123456789ABCDEF", false},
      {"other", "unknown", "1", "0123456789abcde", false},
  };
  // Four cases are accepted, fewer than the ten crash rows the journal keeps, so pruning cannot
  // disturb the final count.
  int stored = 0;
  for (const Case& c : cases) {
    auto r = db().journal().insert_crash_event(c.kind, c.location, c.version, c.digest, 1);
    EXPECT_EQ(r.ok(), c.ok) << c.kind << " " << c.location << " " << c.version << " " << c.digest;
    if (r.ok()) {
      ++stored;
    } else {
      EXPECT_TRUE(r.error().is_refusal("invalid crash event"));
    }
  }
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM crash_events"), std::to_string(stored));
}

TEST_F(Journal, PruningDropsAcknowledgedFirstThenCountsUnacknowledgedDrops) {
  // Fills the table to exactly its limit of 100 rows, at times 1000 to 1099, without a drop. The
  // last insert is written out so that its result becomes the transaction's result.
  ASSERT_TRUE(db().transaction([&] {
                    for (int i = 0; i < 99; ++i) event(1000 + i);
                    return db().journal().insert_diagnostic_event("sync", "sync_failed", 1099);
                  })
                  .ok());
  EXPECT_FALSE(drops().has_value());
  // One acknowledged row goes before any unacknowledged one.
  raw().exec("UPDATE diagnostic_events SET acknowledged_at = 5000 WHERE occurred_at = 1050");
  // This is row 101. The acknowledged row from 1050 goes although fifty older rows are still
  // there, and since it was acknowledged the counter stays unset.
  event(2000);
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM diagnostic_events WHERE occurred_at = 1050"), "0");
  EXPECT_FALSE(drops().has_value());
  // With none acknowledged, the oldest by time and then id goes and is counted.
  raw().exec("UPDATE diagnostic_events SET occurred_at = 1001 WHERE occurred_at = 1000");
  // Ids 1 and 2 now share time 1001, so the id decides between them. One of the pair goes, which
  // leaves a single 1001 and brings the count back to 100.
  event(2001);
  EXPECT_EQ(raw().rows("SELECT occurred_at FROM diagnostic_events WHERE occurred_at <= 1001"),
            std::vector<std::string>{"1001"});
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM diagnostic_events"), "100");
  EXPECT_EQ(drops(), R"({"diagnostic_events":1,"crash_events":0})");

  // The crash table keeps ten rows. All eleven have the same time, so the lowest id, 1, is
  // dropped. Its counter moves to 1 while the event counter keeps its earlier value.
  for (int i = 0; i < 11; ++i)
    ASSERT_TRUE(db().journal().insert_crash_event("other", "unknown", "1", "0123456789abcdef", 3000).ok());
  EXPECT_EQ(drops(), R"({"diagnostic_events":1,"crash_events":1})");
  EXPECT_EQ(raw().one("SELECT MIN(id) FROM crash_events"), "2");
}

TEST_F(Journal, AcknowledgedRowsExpireAfterThirtyDays) {
  // The cutoff is day 70, and age is measured from occurred_at: both acknowledged rows carry
  // acknowledged_at 1, yet the one that occurred exactly at the cutoff stays. The row one second
  // older goes, and the equally old unacknowledged row is kept.
  const std::int64_t now = 100 * kDay;
  const std::int64_t cutoff = now - 30 * kDay;
  raw().exec(
      "INSERT INTO crash_events (kind, location, app_version, digest, occurred_at, acknowledged_at) VALUES"
      " ('other', 'unknown', '1', '0123456789abcdef', " +
      std::to_string(cutoff - 1) +
      ", 1),"
      " ('other', 'unknown', '1', '0123456789abcdef', " +
      std::to_string(cutoff) +
      ", 1),"
      " ('other', 'unknown', '1', '0123456789abcdef', " +
      std::to_string(cutoff - 1) + ", NULL)");
  ASSERT_TRUE(db().journal().prune_diagnostic_journal(now).ok());
  EXPECT_EQ(
      raw().rows("SELECT occurred_at - " + std::to_string(cutoff) + ", acknowledged_at FROM crash_events ORDER BY id"),
      (std::vector<std::string>{"0|1", "-1|NULL"}));
  // Taking thirty days off the smallest 64-bit value would overflow, which is undefined for signed
  // integers. The prune must still answer ok for such a time.
  EXPECT_TRUE(db().journal().prune_diagnostic_journal(std::numeric_limits<std::int64_t>::min()).ok());
  // "settings" is a real table of the store, but not a journal table, so the name has to be
  // refused.
  auto bad = db::JournalTestAccess::prune_journal_table(db(), "settings", 0, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_refusal("journal table"));
}

TEST_F(Journal, DropCounterReadsLeniently) {
  struct Case {
    const char* stored;
    const char* after;
  };
  // Each case adds one drop to the stored text. Unreadable text, a missing field or a repeated key
  // counts as zero, giving 1 and 0. An unknown key is ignored and lost on rewriting, and an array
  // is read by position, so [7,8] becomes 8 and 8. The largest unsigned 64-bit value stays where
  // it is instead of wrapping to 0.
  for (const Case& c :
       {Case{"not json", R"({"diagnostic_events":1,"crash_events":0})"},
        Case{R"({"diagnostic_events":4,"crash_events":2,"other":true})", R"({"diagnostic_events":5,"crash_events":2})"},
        Case{"[7,8]", R"({"diagnostic_events":8,"crash_events":8})"},
        Case{R"({"diagnostic_events":4})", R"({"diagnostic_events":1,"crash_events":0})"},
        Case{R"({"diagnostic_events":4,"diagnostic_events":4,"crash_events":0})",
             R"({"diagnostic_events":1,"crash_events":0})"},
        Case{R"({"diagnostic_events":18446744073709551615,"crash_events":0})",
             R"({"diagnostic_events":18446744073709551615,"crash_events":0})"}}) {
    // Without this, the 100 rows left by the previous case would turn the next 101 inserts into
    // 101 drops instead of one.
    raw().exec("DELETE FROM diagnostic_events");
    ASSERT_TRUE(db().settings().set_setting("diagnostic_journal_unacknowledged_drops", c.stored).ok());
    events(101, 10);
    EXPECT_EQ(drops(), c.after) << c.stored;
  }
  // Keys are matched by name whatever their order; the struct holds events first and crashes
  // second.
  EXPECT_EQ(db::read_journal_drops(R"({"crash_events":3,"diagnostic_events":2})"),
            (db::UnacknowledgedJournalDrops{2, 3}));
  EXPECT_EQ(db::read_journal_drops("[1,-1]"), std::nullopt);
}

TEST_F(Journal, BundleReadsNewestUnacknowledgedFirst) {
  // On a fresh table odd ids get time 100 and even ids time 200. Once id 60 is acknowledged, 29
  // rows at 200 remain, ids 58 down to 2, and fill positions 0 to 28. Position 29 is then the
  // highest id at time 100, which is 59. The list stops at 50 of the 59 unacknowledged rows.
  for (int i = 0; i < 60; ++i) event(i % 2 == 0 ? 100 : 200);
  raw().exec("UPDATE diagnostic_events SET acknowledged_at = 1 WHERE id = 60");
  auto events = db().journal().list_diagnostic_events();
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 50u);
  EXPECT_EQ(events->front(), (db::DiagnosticEvent{58, "sync", "sync_failed", 200}));
  EXPECT_EQ((*events)[29].occurred_at, 100);
  EXPECT_EQ((*events)[29].id, 59);

  // Having no crash is a successful answer with an empty optional, not an error.
  EXPECT_FALSE(db().journal().latest_unacknowledged_crash()->has_value());
  ASSERT_TRUE(db().journal().insert_crash_event("other", "unknown", "1", "0123456789abcdef", 5).ok());
  ASSERT_TRUE(db().journal().insert_crash_event("abnormal_exit", "main.x:3", "2", "fedcba9876543210", 5).ok());
  ASSERT_TRUE(db().journal().insert_crash_event("other", "unknown", "3", "0000000000000000", 9).ok());
  // The newest crash is now acknowledged and drops out. Ids 1 and 2 tie at time 5, and the higher
  // id wins.
  raw().exec("UPDATE crash_events SET acknowledged_at = 1 WHERE id = 3");
  EXPECT_EQ(**db().journal().latest_unacknowledged_crash(),
            (db::CrashEvent{2, "abnormal_exit", "main.x:3", "2", "fedcba9876543210", 5}));
}

TEST_F(Journal, PendingManifestIsReusedPerDigest) {
  auto first = db().journal().record_diagnostic_export_manifest("e1", true, "[\"events\"]", "1", {3, 1}, 7, kDigestA);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "e1");
  // While e1 is not uploaded, a second request for its digest gets e1's id back. The stored row
  // keeps its first values although this call passes other ones.
  auto second = db().journal().record_diagnostic_export_manifest("e2", true, "[]", "1", {}, std::nullopt, kDigestA);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "e1");
  // The ids are stored in the order given and are not checked against the journal, which is empty
  // here. The digest is compared inside the query to keep the expected row short.
  EXPECT_EQ(raw().rows("SELECT id, user_confirmed, included_categories_json, redaction_version, event_ids_json,"
                       " crash_event_id, bundle_digest = '" +
                       kDigestA + "', uploaded_at FROM diagnostic_exports"),
            std::vector<std::string>{"e1|1|[\"events\"]|1|[3,1]|7|1|NULL"});

  const std::vector<std::int64_t> too_many(51, 1);
  // Each call breaks one rule: 51 event ids, an event id of 0, a crash id of 0, an uppercase
  // digest, or one of 63 characters. No manifest is pending for kDigestB, so reuse cannot hide a
  // missing check.
  for (auto r :
       {db().journal().record_diagnostic_export_manifest("x", true, "[]", "1", too_many, std::nullopt, kDigestB),
        db().journal().record_diagnostic_export_manifest("x", true, "[]", "1", {0}, std::nullopt, kDigestB),
        db().journal().record_diagnostic_export_manifest("x", true, "[]", "1", {}, 0, kDigestB),
        db().journal().record_diagnostic_export_manifest("x", true, "[]", "1", {}, std::nullopt, std::string(64, 'A')),
        db().journal().record_diagnostic_export_manifest("x", true, "[]", "1", {}, std::nullopt,
                                                         std::string(63, 'a'))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_refusal("invalid diagnostic export manifest"));
  }
}

TEST_F(Journal, AcknowledgementMarksListedRowsOnceAndAcceptsRepeats) {
  const std::int64_t e1 = event(10), e2 = event(11), e3 = event(12);
  auto crash = db().journal().insert_crash_event("other", "unknown", "1", "0123456789abcdef", 5);
  ASSERT_TRUE(crash.ok());
  raw().exec("UPDATE diagnostic_events SET acknowledged_at = 3 WHERE id = " + std::to_string(e2));
  // The list mixes an open event, one already acknowledged at 3, and id 999, which has no row. A
  // missing row, perhaps pruned since, must not make the acknowledgement fail.
  ASSERT_TRUE(
      db().journal().record_diagnostic_export_manifest("e1", true, "[]", "1", {e1, e2, 999}, *crash, kDigestA).ok());

  // A well-formed digest that belongs to another bundle means the manifest is not found, whereas a
  // malformed digest or a negative time is refused as an invalid request.
  EXPECT_EQ(db().journal().acknowledge_diagnostic_export("e1", kDigestB, 50).error(), "diagnostic manifest not found");
  EXPECT_EQ(db().journal().acknowledge_diagnostic_export("e1", "abc", 50).error(),
            "invalid diagnostic export acknowledgement");
  EXPECT_EQ(db().journal().acknowledge_diagnostic_export("e1", kDigestA, -1).error(),
            "invalid diagnostic export acknowledgement");

  ASSERT_TRUE(db().journal().acknowledge_diagnostic_export("e1", kDigestA, 50).ok());
  // The repeat succeeds but changes nothing: every time set by the first call stays 50 rather than
  // 60. The event acknowledged earlier keeps its 3, and the unlisted one stays open.
  ASSERT_TRUE(db().journal().acknowledge_diagnostic_export("e1", kDigestA, 60).ok());
  EXPECT_EQ(
      raw().rows("SELECT id, IFNULL(acknowledged_at, 'NULL') FROM diagnostic_events ORDER BY id"),
      (std::vector<std::string>{std::to_string(e1) + "|50", std::to_string(e2) + "|3", std::to_string(e3) + "|NULL"}));
  EXPECT_EQ(raw().one("SELECT acknowledged_at FROM crash_events"), "50");
  EXPECT_EQ(raw().one("SELECT uploaded_at FROM diagnostic_exports"), "50");
  // Once uploaded, the same digest may be recorded again as a new manifest.
  EXPECT_EQ(*db().journal().record_diagnostic_export_manifest("e2", true, "[]", "1", {}, std::nullopt, kDigestA), "e2");
}

TEST_F(Journal, StoredListsBreakingTheLimitsAreInvalidAtAcknowledgement) {
  std::string ids51 = "[";
  for (int i = 1; i <= 51; ++i) ids51 += std::to_string(i) + (i < 51 ? "," : "]");
  for (const std::string& stored :
       {ids51, std::string("[0]"), std::string("{}"), std::string("[1.5]"), std::string("nope")}) {
    // Written with SQL because recording a manifest would refuse such lists. The old row goes
    // first, since each case reuses the id 'm'.
    raw().exec(
        "DELETE FROM diagnostic_exports; INSERT INTO diagnostic_exports (id, event_ids_json, bundle_digest)"
        " VALUES ('m', '" +
        stored + "', '" + kDigestA + "')");
    EXPECT_EQ(db().journal().acknowledge_diagnostic_export("m", kDigestA, 1).error(), "diagnostic manifest invalid")
        << stored;
    // The manifest stays pending, so a failed acknowledgement has not marked it as uploaded.
    EXPECT_EQ(raw().one("SELECT IFNULL(uploaded_at, 'NULL') FROM diagnostic_exports"), "NULL");
  }
}

}  // namespace
