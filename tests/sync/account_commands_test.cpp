// The account scope commands and the sign-out purge: the frame they share,
// what each leaves current and remembered, and failures half-way.
#include <gtest/gtest.h>

#include "helpers/core_store_fixture.hpp"
#include "helpers/log_capture.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "support/hash.hpp"
#include "sync/account_commands.hpp"

namespace {

// Reads the two places an account scope lives: the store's current scope, and the
// last_account_scope setting, from which a scope can be restored after it was cleared.
class AccountCommands : public test_support::CoreStoreTest {
 protected:
  std::optional<std::string> current() { return store().account_scope(); }
  std::optional<std::string> remembered() { return store().settings().get_setting("last_account_scope").value(); }
};

TEST_F(AccountCommands, EveryCommandRefusesInItsFrameAndChangesNothing) {
  // Puts a known scope in place first, so that a command which changed something before refusing
  // would show in the checks at the end.
  ASSERT_EQ(syncing::set_account_scope(state_, "a", false, std::nullopt, std::nullopt).value(),
            support::hash::fnv1a_hex("a"));
  // Brings the four commands to one shape that gives only the error text. The last argument is the
  // transition the caller believes it is in: 0 fits a new state, 4 does not, and no value leaves
  // the check out.
  const std::function<std::string(state::CoreState&, std::optional<std::uint64_t>)> commands[] = {
      [](auto& s, auto e) { return syncing::set_account_scope(s, "b", false, std::nullopt, e).error(); },
      [](auto& s, auto e) { return syncing::clear_account_scope(s, true, e).error(); },
      [](auto& s, auto e) { return syncing::restore_last_account_scope(s, e).error(); },
      [](auto& s, auto e) { return syncing::purge_account_data(s, std::nullopt, e).error(); },
  };
  state::CoreState no_store;
  state::CoreState poisoned;
  // The exception leaves while the guard is held, which poisons this state's mutex.
  try {
    auto held = poisoned.db.lock();
    throw std::runtime_error("fails while holding the store");
  } catch (const std::runtime_error&) {
  }
  for (const auto& command : commands) {
    EXPECT_EQ(command(state_, 4), "stale account transition");
    EXPECT_EQ(command(no_store, std::nullopt), "local metadata store is unavailable");
    EXPECT_EQ(command(poisoned, 0), "db lock poisoned");
  }
  EXPECT_EQ(current(), support::hash::fnv1a_hex("a"));
  EXPECT_EQ(remembered(), support::hash::fnv1a_hex("a"));
}

TEST_F(AccountCommands, CurrentAndRememberedScopeThroughTheCommands) {
  const std::string a = support::hash::fnv1a_hex("a@example.com");
  // Nothing has been remembered yet, so restoring answers false, which is not an error.
  EXPECT_EQ(syncing::restore_last_account_scope(state_, std::nullopt).value(), false);
  EXPECT_EQ(current(), std::nullopt);
  // Setting the same account again, with or without the fourth argument, gives the same scope. A
  // transition of 0 still fits afterwards, so these commands do not advance it themselves.
  EXPECT_EQ(syncing::set_account_scope(state_, "a@example.com", false, "a@example.com", 0).value(), a);
  EXPECT_EQ(syncing::set_account_scope(state_, "a@example.com", false, std::nullopt, 0).value(), a);
  EXPECT_EQ(remembered(), a);

  // With the flag false only the current scope goes. The remembered one stays, and restoring
  // brings it back.
  ASSERT_TRUE(syncing::clear_account_scope(state_, false, 0).ok());
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(syncing::restore_last_account_scope(state_, 0).value(), true);
  EXPECT_EQ(current(), a);

  // With the flag true the remembered scope is forgotten as well, so the restore after it finds
  // nothing.
  ASSERT_TRUE(syncing::clear_account_scope(state_, true, std::nullopt).ok());
  ASSERT_TRUE(syncing::clear_account_scope(state_, true, std::nullopt).ok());  // nothing current: still fine
  EXPECT_EQ(syncing::restore_last_account_scope(state_, std::nullopt).value(), false);
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(syncing::set_account_scope(state_, "", false, std::nullopt, std::nullopt).value(),
            support::hash::fnv1a_hex(""));
}

TEST_F(AccountCommands, AFailedClearStillLeavesNoAccountCurrent) {
  ASSERT_TRUE(syncing::set_account_scope(state_, "a", false, std::nullopt, 0).ok());
  // Makes each delete from settings fail with the text kept, which stops the command at the point
  // where it forgets the remembered scope.
  raw().exec("CREATE TRIGGER keep BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The store's error text reaches the caller unchanged. The current scope is gone all the same,
  // while the remembered one stays because its delete was refused.
  EXPECT_EQ(syncing::clear_account_scope(state_, true, 0).error(), "kept");
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(remembered(), support::hash::fnv1a_hex("a"));
}

// Rows belong to an account through the acct: prefix and the scope hash in their ids and setting
// keys. The purge must pick by that prefix and not by what is current.
TEST_F(AccountCommands, PurgeOfAnotherAccountKeepsTheCurrentOnesRowsButNotItsScope) {
  auto* log = test_support::LogCapture::get();
  ASSERT_NE(log, nullptr);
  const std::string other = support::hash::fnv1a_hex("other");
  ASSERT_TRUE(syncing::set_account_scope(state_, "other", false, std::nullopt, 0).ok());
  ASSERT_TRUE(store()
                  .sources()
                  .upsert_source({"acct:" + other + ":src-1", "scrivener", "/o", std::nullopt, std::nullopt,
                                  std::nullopt, "active"})
                  .ok());
  ASSERT_TRUE(store().settings().set_setting("acct:" + other + ":global_pause:x", "1").ok());
  // From here on me is the current and remembered account, so the purge of other names an account
  // that is not signed in.
  ASSERT_TRUE(syncing::set_account_scope(state_, "me", false, std::nullopt, 0).ok());
  ASSERT_TRUE(store()
                  .sources()
                  .upsert_source({"acct:" + support::hash::fnv1a_hex("me") + ":src-2", "scrivener", "/m", std::nullopt,
                                  std::nullopt, std::nullopt, "active"})
                  .ok());
  // This key has no account prefix, so it belongs to no account and must outlive the purge.
  ASSERT_TRUE(store().settings().set_setting("floating_window", "1").ok());
  // Drops the lines logged during the set-up, since the next take is compared with exactly one
  // line.
  log->take();

  EXPECT_EQ(syncing::purge_account_data(state_, "other", 0).value(), true);
  EXPECT_EQ(log->take(), std::vector<std::string>{"INFO quillory_companion::commands::sync sign-out purge: "
                                                  "sources=1 units=0 ops=0 cache=0 settings=1"});
  // Even though another account was named, the sign-out applies to me: its scope is neither
  // current nor remembered, while its source /m stays.
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(remembered(), std::nullopt);
  EXPECT_EQ(raw().rows("SELECT canonical_path FROM sources"), std::vector<std::string>{"/m"});
  EXPECT_EQ(store().settings().get_setting("floating_window").value(), "1");

  // With nothing current and no account named, nothing is purged.
  EXPECT_EQ(syncing::purge_account_data(state_, "", std::nullopt).value(), false);
  // The purge above left nothing current, so an empty name has no account to fall back on. The
  // command answers false and logs a warning; it does not fail.
  EXPECT_EQ(log->take(), std::vector<std::string>{
                             "WARN quillory_companion::commands::sync sign-out purge skipped: no account scope"});
}

TEST_F(AccountCommands, AFailedPurgeKeepsTheRowsAndStillSignsOut) {
  ASSERT_TRUE(syncing::set_account_scope(state_, "me", false, std::nullopt, 0).ok());
  ASSERT_TRUE(store()
                  .sources()
                  .upsert_source({"acct:" + support::hash::fnv1a_hex("me") + ":src-2", "scrivener", "/m", std::nullopt,
                                  std::nullopt, std::nullopt, "active"})
                  .ok());
  // Refuses the delete of a source row, so the purge fails while it has rows left to remove.
  raw().exec("CREATE TRIGGER keep BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'sources kept'); END");
  // With no account named, the purge takes the current one, me. Its error is passed on, but both
  // scopes are still cleared, so a failed purge cannot leave the user signed in.
  EXPECT_EQ(syncing::purge_account_data(state_, std::nullopt, 0).error(), "sources kept");
  EXPECT_EQ(raw().rows("SELECT canonical_path FROM sources"), std::vector<std::string>{"/m"});
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(remembered(), std::nullopt);
}

}  // namespace
