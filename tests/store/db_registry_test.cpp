// Source registry, unit registry and source-id migration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "helpers/db_test_access.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/registry_fixture.hpp"
#include "store/db_mappings.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/db_units.hpp"
#include "support/hash.hpp"

namespace {

using test_support::must;
using test_support::must_ok;
using Rows = std::vector<std::string>;

class Registry : public test_support::RegistryTest {};

TEST_F(Registry, UpsertKeepsIdentityAndBindingButTakesTheRest) {
  must_ok(db().sources().upsert_source({"s", "scrivener", "/a", "A", "fp1", "p1", "active"}));
  // Fills columns that upsert_source has no argument for, so that an overwrite or a reset to
  // defaults would show.
  sql().exec("UPDATE sources SET created_at = 5, account_id = 'kept', settings_json = '{}', last_seen_at = 7");
  // The cases build on one another. Display name, path and status are taken as given, so a missing
  // name becomes NULL. A missing fingerprint or project keeps the stored value: the first case
  // keeps fp1 and p1, and the third still has fp2 from the second.
  struct Case {
    std::optional<std::string> display, fingerprint, project;
    std::string status, expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "needs_relink", "/b|NULL|fp1|p1|needs_relink|kept|5|{}|7"},
      {"B", "fp2", std::nullopt, "active", "/b|B|fp2|p1|active|kept|5|{}|7"},
      {"B", std::nullopt, "p2", "active", "/b|B|fp2|p2|active|kept|5|{}|7"},
  };
  for (const auto& c : cases) {
    must_ok(db().sources().upsert_source({"s", "scrivener", "/b", c.display, c.fingerprint, c.project, c.status}));
    EXPECT_EQ(sql().one("SELECT canonical_path, display_name, fingerprint, quillory_project_id, status, account_id, "
                        "created_at, settings_json, last_seen_at FROM sources"),
              c.expected);
  }
}

TEST_F(Registry, ScopeDecidesWhichRowsAreSeen) {
  add_source("plain", "/p");
  // The same path is registered once without a scope and once under an account, and the same path
  // and fingerprint get a different decision in each. A lookup that ignored the scope would return
  // the wrong one or both.
  db().set_account_scope(std::string("aaaa"));
  add_source("acct:aaaa:x", "/p");
  must_ok(db().sources().set_identity_decision("/p", "fp", "replace"));
  db().set_account_scope(std::nullopt);
  must_ok(db().sources().set_identity_decision("/p", "fp", "separate"));

  // Reads the scope in force at each call, so the same lambda gives different lists before and
  // after a switch.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& s : must(db().sources().list_sources())) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(), Rows{"plain"});
  EXPECT_EQ(must(db().sources().identity_decision("/p", "fp")), std::optional<std::string>("separate"));
  EXPECT_EQ(sql().one("SELECT account_id FROM source_identity_decisions WHERE choice = 'separate'"), "");
  EXPECT_EQ(must(db().sources().source_id_for_canonical_path("/p")), std::optional<std::string>("plain"));
  db().set_account_scope(std::string("aaaa"));
  EXPECT_EQ(ids(), Rows{"acct:aaaa:x"});
  EXPECT_EQ(must(db().sources().identity_decision("/p", "fp")), std::optional<std::string>("replace"));
  // "maybe" is not an accepted choice; here an unknown value is an error, not a false answer.
  EXPECT_FALSE(db().sources().set_identity_decision("/p", "fp", "maybe").ok());
}

TEST_F(Registry, FingerprintCandidatesNewestFirstAndBlankFingerprintsMatchNothing) {
  add_source("old", "/old", "fp");
  add_source("new", "/new", "fp");
  add_source("blank", "/blank", "  ");
  // Sets the times by hand, so that the expected order does not depend on how quickly the two rows
  // were added.
  sql().exec(
      "UPDATE sources SET updated_at = 100 WHERE id = 'old'; UPDATE sources SET updated_at = 200 WHERE id = 'new'");
  EXPECT_EQ(must(db().sources().sources_for_fingerprint("scrivener", "fp")),
            (std::vector<db::FingerprintCandidate>{{"new", "/new"}, {"old", "/old"}}));
  // The stored value is the same two spaces, so plain equality would match. A blank fingerprint
  // identifies nothing and must not tie unrelated sources together.
  EXPECT_TRUE(must(db().sources().sources_for_fingerprint("scrivener", "  ")).empty());
  // Candidates are limited to the platform asked for, even when the fingerprint is equal.
  EXPECT_TRUE(must(db().sources().sources_for_fingerprint("final_draft", "fp")).empty());
}

TEST_F(Registry, StoredSettingsFallBackToThePlatformDefault) {
  const std::string custom =
      R"({"frequency":"idle","paused":true,"includeNonCompile":false,"includeResearch":false,"title":"T","excludedUnitIds":[]})";
  // Like the valid text above except for a title of 201 characters, so the title's length alone
  // causes the fallback.
  const std::string too_long_title =
      R"({"frequency":"idle","paused":true,"includeNonCompile":false,"includeResearch":false,"title":")" +
      std::string(201, 'x') + R"(","excludedUnitIds":[]})";
  // The fallback is all or nothing: the text with the long title says idle and paused, yet the
  // result is on-save and not paused. The default depends on the platform, manual for final_draft
  // and on-save for scrivener.
  struct Case {
    const char* platform;
    std::optional<std::string> stored;
    db::ValidationFrequency frequency;
    bool paused;
  } cases[] = {
      {"final_draft", std::nullopt, db::ValidationFrequency::Manual, false},
      {"scrivener", std::nullopt, db::ValidationFrequency::OnSave, false},
      {"final_draft", "not json", db::ValidationFrequency::Manual, false},
      {"scrivener", too_long_title, db::ValidationFrequency::OnSave, false},
      {"scrivener", custom, db::ValidationFrequency::Idle, true},
  };
  for (const auto& c : cases) {
    sql().exec("DELETE FROM sources");
    add_source("s", "/s", std::nullopt, c.platform);
    if (c.stored) {
      // Binding the value avoids quoting JSON inside an SQL string.
      auto stmt = db::Stmt::prepare(db::DbTestAccess::connection(db()), "UPDATE sources SET settings_json = ?1");
      stmt->bind(1, *c.stored);
      must_ok(stmt->run());
    }
    auto got = must(db().sources().source_settings("/s"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->settings.frequency, c.frequency) << c.platform;
    EXPECT_EQ(got->settings.paused, c.paused);
    EXPECT_EQ(got->platform, c.platform);
  }
  // An unknown path gives an empty answer, which sets it apart from a known source with no stored
  // settings.
  EXPECT_FALSE(must(db().sources().source_settings("/elsewhere")).has_value());
}

TEST_F(Registry, UpdatingSettingsChecksTheProjectIdAndRebinds) {
  add_source("s", "/s");
  const auto settings = db::SourceSettings::for_platform("scrivener");
  // The limit counts characters, not bytes, and 200 is still accepted. The empty id gets the same
  // refusal as one that is too long.
  struct Case {
    std::optional<std::string> project;
    const char* refusal;  // nullptr when accepted
  } cases[] = {
      {std::string(200, 'p'), nullptr},
      {std::string(199, 'p') + "\xC3\xA9", nullptr},  // 200 characters, 201 bytes
      {std::string(201, 'p'), "project id exceeds limits"},
      {std::string(), "project id exceeds limits"},
  };
  for (const auto& c : cases) {
    auto r = db().sources().update_source_settings("/s", c.project, settings);
    if (c.refusal) {
      ASSERT_FALSE(r.ok());
      // The displayed text of a refusal is its reason behind this fixed prefix.
      EXPECT_EQ(r.error().display(), std::string("Invalid parameter name: ") + c.refusal);
    } else {
      EXPECT_TRUE(must(std::move(r)));
      // An accepted project id is also written as the source's bound project, so the settings and
      // the sync state change together.
      EXPECT_EQ(sql().one("SELECT value_json FROM settings WHERE key = 'sync_bound_project:s'"), *c.project);
    }
  }
  // Without a project, the source's own project id is cleared but the binding stays. It still
  // holds the 199 letters and the accented one, the last id accepted, as the two cases after it
  // were refused.
  EXPECT_TRUE(must(db().sources().update_source_settings("/s", std::nullopt, settings)));
  EXPECT_EQ(sql().one("SELECT quillory_project_id IS NULL, settings_json FROM sources"),
            "1|" + settings.to_json_text());
  EXPECT_EQ(sql().one("SELECT value_json FROM settings WHERE key = 'sync_bound_project:s'"),
            std::string(199, 'p') + "\xC3\xA9");
  // An unknown path answers false, and no binding may be written for it.
  EXPECT_FALSE(must(db().sources().update_source_settings("/unknown", std::string("p"), settings)));
  EXPECT_EQ(count("settings WHERE key LIKE '%unknown%'"), "0");
}

TEST_F(Registry, RelinkDependsOnStoredFingerprintAndIdKind) {
  // An id in the derived form, "src-" and 16 hex characters, can be replaced by one built from
  // platform and fingerprint. The account prefix stays in front.
  const std::string derived = "acct:0123456789abcdef:src-0123456789abcdef";
  // A stored fingerprint must equal the given one. When none is stored, the id decides: a derived
  // id may be relinked and takes its new form, while an id that already names a fingerprint is
  // refused.
  struct Case {
    std::string id;
    std::optional<std::string> stored;
    bool relinked;
    std::string id_after;
  } cases[] = {
      {"acct:0123456789abcdef:scrivener:fp", std::string("fp"), true, "acct:0123456789abcdef:scrivener:fp"},
      {derived, std::string("fp"), true, "acct:0123456789abcdef:scrivener:fp"},
      {derived, std::nullopt, true, "acct:0123456789abcdef:scrivener:fp"},
      {derived, std::string("other"), false, derived},
      {"acct:0123456789abcdef:scrivener:fp", std::nullopt, false, "acct:0123456789abcdef:scrivener:fp"},
  };
  // Has to match the account prefix of the ids below, since sources of another scope are not seen.
  db().set_account_scope(std::string("0123456789abcdef"));
  for (const auto& c : cases) {
    // Units go first because they refer to their source.
    sql().exec("DELETE FROM source_units; DELETE FROM sources");
    add_source(c.id, "/old", c.stored);
    add_unit(c.id, "u");
    EXPECT_EQ(must(db().sources().relink_source(c.id, "/new", "fp")), c.relinked) << c.id;
    EXPECT_EQ(sql().one("SELECT id, canonical_path FROM sources"), c.id_after + "|" + (c.relinked ? "/new" : "/old"));
    // A unit's id begins with its source's id, so moving the source must rename its units too.
    EXPECT_EQ(sql().one("SELECT id FROM source_units"), c.id_after + ":u");
  }
  EXPECT_FALSE(must(db().sources().relink_source("unknown", "/x", "fp")));
}

// The path update and the id move commit together: when the move cannot
// commit, the source keeps its old path as well.
TEST_F(Registry, RelinkWhoseIdMoveCannotCommitLeavesNothingBehind) {
  const std::string derived = "src-0123456789abcdef";
  add_source(derived, "/old");
  const std::string unit = add_unit(derived, "u");
  // A cached validation of another scope keeps pointing at the unit's old id.
  sql().exec("INSERT INTO validation_cache (id, source_unit_id, content_hash, account_id) VALUES ('v', '" + unit +
             "', 'h', 'other')");
  auto r = db().sources().relink_source(derived, "/new", "fp");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  // When SQLite refuses a COMMIT over a foreign key, the transaction stays open. It has to be
  // rolled back explicitly, or the next one could not begin.
  EXPECT_FALSE(in_transaction());
  // The fingerprint is still NULL too, so neither it nor the path was kept from the relink.
  EXPECT_EQ(sql().one("SELECT id, canonical_path, fingerprint IS NULL FROM sources"), derived + "|/old|1");
  // The same move called directly, without the relink around it, has to clean up after itself in
  // the same way.
  auto again = db().units().migrate_source_id(derived, "scrivener:fp");
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(sql().one("SELECT id FROM source_units"), unit);
}

TEST_F(Registry, RecoveryNeedsTheRelinkStatusAndAConfirmedIdentity) {
  add_source("s", "/s", std::string("scrivx-id:ABC"));
  EXPECT_FALSE(must(db().sources().mark_source_recovered("s", "/s", std::string("scrivx-id:ABC"))));  // still active
  sql().exec("UPDATE sources SET status = 'needs_relink'");
  // Without an identity nothing is confirmed, so the path alone is not enough. A different
  // identity or a different path is refused as well.
  EXPECT_FALSE(must(db().sources().mark_source_recovered("s", "/s", std::nullopt)));
  EXPECT_FALSE(must(db().sources().mark_source_recovered("s", "/s", std::string("scrivx-id:XYZ"))));
  EXPECT_FALSE(must(db().sources().mark_source_recovered("s", "/elsewhere", std::string("scrivx-id:ABC"))));
  EXPECT_EQ(sql().one("SELECT status FROM sources"), "needs_relink");
  // Spaces around the identity are ignored in the comparison.
  EXPECT_TRUE(must(db().sources().mark_source_recovered("s", "/s", std::string(" scrivx-id:ABC "))));
  EXPECT_EQ(sql().one("SELECT status FROM sources"), "active");
}

TEST_F(Registry, RemovingAnUnknownPathStillClearsItsOfflineQueue) {
  db().set_account_scope(std::string("aaaa"));
  // The same path has a queue in the account's scope and one outside it. The removal may clear
  // just the one of the current scope.
  must_ok(db().settings().set_setting("acct:aaaa:offline_queue:/gone", "[]"));
  must_ok(db().settings().set_setting("offline_queue:/gone", "[]"));
  // False says that no source was removed, but the deletion of the queue entry is committed all
  // the same.
  EXPECT_FALSE(must(db().sources().remove_source("/gone")));
  EXPECT_EQ(sql().rows("SELECT key FROM settings WHERE key LIKE '%offline_queue%'"), Rows{"offline_queue:/gone"});
  EXPECT_FALSE(in_transaction());
}

TEST_F(Registry, UnitUpsertKeepsTheMappingAndRevivesTombstones) {
  add_source("s");
  must_ok(db().units().upsert_source_unit({"s:u", "s", "u", "T", "scrivener", 3, "h", "doc", "v1"}));
  // Marks the unit as deleted and gives title_generation, which the upsert does not carry, a value
  // that a reset would lose.
  sql().exec("UPDATE source_units SET deleted_at = 1, title_generation = 4");
  EXPECT_TRUE(must(db().units().list_source_units("s")).empty());
  // Title, order and hash are overwritten, even with nothing. Document and version are kept when
  // missing, so reading a unit again does not lose its link to the uploaded document. The unit is
  // listed again afterwards, which shows that the tombstone is gone.
  must_ok(db().units().upsert_source_unit(
      {"s:u", "s", "u", std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(must(db().units().list_source_units("s")),
            (std::vector<db::SourceUnit>{{"s:u", "s", "u", std::nullopt, std::nullopt, 1, std::nullopt, "doc", "v1"}}));
  EXPECT_EQ(sql().one("SELECT title_generation FROM source_units"), "4");
}

TEST_F(Registry, UnitsAreListedByOrderThenIdAndDocumentsFindTheLastInserted) {
  add_source("s");
  // Inserted as b, c, a, so that insertion order differs from the listing: c has order 0 and comes
  // first, then a and b share order 1 and go by id.
  must_ok(db().units().upsert_source_unit({"s:b", "s", "b", "B", "x", 1, "h", "doc", "v"}));
  must_ok(db().units().upsert_source_unit({"s:c", "s", "c", "C", "x", 0, "h", "other", "v"}));
  must_ok(db().units().upsert_source_unit({"s:a", "s", "a", "A", "x", 1, "h", "doc", "v"}));
  std::vector<std::string> ids;
  for (const auto& u : must(db().units().list_source_units("s"))) ids.push_back(u.id);
  EXPECT_EQ(ids, (Rows{"s:c", "s:a", "s:b"}));
  // Units b and a both carry "doc"; a was inserted later and is the one returned.
  EXPECT_EQ(must(db().units().external_id_for_document("s", "doc")), std::optional<std::string>("a"));
  EXPECT_EQ(must(db().units().external_id_for_document("s", "none")), std::nullopt);
}

TEST_F(Registry, MigrationRefusesWithoutWritingAnything) {
  add_source("a", "/a");
  add_source("b", "/b");
  add_unit("a", "u");
  // Joins sources and units into one list. It includes updated_at, so a mere touch of the source
  // row could show up as well as a changed id.
  const Rows before = sql().rows("SELECT id, updated_at FROM sources UNION ALL SELECT id, source_id FROM source_units");
  // The refusals in turn: the same id, an unknown source, and a target id that is already taken.
  EXPECT_FALSE(must(db().units().migrate_source_id("a", "a")));
  EXPECT_FALSE(must(db().units().migrate_source_id("missing", "c")));
  EXPECT_FALSE(must(db().units().migrate_source_id("a", "b")));
  db().set_account_scope(std::string("aaaa"));
  EXPECT_FALSE(must(db().units().migrate_source_id("a", "c")));  // another scope's source
  EXPECT_EQ(sql().rows("SELECT id, updated_at FROM sources UNION ALL SELECT id, source_id FROM source_units"), before);
}

// The refusals that are answered with false leave one warning each. Runs in
// a child process: the log sink it installs is the process's only one.
TEST(RegistryLog, RefusedRelinksRecoveriesAndMappingsAreLogged) {
  test_support::TempDir dir;
  const std::string path = (dir / "companion.sqlite3").string();
  // Gathers the outcome in a bool, because a gtest failure recorded in the child process would not
  // reach the parent. The exit status carries the answer.
  auto body = [&]() -> bool {
    auto* log = test_support::LogCapture::get();
    auto opened = db::Db::open(path);
    if (!log || !opened.ok()) return false;
    db::Db& store = *opened;
    must_ok(store.sources().upsert_source(
        {"scrivener:fp", "scrivener", "/s", "S", "scrivx-binder:1", std::nullopt, "needs_relink"}));
    must_ok(store.units().upsert_source_unit(
        {"scrivener:fp:u", "scrivener:fp", "u", "T", "x", 0, "h", std::nullopt, std::nullopt}));
    // Once one answer is wrong, the && skips the remaining calls, so their log lines are missing
    // as well.
    bool answers = !must(store.sources().relink_source("plain-id", "/x", "fp"));  // unknown: nothing logged
    must_ok(store.sources().upsert_source({"plain-id", "scrivener", "/p", "P", std::nullopt, std::nullopt, "active"}));
    // This source is known but has no fingerprint, and its id is not in the derived form, so the
    // relink is refused with a warning.
    answers = answers && !must(store.sources().relink_source("plain-id", "/x", "fp"));
    answers = answers && !must(store.sources().mark_source_recovered("scrivener:fp", "/s", std::nullopt));
    // Nothing is bound yet, so the warning ends with an empty bound_project_id. The same call
    // after binding p0 names p0.
    answers = answers && !must(store.mappings().set_unit_mapping("scrivener:fp", "u", "d", "v", std::string("p1")));
    must_ok(store.mappings().set_sync_bound_project("scrivener:fp", "p0"));
    answers = answers && !must(store.mappings().set_unit_mapping("scrivener:fp", "u", "d", "v", std::string("p1")));
    // The lines are compared whole and in order, so a changed wording, an extra warning or a
    // missing one fails the test.
    const Rows expected{
        "WARN quillory_companion::db relink rejected for source plain-id: no stored fingerprint (source must be "
        "re-registered)",
        "WARN quillory_companion::db event=source.recovery_identity_mismatch source_id=scrivener:fp",
        "WARN quillory_companion::db event=sync.mapping_rejected reason=bound_project_mismatch source_id=scrivener:fp "
        "expected_project_id=p1 bound_project_id=",
        "WARN quillory_companion::db event=sync.mapping_rejected reason=bound_project_mismatch source_id=scrivener:fp "
        "expected_project_id=p1 bound_project_id=p0"};
    const Rows got = log->take();
    // Prints what was logged, so that a mismatch can be read from the child's error output.
    for (const auto& line : got) std::fprintf(stderr, "%s\n", line.c_str());
    return answers && got == expected;
  };
  // The body runs within the death test's statement, hence in the child. The empty pattern accepts
  // whatever was printed to stderr, so the exit code alone decides.
  EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
