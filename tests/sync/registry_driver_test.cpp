// The source registry, identity and account commands end to end through the
// test driver, checked with SQL on the database file it leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "helpers/sqlite_file.hpp"
#include "helpers/test_driver.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::SqliteFile;
using Driver = test_support::TestDriver<nlohmann::ordered_json>;
using json = Driver::json;

// The id is also the index under which the reply is found, as in r[id]. Ids need to be unique only
// within one replies() call.
json call(int id, const std::string& cmd, json args = json::object()) { return Driver::call(id, cmd, std::move(args)); }

// The account scope recipe, computed here on its own: 64-bit FNV-1a as 16
// lower-case hex digits.
std::string fnv1a_hex(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Taken as unsigned bytes: where plain char is signed, a byte above 0x7f would be sign-extended
  // and flip the upper bits of the hash too.
  for (unsigned char c : text) {
    h ^= c;
    // The multiplication is meant to overflow. Unsigned arithmetic wraps modulo 2^64, which is
    // what the 64-bit hash asks for.
    h *= 0x100000001b3ULL;
  }
  // Sixteen digits and the terminating zero. The padding keeps the length fixed: a hash of 0xab
  // would print as fourteen zeros followed by "ab".
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Adds the quotes and escapes nothing, so it suits only text without a single quote in it, such as
// the hex scopes and the ids built from them.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Only the first run is told the account name. The second has just the database to go by, so a
// source that lands in the right scope there proves that the scope was stored and restored.
TEST(RegistryDriver, AccountScopeIsStoredAndComesBackAfterARestart) {
  Driver d;
  const std::string alice = fnv1a_hex("alice@example.com");
  auto r = d.replies({call(1, "set_account_scope", {{"accountId", "alice@example.com"}})});
  // The command answers with the derived scope, not with the account id it was given.
  EXPECT_EQ(r[1]["ok"], alice);
  {
    // The inner block closes this connection before the driver opens the same file again.
    SqliteFile db(d.database());
    EXPECT_EQ(db.one("SELECT value_json FROM settings WHERE key = 'last_account_scope'"), alice);
  }

  // A restart starts with no scope; the remembered one is made current again.
  r = d.replies({call(1, "restore_last_account_scope"),
                 call(2, "import_legacy_sources", {{"entries", json::array({{{"path", "/m/Draft.fdx"}}})}}),
                 call(3, "clear_account_scope", {{"clearLastScope", true}}), call(4, "restore_last_account_scope")});
  EXPECT_EQ(r[1]["ok"], true);
  EXPECT_EQ(r[2]["ok"], 1);
  EXPECT_EQ(r[3]["ok"], nullptr);
  // Clearing with clearLastScope also forgot the stored scope, so a second restore has nothing to
  // bring back and says false, which is not an error.
  EXPECT_EQ(r[4]["ok"], false);
  SqliteFile db(d.database());
  // The import named no account, so this value can only come from the scope restored just before
  // it.
  EXPECT_EQ(db.one("SELECT account_id FROM sources WHERE canonical_path = '/m/Draft.fdx'"), alice);
  EXPECT_TRUE(db.rows("SELECT 1 FROM settings WHERE key = 'last_account_scope'").empty());
}

// Fills two accounts with rows of the same shape and purges one. Bob's rows are the control: a
// purge that forgot to filter by scope would empty them as well.
TEST(RegistryDriver, PurgeLogsItsCountsAndSparesOtherScopes) {
  Driver d;
  // Set before the first run so that it holds for both. The purge lines are read from debug.log at
  // the end.
  d.env["QUILLORY_COMPANION_DEBUG_LOG"] = "1";
  const std::string alice = fnv1a_hex("alice@example.com");
  const std::string bob = fnv1a_hex("bob@example.com");
  // Builds the arguments that pause a source both in its own settings and through the global flag.
  // The flag leaves a settings row under the account's scope, which the checks at the end look
  // for.
  const auto paused = [](const std::string& path) {
    json args;
    args["path"] = path;
    args["settings"] = json::parse(R"({"frequency":"idle","paused":true,"includeNonCompile":false,
                                       "includeResearch":false,"excludedUnitIds":[]})");
    args["globallyPaused"] = true;
    args["transitionEpoch"] = 0;
    return args;
  };
  // Alice is set last and is therefore the account the next run restores. Switching from Bob to
  // her does not advance the epoch, so the later calls still pass with 0.
  auto r = d.replies({
      call(1, "set_account_scope", {{"accountId", "bob@example.com"}}),
      call(2, "import_legacy_sources", {{"entries", json::array({{{"path", "/b/One.fdx"}}})}}),
      call(3, "update_source_settings", paused("/b/One.fdx")),
      call(4, "set_account_scope", {{"accountId", "alice@example.com"}}),
      call(5, "import_legacy_sources", {{"entries", json::array({{{"path", "/a/Two.fdx"}}})}}),
      call(6, "update_source_settings", paused("/a/Two.fdx")),
      call(7, "save_offline_queue", {{"key", ""}, {"queueJson", "[]"}, {"transitionEpoch", 0}}),
  });
  // The counts checked below depend on these calls, so a refused one stops the test here and
  // prints its reply.
  for (int id = 1; id <= 7; ++id) ASSERT_TRUE(r[id].contains("ok")) << r[id].dump();
  {
    SqliteFile db(d.database());
    // Source ids are derived by the application, so they are read back by path and not rebuilt
    // here.
    const std::string alice_source = db.one("SELECT id FROM sources WHERE canonical_path = '/a/Two.fdx'");
    const std::string bob_source = db.one("SELECT id FROM sources WHERE canonical_path = '/b/One.fdx'");
    // Both accounts get two units and one operation, inserted directly because no sync runs in
    // this test.
    for (const auto& [source, scope] : {std::pair{alice_source, alice}, std::pair{bob_source, bob}}) {
      for (const char* ext : {"u1", "u2"}) {
        db.exec("INSERT INTO source_units (id, source_id, external_id, account_id) VALUES (" +
                quoted(source + ":" + ext) + ", " + quoted(source) + ", '" + ext + "', " + quoted(scope) + ")");
      }
      // The operation refers to unit u1, so the units have to be there first. The scope in its id
      // and in its idempotency key keeps the two accounts' rows from colliding.
      db.exec(
          "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, "
          "account_id) VALUES (" +
          quoted("op-" + scope) + ", " + quoted(source) + ", " + quoted(source + ":u1") + ", 'create', " +
          quoted("k-" + scope) + ", " + quoted(scope) + ")");
    }
  }

  // After the restart the remembered account is current again, and purged.
  r = d.replies({call(0, "restore_last_account_scope"), call(1, "purge_account_data", {{"transitionEpoch", 0}}),
                 call(2, "list_watched_sources"), call(3, "restore_last_account_scope"),
                 call(4, "purge_account_data")});
  EXPECT_EQ(r[0]["ok"], true);
  EXPECT_EQ(r[1]["ok"], true);
  EXPECT_EQ(r[2]["ok"], json::array());  // no scope is current any more
  // The purge also dropped the remembered scope, so the purged account cannot come back by a
  // restore.
  EXPECT_EQ(r[3]["ok"], false);
  // Without a current scope there is nothing to purge: the command answers false, and the warning
  // checked below is its only trace. It was also called without an epoch, which it accepts.
  EXPECT_EQ(r[4]["ok"], false);

  const std::string log = test_support::read_file(d.data_dir() / "debug.log");
  // One source, two units and one operation are Alice's alone. The tables held twice as many, so
  // the counts show that the purge was limited to her scope.
  EXPECT_NE(log.find("quillory_companion::commands::sync: sign-out purge: sources=1 units=2 ops=1 cache=0 settings=2"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] quillory_companion::commands::sync: sign-out purge skipped: no account scope"),
            std::string::npos);

  SqliteFile db(d.database());
  // Checks each table from both sides, none left for Alice and some left for Bob. An empty table
  // would pass the first check but not the second.
  for (const char* table : {"sources", "source_units", "sync_operations"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(db.one(std::string("SELECT count(*) FROM ") + table + " WHERE account_id = " + quoted(alice)), "0");
    EXPECT_NE(db.one(std::string("SELECT count(*) FROM ") + table + " WHERE account_id = " + quoted(bob)), "0");
  }
  EXPECT_EQ(db.one("SELECT count(*) FROM settings WHERE key LIKE " + quoted("acct:" + alice + ":%")), "0");
  // Exactly the one flag that call 3 of the first run stored for Bob.
  EXPECT_EQ(db.one("SELECT count(*) FROM settings WHERE key LIKE " + quoted("acct:" + bob + ":global_pause:%")), "1");
  EXPECT_TRUE(db.rows("SELECT 1 FROM settings WHERE key = 'last_account_scope'").empty());
}

// The path the fixture tests take with hooks, here through the commands. A trigger lives in the
// database file, so one created between two runs is in force in the next.
TEST(RegistryDriver, FailedRemovalRestartsTheWatcher) {
  Driver d;
  // A real file, as the test starts a watcher on it.
  const std::string play = (d.dir / "Play.fdx").string();
  test_support::write_file(play, "<FinalDraft/>");
  auto r = d.replies({call(1, "import_legacy_sources", {{"entries", json::array({{{"path", play}}})}})});
  ASSERT_EQ(r[1]["ok"], 1);
  // The temporary connection closes at the end of the statement, before the driver is started
  // again.
  SqliteFile(d.database())
      .exec("CREATE TRIGGER refuse_removal BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'disk refused'); END");

  r = d.replies({call(1, "test_start_watcher", {{"path", play}, {"ownerEpoch", 0}}),
                 call(2, "remove_source", {{"path", play}, {"ownerEpoch", 0}}), call(3, "get_watched_paths"),
                 call(4, "remove_source", {{"path", play}, {"ownerEpoch", 7}})});
  EXPECT_EQ(r[2]["err"], "disk refused");
  // The watcher was started by call 1 and stopped by the removal. Finding the path here means that
  // the failed delete started it again.
  EXPECT_EQ(r[3]["ok"], json::array({play}));
  // The state is at epoch 0, so a caller with 7 is turned away whatever the trigger would have
  // done.
  EXPECT_EQ(r[4]["err"], "stale account transition");
  EXPECT_EQ(SqliteFile(d.database()).one("SELECT count(*) FROM sources"), "1");

  SqliteFile(d.database()).exec("DROP TRIGGER refuse_removal");
  // The watcher has to be started again, because watchers live in the driver process and ended
  // with the previous run.
  r = d.replies({call(1, "test_start_watcher", {{"path", play}, {"ownerEpoch", 0}}),
                 call(2, "remove_source", {{"path", play}, {"ownerEpoch", 0}}), call(3, "get_watched_paths"),
                 call(4, "remove_source", {{"path", play}, {"ownerEpoch", 0}})});
  EXPECT_EQ(r[2]["ok"], true);
  EXPECT_EQ(r[3]["ok"], json::array());
  // Removing a source that is no longer there is no error: it answers false, so a repeated request
  // does no harm.
  EXPECT_EQ(r[4]["ok"], false);
  EXPECT_EQ(SqliteFile(d.database()).one("SELECT count(*) FROM sources"), "0");
}

// Three bundles carry the same project identifier, as copies of one project do. The test follows
// one registered source while the writer decides what each copy is: "separate" makes it a source
// of its own, and "replace" moves the registered source to it.
TEST(RegistryDriver, CopiedBundleConflictAndItsResolutions) {
  Driver d;
  // The identifier is the same whatever the name, which is what makes the bundles conflict. Only
  // their paths differ.
  const auto bundle = [&](const std::string& name) {
    const fs::path path = d.dir / (name + ".scriv");
    test_support::write_file(path / (name + ".scrivx"),
                             R"(<ScrivenerProject Identifier="P-7"><Binder></Binder></ScrivenerProject>)");
    fs::create_directories(path / "Files/Data");
    return path.string();
  };
  // This path is never created, so at import there is no identifier to read and the source can be
  // known by its path alone.
  const std::string gone = (d.dir / "Old/Novel.scriv").string();
  const std::string novel = bundle("Novel");
  const std::string copy = bundle("Copy");
  const std::string other = bundle("Other");
  // The id a source has once it is known by scope and project identifier. The row imported by path
  // has to end up with it.
  const std::string fingerprinted = "acct:" + fnv1a_hex("alice") + ":scrivener:scrivx-id:P-7";

  // Registered before it could be read, then relinked where it now lives.
  auto r = d.replies(
      {call(1, "set_account_scope", {{"accountId", "alice"}}),
       call(2, "import_legacy_sources", {{"entries", json::array({{{"path", gone}}})}}),
       call(3, "relink_source", {{"originalPath", gone}, {"newPath", novel}, {"transitionEpoch", 0}}),
       call(4, "get_identity_conflict", {{"projectPath", novel}, {"transitionEpoch", 0}}),
       call(5, "get_identity_conflict", {{"projectPath", copy}, {"transitionEpoch", 0}}),
       call(6, "resolve_identity_conflict", {{"projectPath", copy}, {"choice", "Replace"}, {"transitionEpoch", 0}}),
       call(7, "resolve_identity_conflict", {{"projectPath", copy}, {"choice", "separate"}, {"transitionEpoch", 0}}),
       call(8, "get_identity_conflict", {{"projectPath", copy}, {"transitionEpoch", 0}}),
       call(9, "resolve_identity_conflict", {{"projectPath", other}, {"choice", "replace"}, {"transitionEpoch", 0}}),
       call(10, "get_identity_conflict", {{"projectPath", other}, {"transitionEpoch", 0}}),
       call(11, "resolve_identity_conflict",
            {{"projectPath", other}, {"choice", "separate"}, {"transitionEpoch", 0}})});
  EXPECT_EQ(r[3]["ok"], true);
  EXPECT_EQ(r[4]["ok"], nullptr);  // registered: no conflict
  // The conflict names the path that holds the identity first and the path asked about second. The
  // texts are compared so that this order counts.
  json expected;
  expected["stored_path"] = novel;
  expected["new_path"] = copy;
  EXPECT_EQ(r[5]["ok"].dump(), expected.dump());
  // Choices are case-sensitive. The refused call leaves the conflict open, which is why the next
  // call can still settle it.
  EXPECT_EQ(r[6]["err"], "unknown identity choice");
  EXPECT_EQ(r[7]["ok"], true);
  // The decision is remembered, so the same path is not asked about again.
  EXPECT_EQ(r[8]["ok"], nullptr);
  // Works without asking for the conflict first: the command finds it from the path.
  EXPECT_EQ(r[9]["ok"], true);
  EXPECT_EQ(r[10]["ok"], nullptr);
  EXPECT_EQ(r[11]["ok"], false);  // nothing pending any more

  SqliteFile db(d.database());
  // One row only. "Replace" moved the existing source from Novel to Other without changing its id,
  // and "separate" has so far stored a decision but no source for Copy.
  EXPECT_EQ(db.rows("SELECT id, canonical_path, fingerprint, status FROM sources"),
            std::vector<std::string>{fingerprinted + "|" + other + "|scrivx-id:P-7|active"});
  EXPECT_EQ(db.rows("SELECT canonical_path, choice FROM source_identity_decisions ORDER BY canonical_path"),
            (std::vector<std::string>{copy + "|separate", other + "|replace"}));

  // The sync engine resolves paths by the same rules: the separated copy gets
  // a path-derived source of its own, the replaced one keeps its id, and a
  // new copy waits for the writer's choice.
  const std::string fourth = bundle("Fourth");
  // The address uses the reserved ".invalid" domain, which never resolves, so no sync can reach a
  // server. The replies still tell which source each path was resolved to.
  const auto sync = [](int id, const std::string& path) {
    return call(id, "sync_to_quillory",
                {{"projectPath", path},
                 {"apiUrl", "https://example.invalid"},
                 {"sourceScope",
                  {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}}},
                 {"destinationProjectId", nullptr},
                 {"transitionEpoch", 0}});
  };
  // The restore comes first because a new run has no scope, and both the decisions and the ids
  // belong to Alice's.
  r = d.replies({call(1, "restore_last_account_scope"), sync(2, copy), sync(3, other), sync(4, fourth)});
  // Syncs answer from the pool, so the conflict is asked once they have all answered.
  r[5] = d.replies({call(1, "restore_last_account_scope"),
                    call(5, "get_identity_conflict", {{"projectPath", fourth}, {"transitionEpoch", 0}})})[5];
  // Stops here if the sync failed, since the next line turns a field of the reply into a string
  // and would throw on anything else.
  ASSERT_TRUE(r[2]["ok"].is_object()) << r[2];
  const std::string separated = r[2]["ok"]["source_id"];
  EXPECT_TRUE(separated.starts_with("acct:" + fnv1a_hex("alice") + ":")) << separated;
  EXPECT_NE(separated.find(":src-"), std::string::npos) << separated;
  // The registered source has moved from the missing path to Novel and on to Other, and still has
  // its id.
  EXPECT_EQ(r[3]["ok"]["source_id"], fingerprinted);
  EXPECT_EQ(r[4]["err"], "identity_choice_required");
  // The conflict is reported against the present holder of the identity, which is Other since the
  // replacement and no longer Novel.
  EXPECT_EQ(r[5]["ok"]["stored_path"], other);
  // Copy now has the row it lacked above, created by its sync. Fourth has none, so a sync that
  // waits for a choice registers nothing.
  EXPECT_EQ(db.rows("SELECT id, canonical_path FROM sources ORDER BY canonical_path"),
            (std::vector<std::string>{separated + "|" + copy, fingerprinted + "|" + other}));
}

// Sends one batch twice in the same run: the first writes two sources, the second finds nothing
// new. The listing is then checked for the exact keys and their order.
TEST(RegistryDriver, ImportIsIdempotentAndListingKeepsItsKeys) {
  Driver d;
  // Mixes the object form and the array form in one batch. The entry with the empty path is passed
  // over without failing the others, so two of the three are written.
  const json entries = json::parse(R"([
      {"path": "/m/A.fdx", "projectId": "proj-1"},
      ["/m/B.scriv", null, {"frequency":"idle","paused":true,"includeNonCompile":true,"includeResearch":false,
                            "title":"B","excludedUnitIds":["x"]}],
      {"path": ""}
  ])");
  auto r = d.replies(
      {call(1, "import_legacy_sources", {{"entries", entries}}),
       call(2, "import_legacy_sources", {{"entries", entries}}), call(3, "list_watched_sources"),
       call(4, "import_legacy_sources", {{"entries", json::array({{{"path", "/m/C.fdx"}, {"extra", 1}}})}})});
  EXPECT_EQ(r[1]["ok"], 2);
  EXPECT_EQ(r[2]["ok"], 0);
  // Checked before the listing is indexed at 0 and 1 below.
  ASSERT_EQ(r[3]["ok"].size(), 2u);
  // Listed by creation time, then id: both came in the same second.
  const bool a_first = r[3]["ok"][0]["path"] == "/m/A.fdx";
  const json& a = r[3]["ok"][a_first ? 0 : 1];
  const json& b = r[3]["ok"][a_first ? 1 : 0];
  // The json type keeps insertion order, so this list is the order in which the keys were sent.
  std::vector<std::string> keys;
  for (const auto& [key, _] : a.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "platform", "path", "projectId", "status", "settings", "globallyPaused"}));
  EXPECT_EQ(a["platform"], "final_draft");
  EXPECT_EQ(a["projectId"], "proj-1");
  // No settings were imported for this source, so the listing fills in the platform's defaults,
  // with a null title that is still written out.
  EXPECT_EQ(a["settings"].dump(), R"({"frequency":"manual","paused":false,"includeNonCompile":false,)"
                                  R"("includeResearch":false,"title":null,"excludedUnitIds":[]})");
  EXPECT_EQ(b["settings"]["title"], "B");
  EXPECT_EQ(b["platform"], "scrivener");
  // An unknown field refuses the whole call, and the message names the argument and the command as
  // well as the field. The row check below shows that "/m/C.fdx" was not written.
  EXPECT_EQ(r[4]["err"],
            "invalid args `entries` for command `import_legacy_sources`: unknown field `extra`, "
            "expected one of `path`, `projectId`, `settings`");

  SqliteFile db(d.database());
  EXPECT_EQ(db.rows("SELECT canonical_path, count(*) FROM sources GROUP BY canonical_path ORDER BY canonical_path"),
            (std::vector<std::string>{"/m/A.fdx|1", "/m/B.scriv|1"}));
}

}  // namespace
