// Account scope: adoption, rekey with merges, restore, invalidate, purge and
// the per-source sync scopes.
#include <gtest/gtest.h>

#include "helpers/registry_fixture.hpp"
#include "store/db_account.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/db_sync_ops.hpp"
#include "support/hash.hpp"

namespace {

using test_support::must;
using test_support::must_ok;
using Rows = std::vector<std::string>;

// Sources added through the fixture carry the scope set on the handle at that moment, so the tests
// switch scopes to place rows under one account or another, then look at the outcome with raw SQL.
class AccountScope : public test_support::RegistryTest {
 protected:
  // Only the keys the tests write are compared.
  void SetUp() override {
    RegistryTest::SetUp();
    sql().exec("DELETE FROM settings");
  }
  // The scope is a hash of the account id, not the id itself: S belongs to "me", the account that
  // signs in, and L to "old-me", the legacy id whose data is moved.
  const std::string S = support::hash::fnv1a_hex("me");
  const std::string L = support::hash::fnv1a_hex("old-me");
  void pend_adoption() { must_ok(db().settings().set_setting("legacy_adoption_pending", "true")); }
  // Lists the scope of each row in sorted order, duplicates included, so two rows under S give
  // "S,S". The IFNULL is needed because group_concat leaves out NULLs, which would hide unscoped
  // rows.
  std::string scopes(const std::string& table) {
    return sql().one("SELECT group_concat(IFNULL(account_id, 'NULL'), ',') FROM (SELECT account_id FROM " + table +
                     " ORDER BY 1)");
  }
};

// Adoption needs both the pending flag and the caller's request; each case supplies one of them,
// and the source stays unscoped.
TEST_F(AccountScope, AdoptionHappensOnceAndOnlyWhenAsked) {
  struct Case {
    bool pending, adopt;
    const char* sources_after;
  } cases[] = {
      {true, false, "NULL"},
      {false, true, "NULL"},
  };
  for (const auto& c : cases) {
    sql().exec("DELETE FROM settings; DELETE FROM sources");
    add_source("s");
    if (c.pending) pend_adoption();
    EXPECT_EQ(must(db().accounts().set_account_scope_migrating("me", std::nullopt, c.adopt)), S);
    EXPECT_EQ(scopes("sources"), c.sources_after);
    // The flag is gone even when the caller declined adoption, so the offer does not come back at
    // a later sign-in.
    EXPECT_EQ(count("settings WHERE key = 'legacy_adoption_pending'"), "0");
    // Back to no scope, so that the next round's source is again added unscoped.
    db().set_account_scope(std::nullopt);
  }
  // Consumed above: a later call that asks adopts nothing.
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("me", std::nullopt, true)), S);
  EXPECT_EQ(scopes("sources"), "NULL");
}

TEST_F(AccountScope, AdoptionTakesRowsDecisionsQueuesAndPerSourceKeys) {
  add_source("s", "/s");
  const std::string unit = add_unit("s", "u");
  must_ok(db().sync_ops().record_unit_sync_op("s", unit, "create", "k", "h", std::nullopt));
  must_ok(db().sources().set_identity_decision("/s", "fp", "separate"));
  // The unscoped choice for /t meets one the account already has, while the one for /s meets none
  // and can be taken over.
  must_ok(db().sources().set_identity_decision("/t", "fp", "separate"));
  // Here both the unscoped and the scoped key exist, and the unscoped queue replaces the
  // account's. That is the reverse of the decisions, where the account's own choice stays.
  must_ok(db().settings().set_setting("offline_queue:/s", "[\"unscoped\"]"));
  must_ok(db().settings().set_setting("acct:" + S + ":offline_queue:/s", "[\"scoped\"]"));
  must_ok(db().settings().set_setting("global_pause:s", "1"));
  must_ok(db().settings().set_setting("sync_bound_project:s", "p"));
  // The account already decided /t itself; its own choice stays.
  sql().exec("INSERT INTO source_identity_decisions (account_id, canonical_path, fingerprint, choice) VALUES ('" + S +
             "', '/t', 'fp', 'replace')");
  pend_adoption();
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("me", std::nullopt, true)), S);
  for (const char* table : {"sources", "source_units", "sync_operations"}) EXPECT_EQ(scopes(table), S) << table;
  // The empty first field is a NULL account id: the decision for /t that lost stays behind
  // unscoped instead of being deleted.
  EXPECT_EQ(sql().rows("SELECT account_id, canonical_path, choice FROM source_identity_decisions ORDER BY 1, 2"),
            (Rows{"|/t|separate", S + "|/s|separate", S + "|/t|replace"}));
  EXPECT_EQ(must(db().sources().identity_decision("/s", "fp")), std::optional<std::string>("separate"));
  // last_account_scope is left out because the migration writes it itself. The exact list also
  // proves that the unprefixed keys and the pending flag are gone.
  EXPECT_EQ(sql().rows("SELECT key, value_json FROM settings WHERE key NOT IN ('last_account_scope') ORDER BY key"),
            (Rows{"acct:" + S + ":global_pause:s|1", "acct:" + S + ":offline_queue:/s|[\"unscoped\"]",
                  "acct:" + S + ":sync_bound_project:s|p"}));
  // Looks the value up through the key builder, to show that the moved key is the one a scoped
  // reader asks for.
  EXPECT_EQ(must(db().settings().get_setting(db().scoped_source_setting_key("global_pause", "s"))),
            std::optional<std::string>("1"));
}

// Both ids hash to S, so there is nothing to move from one scope to another. The source already
// under S must survive untouched while the unscoped one is still adopted, which gives two rows
// under S.
TEST_F(AccountScope, ALegacyIdEqualToTheAccountIdIsNoRekey) {
  db().set_account_scope(S);
  add_source("acct:" + S + ":x");
  db().set_account_scope(std::nullopt);
  pend_adoption();
  add_source("plain", "/p");
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("me", std::string("me"), true)), S);
  EXPECT_EQ(scopes("sources"), S + "," + S);
  EXPECT_EQ(must(db().settings().get_setting("last_account_scope")), std::optional<std::string>(S));
}

// The legacy source shares its fingerprint with two sources of the account, so no single twin can
// be picked for a merge. It stays a row of its own: its account_id becomes S, its id keeps the old
// prefix, and its unit moves with it.
TEST_F(AccountScope, ALegacySourceWithTwoTwinsIsRekeyedWhole) {
  db().set_account_scope(S);
  add_source("acct:" + S + ":a", "/a", std::string("fp"));
  add_source("acct:" + S + ":b", "/b", std::string("fp"));
  db().set_account_scope(L);
  add_source("acct:" + L + ":c", "/c", std::string("fp"));
  add_unit("acct:" + L + ":c", "u");
  db().set_account_scope(std::nullopt);
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("me", std::string("old-me"), false)), S);
  EXPECT_EQ(sql().rows("SELECT id, account_id FROM sources ORDER BY id"),
            (Rows{"acct:" + S + ":a|" + S, "acct:" + S + ":b|" + S, "acct:" + L + ":c|" + S}));
  EXPECT_EQ(scopes("source_units"), S);
}

// With no fingerprint to compare, the equal path makes the two sources twins, and the legacy one
// is merged into the account's. For settings, the account's value wins where both have one, and
// the legacy value fills the gaps.
TEST_F(AccountScope, TwinsWithoutFingerprintMatchByPathAndNewValuesWin) {
  db().set_account_scope(S);
  const std::string t = "acct:" + S + ":src-1";
  add_source(t, "/same");
  must_ok(db().settings().set_setting(db().scoped_source_setting_key("source_scope_accepted", t), "mine"));
  must_ok(db().settings().set_setting("acct:" + S + ":shared", "new"));
  db().set_account_scope(L);
  const std::string l = "acct:" + L + ":src-1";
  add_source(l, "/same");
  // Gives the legacy row values that can be recognised afterwards on the surviving row.
  sql().exec("UPDATE sources SET settings_json = '{}', last_seen_at = 9 WHERE id = '" + l + "'");
  must_ok(db().settings().set_setting(db().scoped_source_setting_key("source_scope_accepted", l), "theirs"));
  // The account has no pending scope for its twin, so this one should arrive under the twin's id,
  // unlike the accepted scope above.
  must_ok(db().settings().set_setting(db().scoped_source_setting_key("source_scope_pending", l), "staged"));
  must_ok(db().settings().set_setting("acct:" + L + ":shared", "old"));
  must_ok(db().settings().set_setting("acct:" + L + ":only-old", "kept"));
  // An old time set by hand shows later that moving the key to the new scope keeps its updated_at
  // rather than stamping it anew.
  sql().exec("UPDATE settings SET updated_at = 7 WHERE key = 'acct:" + L + ":only-old'");

  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("me", std::string("old-me"), false)), S);
  // One row is left: the account's id with the legacy row's settings_json and last_seen_at.
  EXPECT_EQ(sql().rows("SELECT id, settings_json, last_seen_at FROM sources"), Rows{t + "|{}|9"});
  EXPECT_EQ(sql().rows("SELECT key, value_json FROM settings WHERE key LIKE 'acct:%' ORDER BY key"),
            (Rows{"acct:" + S + ":only-old|kept", "acct:" + S + ":shared|new",
                  "acct:" + S + ":source_scope_accepted:" + t + "|mine",
                  "acct:" + S + ":source_scope_pending:" + t + "|staged"}));
  EXPECT_EQ(sql().one("SELECT updated_at FROM settings WHERE key = 'acct:" + S + ":only-old'"), "7");
}

// A failing statement anywhere in the migration leaves the file and the
// handle exactly as they were.
TEST_F(AccountScope, AFailedMigrationStoresNothing) {
  db().set_account_scope(L);
  // The trigger below fires per updated row, so a source under L must exist for the rekey to fail.
  add_source("acct:" + L + ":x");
  db().set_account_scope(std::string("before"));
  pend_adoption();
  must_ok(db().settings().set_setting("last_account_scope", "before"));
  // Blocks the change of account_id but not inserts, so the failure comes in the middle of the
  // migration. The text given to RAISE is what the error message must show.
  sql().exec(
      "CREATE TRIGGER no_rekey BEFORE UPDATE OF account_id ON sources BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = db().accounts().set_account_scope_migrating("me", std::string("old-me"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refused");
  // A transaction left open would make the next attempt to begin one fail.
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(db().account_scope(), std::optional<std::string>("before"));
  // The pending flag is still there, so a later attempt can adopt after all.
  EXPECT_EQ(sql().rows("SELECT key, value_json FROM settings ORDER BY key"),
            (Rows{"last_account_scope|before", "legacy_adoption_pending|true"}));
  EXPECT_EQ(scopes("sources"), L);
}

TEST_F(AccountScope, RestoreAndInvalidate) {
  // With no stored scope, the call succeeds with false and leaves the handle unscoped.
  EXPECT_FALSE(must(db().accounts().restore_last_account_scope()));
  EXPECT_EQ(db().account_scope(), std::nullopt);
  // The stored text is taken as it stands, with no check that it looks like a hash.
  must_ok(db().settings().set_setting("last_account_scope", "not-hex"));
  EXPECT_TRUE(must(db().accounts().restore_last_account_scope()));
  EXPECT_EQ(db().account_scope(), std::optional<std::string>("not-hex"));
  add_source("acct:not-hex:s");
  auto done = db().accounts().invalidate_account_session();
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(db().account_scope(), std::nullopt);
  // Invalidating forgets the last scope and leaves the taint mark in its place, but the account's
  // sources stay in the store, as the count below shows.
  EXPECT_EQ(sql().rows("SELECT key, value_json FROM settings"), Rows{"credential_tainted|1"});
  EXPECT_EQ(count("sources"), "1");
}

TEST_F(AccountScope, InvalidateReportsTheStoreTextAndRollsBack) {
  must_ok(db().settings().set_setting("last_account_scope", "x"));
  db().set_account_scope(std::string("x"));
  // Makes the removal of settings fail, so the taint mark must be absent afterwards and the handle
  // must keep its scope.
  sql().exec("CREATE TRIGGER keep BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto done = db().accounts().invalidate_account_session();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "kept");
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(db().account_scope(), std::optional<std::string>("x"));
  EXPECT_EQ(count("settings WHERE key = 'credential_tainted'"), "0");
}

// A source without an account has a NULL scope, which matches no purge, so it survives.
TEST_F(AccountScope, PurgingAnEmptyScopeCountsNothing) {
  add_source("plain");
  EXPECT_EQ(must(db().accounts().purge_account("0000000000000000")), db::PurgeCounts{});
  EXPECT_EQ(count("sources"), "1");
}

TEST_F(AccountScope, PurgeCountsRowsPerTableAndLeavesTheScopeAlone) {
  db().set_account_scope(S);
  const std::string s = "acct:" + S + ":s";
  add_source(s);
  const std::string u = add_unit(s, "u");
  add_unit(s, "v");
  must_ok(db().sync_ops().record_unit_sync_op(s, u, "create", "k", "h", std::nullopt));
  // Raw SQL bypasses the handle's scope, so the account id is spelled out in this row and the
  // next.
  sql().exec("INSERT INTO validation_cache (id, source_unit_id, content_hash, account_id) VALUES ('c', '" + u +
             "', 'h', '" + S + "')");
  sql().exec("INSERT INTO unit_project_bindings VALUES ('" + s + "', 'p', 'u', 'h', 'd', 'v', '" + S + "')");
  must_ok(db().sources().set_identity_decision("/x", "fp", "separate"));
  must_ok(db().accounts().stage_source_scope(s, "{}"));
  must_ok(db().settings().set_setting("last_account_scope", S));
  // The 2 stands for the units u and v; everything else counted here has one row.
  EXPECT_EQ(must(db().accounts().purge_account(S)), (db::PurgeCounts{1, 2, 1, 1, 1, 1}));
  EXPECT_EQ(count("source_identity_decisions"), "0");
  // The staged scope goes because its key carries the account's prefix. last_account_scope has no
  // such prefix and stays, even though its value names the purged account.
  EXPECT_EQ(sql().rows("SELECT key FROM settings"), Rows{"last_account_scope"});
  EXPECT_EQ(db().account_scope(), std::optional<std::string>(S));
}

// First accepts with nothing staged, which succeeds and stores nothing. A scope staged after an
// acceptance waits beside the accepted one, so the reader still gets {"a":1} while {"a":2} is
// pending.
TEST_F(AccountScope, StagedScopesAreAcceptedPerSource) {
  db().set_account_scope(S);
  must_ok(db().accounts().accept_source_scope("s"));
  EXPECT_EQ(must(db().accounts().accepted_source_scope("s")), std::nullopt);
  must_ok(db().accounts().stage_source_scope("s", "{\"a\":1}"));
  must_ok(db().accounts().accept_source_scope("s"));
  must_ok(db().accounts().stage_source_scope("s", "{\"a\":2}"));
  EXPECT_EQ(must(db().accounts().accepted_source_scope("s")), std::optional<std::string>("{\"a\":1}"));
  EXPECT_EQ(sql().rows("SELECT key FROM settings ORDER BY key"),
            (Rows{"acct:" + S + ":source_scope_accepted:s", "acct:" + S + ":source_scope_pending:s"}));
  // With the pending scope removed, accepting again must keep the earlier accepted value rather
  // than clear it.
  sql().exec("DELETE FROM settings WHERE key LIKE '%pending%'");
  must_ok(db().accounts().accept_source_scope("s"));
  EXPECT_EQ(must(db().accounts().accepted_source_scope("s")), std::optional<std::string>("{\"a\":1}"));
}

}  // namespace
