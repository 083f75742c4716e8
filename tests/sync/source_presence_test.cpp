// Relinking a moved source and keeping its presence status in step with the
// file system, on real files and a real store.
#include <gtest/gtest.h>

#include "helpers/core_store_fixture.hpp"
#include "helpers/log_capture.hpp"
#include "store/db_mappings.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/db_units.hpp"
#include "store/source_identity.hpp"
#include "sync/identity.hpp"
#include "sync/source_presence.hpp"
#include "sync/unit_derivation.hpp"

namespace {

namespace fs = std::filesystem;

// One scope for the store and for the expected ids: SetUp, scoped() and path_id() all use it, so
// an id built by hand here can equal one the code under test derives.
constexpr const char* kScope = "00000000000000cc";

class SourcePresence : public test_support::CoreStoreTest {
 protected:
  // The base set-up comes first because the scope is set on the store it provides; the scope must
  // be in place before a test adds rows, as their ids carry it.
  void SetUp() override {
    CoreStoreTest::SetUp();
    store().set_account_scope(std::string(kScope));
  }
  // scoped("scrivener:scrivx-id:P-9") gives "acct:00000000000000cc:scrivener:scrivx-id:P-9".
  std::string scoped(const std::string& id) { return std::string("acct:") + kScope + ":" + id; }
  // Passes no fingerprint, so the id rests on platform, path and scope alone. That is why it can
  // be built for a path where no file exists.
  std::string path_id(const std::string& path) {
    return db::source_identity::source_id_for_account(syncing::platform_for_path(path), std::nullopt, path,
                                                      std::string(kScope));
  }
  // Stores exactly the id and fingerprint given, without looking at the file, so a test can make
  // the two disagree. A failed assertion here leaves only this helper; the calling test runs on.
  void add(const std::string& id, const std::string& platform, const std::string& path,
           std::optional<std::string> fingerprint, const std::string& status = "active") {
    ASSERT_TRUE(
        store().sources().upsert_source({id, platform, path, std::nullopt, fingerprint, std::nullopt, status}).ok());
  }
  // Gives the first match as "id|status". The path goes into the SQL text unescaped, so it must
  // not contain a single quote.
  std::string row(const std::string& path) {
    auto rows = raw().rows("SELECT id, status FROM sources WHERE canonical_path = '" + path + "'");
    return rows.empty() ? "<none>" : rows.front();
  }
  // The manifest's Identifier is what the fingerprint comes from: "P-9" becomes "scrivx-id:P-9".
  // The binder is empty, as these tests need the identity and no documents.
  std::string bundle(const std::string& name, const std::string& identifier) {
    const fs::path p = dir_ / (name + ".scriv");
    test_support::write_file(p / (name + ".scrivx"), "<ScrivenerProject Identifier=\"" + identifier +
                                                         "\"><Binder></Binder></ScrivenerProject>");
    return p.string();
  }
};

// The source starts under an id made from its path and ends under one made from its manifest.
// Since the id itself changes, its unit, mapping and settings must all be re-keyed, or they would
// stay behind under an id nobody asks for.
TEST_F(SourcePresence, RelinkingAPathDerivedSourceTakesEverythingOfItsAlong) {
  const std::string gone = (dir_ / "Old/Novel.scriv").string();
  const std::string novel = bundle("Novel", "P-9");
  const std::string old_id = path_id(gone);
  const std::string new_id = scoped("scrivener:scrivx-id:P-9");
  add(old_id, "scrivener", gone, std::nullopt, "needs_relink");
  ASSERT_TRUE(
      store().units().upsert_source_unit({old_id + ":u1", old_id, "u1", "T", "text", 0, "h", "doc-1", "4"}).ok());
  // Each setting holds its own prefix as its value, so a value that landed under another prefix
  // would show up below.
  for (auto prefix : db::kPerSourceSettingPrefixes) {
    ASSERT_TRUE(store().settings().set_setting(store().scoped_source_setting_key(prefix, old_id), prefix).ok());
  }

  EXPECT_EQ(syncing::relink_source(state_, gone, novel, 0).value(), true);
  EXPECT_EQ(row(novel), new_id + "|active");
  EXPECT_EQ(store().mappings().unit_mapping(new_id, "u1").value(), (db::UnitMapping{"doc-1", "4"}));
  for (auto prefix : db::kPerSourceSettingPrefixes) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(store().settings().get_setting(store().scoped_source_setting_key(prefix, new_id)).value(),
              std::string(prefix));
    // The old key must be empty too: the settings are moved, not copied.
    EXPECT_EQ(store().settings().get_setting(store().scoped_source_setting_key(prefix, old_id)).value(), std::nullopt);
  }
}

// Two kinds of refusal are told apart: an identity that cannot be confirmed answers false and
// leaves the row alone, while an unreadable file or a stale epoch is an error.
TEST_F(SourcePresence, RelinkRefusals) {
  auto* log = test_support::LogCapture::get();
  ASSERT_NE(log, nullptr);
  const std::string play = (dir_ / "Play.fdx").string();
  test_support::write_file(play, "<FinalDraft>edited after the move</FinalDraft>");
  add(scoped("final_draft:old-hash"), "final_draft", "/gone/Play.fdx", "old-hash", "needs_relink");
  add(scoped("scrivener:scrivx-id:Q"), "scrivener", "/gone/Lost.scriv", std::nullopt);

  // The script was edited after it moved: its content hash no longer matches.
  EXPECT_EQ(syncing::relink_source(state_, "/gone/Play.fdx", play, 0).value(), false);
  EXPECT_EQ(row("/gone/Play.fdx"), scoped("final_draft:old-hash") + "|needs_relink");
  // A fingerprinted id with nothing stored to compare against.
  log->take();
  // The bundle does carry the identifier Q that the stored id names, and is still refused: the id
  // is no substitute for the missing fingerprint column.
  EXPECT_EQ(syncing::relink_source(state_, "/gone/Lost.scriv", bundle("Lost", "Q"), 0).value(), false);
  EXPECT_EQ(log->take(), std::vector<std::string>{"WARN quillory_companion::db relink rejected for source " +
                                                  scoped("scrivener:scrivx-id:Q") +
                                                  ": no stored fingerprint (source must be re-registered)"});
  // Unreadable new path: named in the error, before the transition lock is asked.
  EXPECT_EQ(syncing::relink_source(state_, "/gone/Play.fdx", "/nowhere/Play.fdx", 99).error(),
            "could not read new source path: /nowhere/Play.fdx");
  // The same file answered false under epoch 0 above; with epoch 99 the stale transition is
  // reported instead of the mismatch.
  EXPECT_EQ(syncing::relink_source(state_, "/gone/Play.fdx", play, 99).error(), "stale account transition");
}

TEST_F(SourcePresence, RecoveryAndNeedsRelink) {
  auto* log = test_support::LogCapture::get();
  ASSERT_NE(log, nullptr);
  const std::string novel = bundle("Novel", "P-1");
  const std::string play = (dir_ / "Play.fdx").string();
  test_support::write_file(play, "<FinalDraft/>");
  // The two rows stand for two strengths of identity: a project identifier that outlives edits,
  // and a content hash that any edit changes. The stored "weak" never matches the script's real
  // hash.
  add(scoped("scrivener:scrivx-id:P-1"), "scrivener", novel, "scrivx-id:P-1");
  add(scoped("final_draft:weak"), "final_draft", play, "weak");

  // Never went missing: nothing to recover.
  EXPECT_EQ(syncing::mark_source_recovered(state_, novel, 0).value(), false);
  ASSERT_TRUE(syncing::mark_source_needs_relink(state_, novel, 0).ok());
  ASSERT_TRUE(syncing::mark_source_needs_relink(state_, play, 0).ok());
  EXPECT_EQ(row(novel), scoped("scrivener:scrivx-id:P-1") + "|needs_relink");

  // Another project now sits at the old path.
  test_support::write_file(fs::path(novel) / "Novel.scrivx", "<ScrivenerProject Identifier=\"OTHER\"/>");
  log->take();
  // The path exists again, but the manifest now yields "scrivx-id:OTHER" against the stored
  // "scrivx-id:P-1", so recovery is refused with a warning and the status stays.
  EXPECT_EQ(syncing::mark_source_recovered(state_, novel, 0).value(), false);
  EXPECT_EQ(log->take(), std::vector<std::string>{"WARN quillory_companion::db event=source.recovery_identity_mismatch "
                                                  "source_id=" +
                                                  scoped("scrivener:scrivx-id:P-1")});
  EXPECT_EQ(row(novel), scoped("scrivener:scrivx-id:P-1") + "|needs_relink");
  // The same project back, and a weak identity whatever it hashes to now.
  test_support::write_file(fs::path(novel) / "Novel.scrivx", "<ScrivenerProject Identifier=\"P-1\"/>");
  EXPECT_EQ(syncing::mark_source_recovered(state_, novel, 0).value(), true);
  EXPECT_EQ(syncing::mark_source_recovered(state_, play, 0).value(), true);
  EXPECT_EQ(row(play), scoped("final_draft:weak") + "|active");

  // An unregistered path that does not exist: success, nothing changes.
  const auto before = raw().rows("SELECT id, status, updated_at FROM sources ORDER BY id");
  // The rows are compared with updated_at included, so even a write that left id and status as
  // they were would be noticed.
  ASSERT_TRUE(syncing::mark_source_needs_relink(state_, "/never/There.fdx", 0).ok());
  EXPECT_EQ(raw().rows("SELECT id, status, updated_at FROM sources ORDER BY id"), before);
  EXPECT_EQ(syncing::mark_source_needs_relink(state_, play, 5).error(), "stale account transition");
}

}  // namespace
