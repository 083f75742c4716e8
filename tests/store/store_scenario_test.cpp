// One writer's life on one real file: every store step of the registry, the
// upload cycle, project moves, renames, id moves, account merges and purge,
// each checked with SQL and followed by SQLite's own integrity checks.
#include <gtest/gtest.h>

#include "helpers/registry_fixture.hpp"
#include "store/db_account.hpp"
#include "store/db_mappings.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/db_sync_ops.hpp"
#include "store/db_units.hpp"
#include "store/source_identity.hpp"
#include "support/hash.hpp"

namespace {

using test_support::must;
using test_support::must_ok;
using Rows = std::vector<std::string>;

// check() puts the database through expect_sound. The test calls it after each stage, so a broken
// reference is reported near the step that made it.
class StoreScenario : public test_support::RegistryTest {
 protected:
  void check() { test_support::expect_sound(sql(), db()); }
};

// The stages share one database and build on the rows left by those before, so they cannot be
// reordered or run alone. Changes go through the store and plain SQL reads the tables; a few rows,
// such as those of validation_cache, are put in by SQL too.
TEST_F(StoreScenario, OneWritersLifeOnOneFile) {
  using db::source_identity::unit_id;
  const std::string S = support::hash::fnv1a_hex("writer@example.com");
  const std::string L = support::hash::fnv1a_hex("legacy-user");
  const std::string O = support::hash::fnv1a_hex("other@example.com");
  // Source ids carry the account hash, so the same file under two accounts has two ids. kA ends in
  // a fingerprint; kB does not, and is later moved to an id that does.
  const std::string kA = "acct:" + S + ":scrivener:fp-novel";
  const std::string kB = "acct:" + S + ":src-00000000000000b1";
  // A unit id is derived from its source id and external id, so changing either gives the unit a
  // new id, and the tables that refer to it have to follow.
  const std::string U1 = unit_id(kA, "u1"), U2 = unit_id(kA, "u2"), U3 = unit_id(kA, "u3");

  // --- sign in, register two sources and A's units ---
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("writer@example.com", std::nullopt, false)), S);
  // No account is passed here: the account_id read back below comes from the scope set by the
  // sign-in, which therefore has to come first.
  must_ok(
      db().sources().upsert_source({kA, "scrivener", "/w/Novel.scriv", "Novel", "fp-novel", std::nullopt, "active"}));
  must_ok(
      db().sources().upsert_source({kB, "final_draft", "/w/Play.fdx", "Play", std::nullopt, std::nullopt, "active"}));
  int order = 0;
  for (const char* ext : {"u1", "u2", "u3"}) {
    const std::string e = ext;
    must_ok(db().units().upsert_source_unit(
        {unit_id(kA, e), kA, e, "T-" + e, "scrivener", order++, "h-" + e, std::nullopt, std::nullopt}));
  }
  EXPECT_EQ(
      sql().rows("SELECT id, platform, canonical_path, account_id, status FROM sources ORDER BY id"),
      (Rows{kA + "|scrivener|/w/Novel.scriv|" + S + "|active", kB + "|final_draft|/w/Play.fdx|" + S + "|active"}));
  EXPECT_EQ(sql().rows("SELECT id, content_hash, account_id, deleted_at FROM source_units ORDER BY id"),
            (Rows{U1 + "|h-u1|" + S + "|NULL", U2 + "|h-u2|" + S + "|NULL", U3 + "|h-u3|" + S + "|NULL"}));
  EXPECT_EQ(sql().one("SELECT value_json FROM settings WHERE key = 'last_account_scope'"), S);
  check();

  // --- record one upload plan ---
  must_ok(db().sync_ops().record_unit_sync_op(kA, U1, "update", U1 + ":h1b", "h1b", std::string("One b")));
  must_ok(db().sync_ops().record_unit_sync_op(kA, U2, "update", U2 + ":h2b", "h2b", std::nullopt));
  must_ok(db().sync_ops().record_unit_sync_op(kA, U3, "delete", U3 + ":del", "h-u3", std::nullopt));
  // The last column is 1 when the operation id begins with op-, the unit id and a dash. A new
  // operation starts at one attempt, not zero.
  EXPECT_EQ(sql().rows("SELECT source_unit_id, operation_type, status, attempts, account_id, "
                       "id LIKE 'op-' || source_unit_id || '-%' FROM sync_operations ORDER BY rowid"),
            (Rows{U1 + "|update|pending|1|" + S + "|1", U2 + "|update|pending|1|" + S + "|1",
                  U3 + "|delete|pending|1|" + S + "|1"}));
  EXPECT_TRUE(must(db().sync_ops().sync_status()).syncing);
  check();

  // --- accept with u2 failed: 60 s back-off after one attempt ---
  must_ok(db().sync_ops().mark_sync_accepted(kA, {U2}));
  // Acceptance works by exception: U2 is named as failed, the others count as accepted. u1 takes
  // the operation's hash and title and its title generation goes from 0 to 1, u2 keeps its old
  // hash, and u3 stays as a row with deleted_at set.
  EXPECT_EQ(sql().rows("SELECT external_id, content_hash, title, title_generation, deleted_at IS NOT NULL, "
                       "last_synced_at IS NOT NULL FROM source_units ORDER BY id"),
            (Rows{"u1|h1b|One b|1|0|1", "u2|h-u2|T-u2|0|0|1", "u3|h-u3|T-u3|0|1|0"}));
  // The failure raised U2's attempts from 1 to 2, and the delay was worked out from the 1. The
  // range 50 to 60 leaves ten seconds for a slow run.
  EXPECT_EQ(sql().rows("SELECT source_unit_id, status, attempts, next_retry_at - unixepoch() BETWEEN 50 AND 60 "
                       "FROM sync_operations ORDER BY rowid"),
            (Rows{U1 + "|accepted|1|NULL", U2 + "|failed|2|1", U3 + "|accepted|1|NULL"}));
  EXPECT_EQ(sql().one("SELECT last_seen_at IS NOT NULL FROM sources WHERE id = '" + kA + "'"), "1");
  // Revived and failed again: 3 attempts before the failure give 240 s,
  // then 4 give 480 s.
  must_ok(db().sync_ops().record_unit_sync_op(kA, U2, "update", U2 + ":h2b", "h2b", std::nullopt));
  // Recording the operation again took the attempts from 2 to 3, and this call adds none. The next
  // recording makes 4, and the failure through mark_sync_accepted makes 5. The delays fit 60 *
  // 2^(n-1), with n taken before the failure: 60 for 1, 240 for 3, 480 for 4.
  must_ok(db().sync_ops().record_unit_sync_error(kA, {U2}, "upload_failed"));
  EXPECT_EQ(sql().one("SELECT status, attempts, error_code, next_retry_at - unixepoch() BETWEEN 230 AND 240 "
                      "FROM sync_operations WHERE source_unit_id = '" +
                      U2 + "'"),
            "failed|3|upload_failed|1");
  must_ok(db().sync_ops().record_unit_sync_op(kA, U2, "update", U2 + ":h2b", "h2b", std::nullopt));
  must_ok(db().sync_ops().mark_sync_accepted(kA, {U2}));
  EXPECT_EQ(sql().one("SELECT status, attempts, error_code IS NULL, next_retry_at - unixepoch() BETWEEN 470 AND 480 "
                      "FROM sync_operations WHERE source_unit_id = '" +
                      U2 + "'"),
            "failed|5|1|1");
  EXPECT_EQ(must(db().sync_ops().units_in_backoff(kA)), (std::set<std::string>{U2}));
  check();

  // --- bind to project A, move to B and back ---
  EXPECT_TRUE(must(db().mappings().set_unit_mapping(kA, "u1", "doc-1", "v1", std::nullopt)));
  EXPECT_TRUE(must(db().mappings().set_unit_mapping(kA, "u2", "doc-2", "v1", std::nullopt)));
  // False on the first binding: there is no earlier project to move from, so the mappings made
  // without one are kept and count as proj-A's.
  EXPECT_FALSE(must(db().mappings().rebind_sync_state(kA, "proj-A")));
  const std::string bound_key = "acct:" + S + ":sync_bound_project:" + kA;
  EXPECT_EQ(sql().one("SELECT value_json FROM settings WHERE key = '" + bound_key + "'"), "proj-A");
  EXPECT_TRUE(must(db().mappings().set_unit_mapping(kA, "u1", "doc-1", "v2", std::string("proj-A"))));
  must_ok(db().sync_ops().record_unit_sync_op(kA, U1, "update", U1 + ":h1c", "h1c", std::nullopt));
  const std::string units_sql =
      "SELECT external_id, content_hash, quillory_document_id, quillory_version FROM source_units ORDER BY id";
  const Rows bound_to_a{"u1|h1b|doc-1|v2", "u2|h-u2|doc-2|v1", "u3|h-u3|NULL|NULL"};
  EXPECT_EQ(sql().rows(units_sql), bound_to_a);

  EXPECT_TRUE(must(db().mappings().rebind_sync_state(kA, "proj-B")));
  // u1 and u2 lose hash, document and version together, so nothing of proj-A is taken for the
  // state in proj-B. The deleted u3 had no document and keeps its hash.
  EXPECT_EQ(sql().rows(units_sql), (Rows{"u1|NULL|NULL|NULL", "u2|NULL|NULL|NULL", "u3|h-u3|NULL|NULL"}));
  // What was cleared is kept here under proj-A, and the move back restores it.
  EXPECT_EQ(sql().rows("SELECT project_id, external_id, content_hash, quillory_document_id, quillory_version, "
                       "account_id FROM unit_project_bindings ORDER BY project_id, external_id"),
            (Rows{"proj-A|u1|h1b|doc-1|v2|" + S, "proj-A|u2|h-u2|doc-2|v1|" + S}));
  EXPECT_EQ(count("sync_operations WHERE status = 'pending'"), "0");
  EXPECT_EQ(sql().one("SELECT value_json FROM settings WHERE key = '" + bound_key + "'"), "proj-B");
  EXPECT_TRUE(must(db().mappings().set_unit_mapping(kA, "u1", "doc-B1", "w1", std::string("proj-B"))));
  check();

  EXPECT_TRUE(must(db().mappings().rebind_sync_state(kA, "proj-A")));
  EXPECT_EQ(sql().rows(units_sql), bound_to_a);
  // proj-B now has its own row for u1, with no hash because nothing was accepted there. u2 had
  // neither hash nor document in proj-B and gets no row; the proj-A rows stay after being
  // restored.
  EXPECT_EQ(sql().rows("SELECT project_id, external_id, content_hash, quillory_document_id FROM "
                       "unit_project_bindings ORDER BY project_id, external_id"),
            (Rows{"proj-A|u1|h1b|doc-1", "proj-A|u2|h-u2|doc-2", "proj-B|u1|NULL|doc-B1"}));
  EXPECT_EQ(sql().one("SELECT value_json FROM settings WHERE key = '" + bound_key + "'"), "proj-A");
  check();

  // --- rename u1 to u1x: references and key prefixes follow ---
  must_ok(db().sync_ops().record_unit_sync_op(kA, U1, "update", U1 + ":title:1", "h1b", std::string("One c")));
  sql().exec(
      "INSERT INTO validation_cache (id, source_unit_id, content_hash, canon_version, account_id) "
      "VALUES ('vc-1', '" +
      U1 + "', 'h1b', 'c1', '" + S + "')");
  EXPECT_TRUE(must(db().mappings().rename_unit_external_id(kA, "u1", "u1x", "One b", "h1b")));
  const std::string U1x = unit_id(kA, "u1x");
  EXPECT_EQ(count("source_units WHERE id = '" + U1 + "'"), "0");
  EXPECT_EQ(
      sql().one("SELECT external_id, content_hash, quillory_document_id FROM source_units WHERE id = '" + U1x + "'"),
      "u1x|h1b|doc-1");
  // The keys begin with the unit id and are rewritten with it: U1:h1b becomes U1x:h1b. The h1c
  // operation that was pending before the move to proj-B is not among them.
  EXPECT_EQ(
      sql().rows("SELECT idempotency_key FROM sync_operations WHERE source_unit_id = '" + U1x + "' ORDER BY rowid"),
      (Rows{U1x + ":h1b", U1x + ":title:1"}));
  EXPECT_EQ(sql().one("SELECT source_unit_id FROM validation_cache WHERE id = 'vc-1'"), U1x);
  // The binding of proj-B follows as well, though proj-A is the bound project; otherwise a later
  // move there would look for u1x and find only u1.
  EXPECT_EQ(sql().rows("SELECT project_id, external_id FROM unit_project_bindings ORDER BY project_id, external_id"),
            (Rows{"proj-A|u1x", "proj-A|u2", "proj-B|u1x"}));
  check();

  // --- move B to a fingerprint id: units, operations and all four keys follow ---
  const std::string kB2 = "acct:" + S + ":final_draft:fp-play";
  must_ok(db().units().upsert_source_unit(
      {unit_id(kB, "s1"), kB, "s1", "Scene", "final_draft", 0, "hs", std::nullopt, std::nullopt}));
  must_ok(db().sync_ops().record_unit_sync_op(kB, unit_id(kB, "s1"), "create", unit_id(kB, "s1") + ":hs", "hs",
                                              std::nullopt));
  sql().exec("INSERT INTO validation_cache (id, source_unit_id, content_hash, account_id) VALUES ('vc-b', '" +
             unit_id(kB, "s1") + "', 'hs', '" + S + "')");
  // Takes the prefixes from the store's own list and gives each key a value naming its prefix, so
  // a mix-up between keys would show. The expected rows below are written out, so a prefix added
  // to the list needs a row there.
  for (auto prefix : db::kPerSourceSettingPrefixes) {
    must_ok(db().settings().set_setting(db().scoped_source_setting_key(prefix, kB), "v-" + std::string(prefix)));
  }
  // True means the move took place. The unit id changes too, since it is built from the source id,
  // and with it the references in operations and cache.
  EXPECT_TRUE(must(db().units().migrate_source_id(kB, kB2)));
  EXPECT_EQ(count("sources WHERE id = '" + kB + "'"), "0");
  EXPECT_EQ(sql().one("SELECT id, source_id FROM source_units WHERE external_id = 's1'"),
            unit_id(kB2, "s1") + "|" + kB2);
  EXPECT_EQ(sql().one("SELECT source_id, source_unit_id FROM sync_operations WHERE source_id LIKE '%play'"),
            kB2 + "|" + unit_id(kB2, "s1"));
  EXPECT_EQ(sql().one("SELECT source_unit_id FROM validation_cache WHERE id = 'vc-b'"), unit_id(kB2, "s1"));
  EXPECT_EQ(sql().rows("SELECT key, value_json FROM settings WHERE key LIKE '%" + kB2 + "' ORDER BY key"),
            (Rows{"acct:" + S + ":global_pause:" + kB2 + "|v-global_pause",
                  "acct:" + S + ":source_scope_accepted:" + kB2 + "|v-source_scope_accepted",
                  "acct:" + S + ":source_scope_pending:" + kB2 + "|v-source_scope_pending",
                  "acct:" + S + ":sync_bound_project:" + kB2 + "|v-sync_bound_project"}));
  EXPECT_EQ(count("settings WHERE key LIKE '%" + kB + "'"), "0");
  check();

  // --- relink a moved path-derived source: path, fingerprint and id change together ---
  const std::string kC = db::source_identity::source_id_for_account("final_draft", std::nullopt, "/w/Old.fdx", S);
  const std::string kC2 = "acct:" + S + ":final_draft:fp-new";
  must_ok(db().sources().upsert_source(
      {kC, "final_draft", "/w/Old.fdx", "Old", std::nullopt, std::nullopt, "needs_relink"}));
  must_ok(db().units().upsert_source_unit(
      {unit_id(kC, "c1"), kC, "c1", "C", "final_draft", 0, "hc", std::nullopt, std::nullopt}));
  EXPECT_TRUE(must(db().sources().relink_source(kC, "/w/New.fdx", "fp-new")));
  EXPECT_EQ(sql().one("SELECT id, canonical_path, fingerprint, status FROM sources WHERE canonical_path LIKE '%New%'"),
            kC2 + "|/w/New.fdx|fp-new|active");
  EXPECT_EQ(sql().one("SELECT id FROM source_units WHERE external_id = 'c1'"), unit_id(kC2, "c1"));
  // kA is active and already has a fingerprint; the call returns false and leaves its path alone.
  EXPECT_FALSE(must(db().sources().relink_source(kA, "/w/Elsewhere.scriv", "fp-other")));
  EXPECT_EQ(sql().one("SELECT canonical_path FROM sources WHERE id = '" + kA + "'"), "/w/Novel.scriv");
  check();

  // --- recover a source that came back at its path ---
  sql().exec("UPDATE sources SET status = 'needs_relink' WHERE id = '" + kA + "'");
  EXPECT_TRUE(must(db().sources().mark_source_recovered(kA, "/w/Novel.scriv", std::string("fp-novel"))));
  EXPECT_EQ(sql().one("SELECT status FROM sources WHERE id = '" + kA + "'"), "active");
  check();

  // --- remove the play: everything hanging on it goes, its decision stays ---
  must_ok(db().sources().set_identity_decision("/w/Play.fdx", "fp-play", "separate"));
  // This key ends in the path, not in a source id, so removal has to clear settings by both.
  must_ok(db().settings().set_setting("acct:" + S + ":offline_queue:/w/Play.fdx", "[]"));
  EXPECT_TRUE(must(db().sources().remove_source("/w/Play.fdx")));
  for (const std::string table : {"sources WHERE id", "source_units WHERE source_id", "sync_operations WHERE source_id",
                                  "unit_project_bindings WHERE source_id"}) {
    EXPECT_EQ(count(table + " = '" + kB2 + "'"), "0") << table;
  }
  EXPECT_EQ(count("validation_cache WHERE id = 'vc-b'"), "0");
  EXPECT_EQ(count("settings WHERE key LIKE '%" + kB2 + "' OR key LIKE '%/w/Play.fdx'"), "0");
  EXPECT_EQ(sql().one("SELECT choice FROM source_identity_decisions WHERE canonical_path = '/w/Play.fdx'"), "separate");
  check();

  // --- an older account id's rows merge into the signed-in account ---
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("legacy-user", std::nullopt, false)), L);
  // Same platform and fingerprint as kA under the older account, so the merge has to see the two
  // as one source.
  const std::string kL = "acct:" + L + ":scrivener:fp-novel";
  must_ok(db().sources().upsert_source(
      {kL, "scrivener", "/w/Novel.scriv", "Novel (old)", "fp-novel", std::nullopt, "active"}));
  // u2 exists under kA as well and u9 does not, which gives the merge one collision and one plain
  // move. The bindings below repeat this: proj-A with u2 collides, proj-Z with u9 does not.
  must_ok(db().units().upsert_source_unit(
      {unit_id(kL, "u2"), kL, "u2", "Two old", "scrivener", 1, "h2-old", std::nullopt, std::nullopt}));
  must_ok(db().units().upsert_source_unit(
      {unit_id(kL, "u9"), kL, "u9", "Nine", "scrivener", 9, "h9", std::nullopt, std::nullopt}));
  sql().exec("UPDATE source_units SET structure_path_json = '[\"Draft\"]' WHERE id = '" + unit_id(kL, "u2") + "'");
  must_ok(db().sync_ops().record_unit_sync_op(kL, unit_id(kL, "u2"), "update", unit_id(kL, "u2") + ":k", "h2-old",
                                              std::nullopt));
  sql().exec("INSERT INTO validation_cache (id, source_unit_id, content_hash, account_id) VALUES ('vc-l', '" +
             unit_id(kL, "u2") + "', 'h2-old', '" + L + "')");
  sql().exec("INSERT INTO unit_project_bindings VALUES ('" + kL + "', 'proj-A', 'u2', 'x', 'x', 'x', '" + L + "'), ('" +
             kL + "', 'proj-Z', 'u9', 'h9', 'doc-9', 'v9', '" + L + "')");
  must_ok(db().settings().set_setting(db().scoped_source_setting_key("global_pause", kL), "1"));
  // kA already has proj-A under this key, while global_pause has no value there yet.
  must_ok(db().settings().set_setting(db().scoped_source_setting_key("sync_bound_project", kL), "proj-L"));
  must_ok(db().settings().set_setting(db().scoped_setting_key("offline_queue:/x"), "[1]"));
  must_ok(db().sources().set_identity_decision("/w/Play.fdx", "fp-play", "replace"));
  must_ok(db().sources().set_identity_decision("/w/Other.fdx", "fp-o", "separate"));
  check();

  // The second argument names the earlier account, and this is what starts the merge. The sign-ins
  // with nullopt leave the other accounts' rows where they are.
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("writer@example.com", std::string("legacy-user"), false)),
            S);
  EXPECT_EQ(db().account_scope(), S);
  for (const char* table : {"validation_cache", "sync_operations", "unit_project_bindings", "source_units",
                            "source_identity_decisions", "sources"}) {
    EXPECT_EQ(count(std::string(table) + " WHERE account_id = '" + L + "'"), "0") << table;
  }
  EXPECT_EQ(count("sources WHERE id = '" + kL + "'"), "0");
  // The signed-in account's title and hash win for u2, and the old row only fills the empty
  // structure path. u9 moves to kA but keeps the id built from kL, so a unit id need not match its
  // present source.
  EXPECT_EQ(sql().rows("SELECT id, source_id, title, content_hash, structure_path_json, account_id FROM source_units "
                       "WHERE external_id IN ('u2', 'u9') ORDER BY external_id"),
            (Rows{U2 + "|" + kA + "|T-u2|h-u2|[\"Draft\"]|" + S, unit_id(kL, "u9") + "|" + kA + "|Nine|h9|NULL|" + S}));
  // The operation now points to U2 yet keeps its key with the old unit id in front, unlike a
  // rename, which rewrites the prefix.
  EXPECT_EQ(sql().one("SELECT source_id, source_unit_id FROM sync_operations WHERE idempotency_key = '" +
                      unit_id(kL, "u2") + ":k'"),
            kA + "|" + U2);
  EXPECT_EQ(sql().one("SELECT source_unit_id, account_id FROM validation_cache WHERE id = 'vc-l'"), U2 + "|" + S);
  EXPECT_EQ(sql().rows("SELECT source_id, project_id, external_id, content_hash FROM unit_project_bindings "
                       "WHERE external_id IN ('u2', 'u9') ORDER BY project_id"),
            (Rows{kA + "|proj-A|u2|h-u2", kA + "|proj-Z|u9|h9"}));
  // global_pause comes over because kA had none, proj-A wins over proj-L, and the queue key, which
  // names a path, only changes its account part.
  EXPECT_EQ(sql().rows("SELECT key, value_json FROM settings WHERE key LIKE 'acct:%' AND key NOT LIKE '%" + kB2 +
                       "' ORDER BY key"),
            (Rows{"acct:" + S + ":global_pause:" + kA + "|1", "acct:" + S + ":offline_queue:/x|[1]",
                  "acct:" + S + ":sync_bound_project:" + kA + "|proj-A"}));
  // Both accounts had a choice for the play, and the signed-in one's separate beats replace.
  EXPECT_EQ(sql().rows("SELECT account_id, canonical_path, choice FROM source_identity_decisions ORDER BY 2"),
            (Rows{S + "|/w/Other.fdx|separate", S + "|/w/Play.fdx|separate"}));
  check();

  // --- purge the account: counts returned, another account untouched ---
  EXPECT_EQ(must(db().accounts().set_account_scope_migrating("other@example.com", std::nullopt, false)), O);
  const std::string kO = "acct:" + O + ":scrivener:fp-o";
  must_ok(db().sources().upsert_source({kO, "scrivener", "/o/Book.scriv", "Book", "fp-o", std::nullopt, "active"}));
  must_ok(db().units().upsert_source_unit(
      {unit_id(kO, "b1"), kO, "b1", "B", "scrivener", 0, "hb", std::nullopt, std::nullopt}));
  must_ok(db().sync_ops().record_unit_sync_op(kO, unit_id(kO, "b1"), "create", unit_id(kO, "b1") + ":hb", "hb",
                                              std::nullopt));
  must_ok(db().settings().set_setting(db().scoped_source_setting_key("global_pause", kO), "1"));
  auto of = [&](const std::string& table, const std::string& scope) {
    return std::stoull(count(table + " WHERE account_id = '" + scope + "'"));
  };
  // Counted before the purge, in the order of the PurgeCounts fields, since afterwards there is
  // nothing left to count.
  const db::PurgeCounts expected{
      of("sources", S),          of("source_units", S),
      of("sync_operations", S),  of("unit_project_bindings", S),
      of("validation_cache", S), std::stoull(count("settings WHERE key LIKE 'acct:" + S + ":%'"))};
  // Fixed figures keep the comparison from passing on zeros: the sources are kA and kC2, the units
  // u1x, u2, the deleted u3, u9 and c1.
  EXPECT_EQ(expected.sources, 2u);
  EXPECT_EQ(expected.source_units, 5u);
  auto other_rows = [&] {
    return sql().rows("SELECT 'source', id FROM sources WHERE account_id = '" + O +
                      "' UNION ALL SELECT 'unit', id FROM source_units WHERE account_id = '" + O +
                      "' UNION ALL SELECT 'op', id FROM sync_operations WHERE account_id = '" + O +
                      "' UNION ALL SELECT 'key', key FROM settings WHERE key LIKE 'acct:" + O + ":%'");
  };
  const Rows other_before = other_rows();
  // One source, unit, operation and settings key. Without this, two empty lists would compare
  // equal after the purge.
  ASSERT_EQ(other_before.size(), 4u);

  EXPECT_EQ(must(db().accounts().purge_account(S)), expected);
  for (const char* table : {"validation_cache", "sync_operations", "unit_project_bindings", "source_units",
                            "source_identity_decisions", "sources"}) {
    EXPECT_EQ(count(std::string(table) + " WHERE account_id = '" + S + "'"), "0") << table;
  }
  EXPECT_EQ(count("settings WHERE key LIKE 'acct:" + S + ":%'"), "0");
  EXPECT_EQ(other_rows(), other_before);
  // S was purged while O was signed in, so the scope stays with O.
  EXPECT_EQ(db().account_scope(), O);
  check();
}

}  // namespace
