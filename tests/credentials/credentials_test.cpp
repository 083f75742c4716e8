// The refresh-token store against a real gnome-keyring on a private session
// bus, each run of the program a fresh process; and the paths that never
// reach the keyring, in process.
#include <gtest/gtest.h>

#include "credentials/auth.hpp"
#include "credentials/desktop_session.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "store/db_settings.hpp"

namespace {

using nlohmann::json;
using test_support::DesktopSession;

// A store answers with one of these two objects: durable when the token reached the keyring,
// session memory when only the running process holds it. The tests compare whole objects, so an
// added or missing member fails them too.
const json kDurable = {{"durable", true}, {"backend", "os_keyring"}};
const json kMemory = {{"durable", false}, {"backend", "session_memory"}};
// Commands that return no value and a get that finds no token answer alike, so in the lists below
// only the position tells which is meant.
const json kNull = {{"ok", nullptr}};

json call(const std::string& cmd, json args = json::object()) { return {{"cmd", cmd}, {"args", std::move(args)}}; }
json store(const std::string& value) {
  return call("store_credential", {{"key", "quillory_refresh_token"}, {"value", value}});
}
json get() { return call("get_credential", {{"key", "quillory_refresh_token"}}); }
json del() { return call("delete_credential", {{"key", "quillory_refresh_token"}}); }
// Each run of the program is a fresh process whose transition epoch is 0, so this call is
// accepted. The in-process cases below pass 7 to be refused as stale.
json invalidate() { return call("invalidate_account_session", {{"transitionEpoch", 0}}); }
json ok(json value) { return {{"ok", std::move(value)}}; }
json err(const std::string& text) { return {{"err", text}}; }

// This asks the keyring itself, not the program. The shell helper merges standard error into the
// output, so an empty result means no match and no complaint from the tool either.
std::string keyring_search(const DesktopSession& s) {
  return s.shell("secret-tool search service com.quillory.companion username quillory_refresh_token");
}

TEST(CredentialKeyring, DurableTokenSurvivesARestartAndGoesWithDelete) {
  DesktopSession s;
  s.start_keyring(true);
  const std::string token = "rt-durable-7f3e9a1c2b";
  const std::string second = "rt-second-44d0aa91be";

  EXPECT_EQ(s.program({store(token), get()}), (std::vector<json>{ok(kDurable), ok(token)}));
  EXPECT_NE(keyring_search(s).find("attribute.username = quillory_refresh_token"), std::string::npos);
  // A clean state is a missing row, not a row holding 0, which is why the tests compare with
  // nullopt throughout.
  EXPECT_EQ(s.setting("credential_tainted"), std::nullopt);

  // A restart reads it back; an invalidated session no longer does, until
  // the next store that reaches the keyring.
  EXPECT_EQ(s.program({get(), invalidate(), get(), store(second), get(), del(), get()}),
            (std::vector<json>{ok(token), kNull, kNull, ok(kDurable), ok(second), kNull, kNull}));
  EXPECT_EQ(keyring_search(s), "");
  // The invalidation in that run set the flag; after the durable store and the delete that
  // followed, nothing of it may remain.
  EXPECT_EQ(s.setting("credential_tainted"), std::nullopt);
  EXPECT_EQ(s.program({get()}), (std::vector<json>{kNull}));

  // The trace checks search only files that exist, so without this line they could pass with no
  // log to search.
  EXPECT_TRUE(s.debug_log_written());
  EXPECT_EQ(s.traces_of(token), std::vector<std::string>{});
  EXPECT_EQ(s.traces_of(second), std::vector<std::string>{});
}

// No keyring is started and the bus has no service directory, so no process owns or can be started
// for the Secret Service name. The store still succeeds, but says that it is not durable.
TEST(CredentialKeyring, WithoutASecretServiceTheTokenLivesOnlyInMemory) {
  DesktopSession s;
  const std::string token = "rt-memory-0c9d8e7f6a";

  EXPECT_EQ(s.program({store(token), get()}), (std::vector<json>{ok(kMemory), ok(token)}));
  EXPECT_EQ(s.setting("credential_tainted"), "1");
  // The next start restores nothing.
  EXPECT_EQ(s.program({get()}), (std::vector<json>{kNull}));

  // No keyring exists that could hold the token, so a sign-out clears it all:
  // the memory copy and the flag.
  EXPECT_EQ(s.program({store(token), del(), get(), call("invalidate_account_session")}),
            (std::vector<json>{ok(kMemory), kNull, kNull,
                               err("invalid args `transitionEpoch` for command `invalidate_account_session`: command "
                                   "invalidate_account_session missing required key transitionEpoch")}));
  // The last call of that run lacks its epoch and is refused before it acts. Had it gone through,
  // it would have set the flag again after the delete cleared it.
  EXPECT_EQ(s.setting("credential_tainted"), std::nullopt);
  // The sign-in whose answer brings no refresh token: invalidated, then deleted.
  EXPECT_EQ(s.program({invalidate(), del(), get()}), (std::vector<json>{kNull, kNull, kNull}));
  EXPECT_EQ(s.setting("credential_tainted"), std::nullopt);

  EXPECT_TRUE(s.debug_log_written());
  EXPECT_EQ(s.traces_of(token), std::vector<std::string>{});
}

// The bus runs /bin/false, which exits at once without claiming the service name. Unlike the test
// before, the delete reports an error, while the get after it still finds no token in memory.
TEST(CredentialKeyring, ASecretServiceThatFailsToStartKeepsTheFlag) {
  // The bus knows a Secret Service but cannot start it: an entry may exist
  // where nothing can reach it now, so the delete is not taken as done.
  DesktopSession s("/bin/false");
  const std::string token = "rt-unstartable-3e2d1c0b9a";
  EXPECT_EQ(s.program({store(token), del(), get()}),
            (std::vector<json>{ok(kMemory), err("could not clear the stored credential: platform_failure"), kNull}));
  EXPECT_EQ(s.setting("credential_tainted"), "1");
  EXPECT_EQ(s.traces_of(token), std::vector<std::string>{});
}

TEST(CredentialKeyring, ALockedKeyringLeavesTheFlagWhenTheEntryCannotGo) {
  DesktopSession s;
  const std::string token = "rt-locked-5a6b7c8d9e";
  s.start_keyring(true);
  // Invalidation taints the stored credential but leaves the keyring entry in place; the search
  // further down still finds it two runs later.
  EXPECT_EQ(s.program({store(token), invalidate()}), (std::vector<json>{ok(kDurable), kNull}));
  EXPECT_EQ(s.setting("credential_tainted"), "1");

  // The daemon is replaced by one that gets no password, so the login collection stays locked and
  // the delete fails with no_storage_access. The flag must outlive this, or a later start would
  // read the old token again.
  s.start_keyring(false);
  EXPECT_EQ(s.program({del(), get()}),
            (std::vector<json>{err("could not clear the stored credential: no_storage_access"), kNull}));
  EXPECT_EQ(s.setting("credential_tainted"), "1");

  // Unlocked again, the entry that stayed is still there until a delete
  // gets through.
  s.start_keyring(true);
  EXPECT_NE(keyring_search(s).find("attribute.service = com.quillory.companion"), std::string::npos);
  // The first get answers null although the keyring is unlocked and holds the entry: the flag from
  // the earlier runs blocks it. Only the delete that gets through removes both the entry and the
  // flag.
  EXPECT_EQ(s.program({get(), del(), get()}), (std::vector<json>{kNull, kNull, kNull}));
  EXPECT_EQ(s.setting("credential_tainted"), std::nullopt);
  EXPECT_EQ(keyring_search(s), "");

  EXPECT_EQ(s.traces_of(token), std::vector<std::string>{});
}

// Paths that end before any keyring call.
class CredentialCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open((dir_ / "companion.sqlite3").string());
    ASSERT_TRUE(opened.ok());
    *state_.db.lock().value() = std::move(opened).value();
  }
  std::vector<std::string> settings() {
    return test_support::SqliteFile(dir_ / "companion.sqlite3")
        .rows(
            "SELECT key, value_json FROM settings WHERE key "
            "IN ('credential_tainted', 'last_account_scope')");
  }
  // Members are destroyed in reverse order, so state_ lets go of the database before dir_ goes.
  // Keep dir_ declared first.
  test_support::TempDir dir_;
  state::CoreState state_;
};

TEST_F(CredentialCommands, RefusalsChangeNothing) {
  namespace auth = credentials::auth;
  // A success becomes the text "ok", so a command that wrongly succeeds shows up as a mismatch and
  // error() is never asked of a success.
  auto error_of = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
  struct Case {
    const char* name;
    std::function<std::string(state::CoreState&)> run;
    std::string error;
  };
  // The epoch is 0 here, so 7 is stale. The store of access_token passes the matching 0, which
  // leaves the key as the only reason to refuse it.
  const std::vector<Case> cases = {
      {"store, empty key", [&](auto& s) { return error_of(auth::store_credential(s, "", "v", std::nullopt)); },
       "unknown credential key"},
      {"store, other key", [&](auto& s) { return error_of(auth::store_credential(s, "access_token", "v", 0)); },
       "unknown credential key"},
      {"get, other key", [&](auto& s) { return error_of(auth::get_credential(s, "access_token")); },
       "unknown credential key"},
      {"delete, other key", [&](auto& s) { return error_of(auth::delete_credential(s, "x", std::nullopt)); },
       "unknown credential key"},
      {"store, stale epoch",
       [&](auto& s) { return error_of(auth::store_credential(s, "quillory_refresh_token", "v", 7)); },
       "stale account transition"},
      {"delete, stale epoch",
       [&](auto& s) { return error_of(auth::delete_credential(s, "quillory_refresh_token", 7)); },
       "stale account transition"},
      {"invalidate, stale epoch", [&](auto& s) { return error_of(auth::invalidate_account_session(s, 7)); },
       "stale account transition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(state_), c.error);
    // The cases share one state and one database, so this is checked after each of them; a row
    // left behind is then reported under the name of the case that wrote it.
    EXPECT_EQ(settings(), std::vector<std::string>{});
  }
}

TEST_F(CredentialCommands, InvalidationTaintsForgetsTheScopeAndReadsNothing) {
  namespace auth = credentials::auth;
  ASSERT_TRUE((*state_.db.lock().value())->settings().set_setting("last_account_scope", "0123456789abcdef").ok());
  ASSERT_TRUE(auth::invalidate_account_session(state_, 0).ok());
  // One comparison covers both effects: the flag row has appeared and the last_account_scope row
  // planted above is gone.
  EXPECT_EQ(settings(), std::vector<std::string>{"credential_tainted|1"});
  // Tainted: read from this process's memory, which holds nothing.
  auto got = auth::get_credential(state_, "quillory_refresh_token");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::nullopt);

  state::CoreState without_store;
  for (auto r :
       {auth::get_credential(without_store, "quillory_refresh_token"), auth::get_credential(without_store, "other")}) {
    // The key "other" gets the database error too, not "unknown credential key", so a get looks
    // for the database before it looks at the key.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "local database unavailable");
  }
  auto inv = auth::invalidate_account_session(without_store, 0);
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error(), "local database unavailable");
}

}  // namespace
