/*
 * Exercises the key-value settings of a store, with the account prefixes put on their keys and the
 * transactions around writes to them. Each test works through the fixture's open handle and, where
 * the stored row itself matters, looks at or changes the file through a second SqliteFile
 * connection. The fixture clears the table first, so the expected counts and key lists are exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/log_event.hpp"
#include "helpers/db_test_access.hpp"
#include "helpers/store_fixture.hpp"
#include "store/db.hpp"
#include "store/db_settings.hpp"

namespace {

using test_support::SqliteFile;

// Relies on the base fixture for db() and path_, which refer to the same store file.
class Settings : public test_support::StoreTest {
 protected:
  // The override must call the base version itself, since C++ does not do it. The hash setting
  // that a new store contains is then deleted; otherwise it would turn up in keys("") and in
  // queries that have no WHERE clause.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(db().settings().delete_setting("content_hash_algo").ok());
  }
  // On failure it records a test failure and returns an empty list, so the result is not
  // dereferenced when it holds an error.
  std::vector<std::string> keys(std::string_view prefix) {
    auto k = db().settings().setting_keys_with_prefix(prefix);
    EXPECT_TRUE(k.ok());
    return k.ok() ? *k : std::vector<std::string>{};
  }
};

TEST_F(Settings, WritesReplaceTheOneRowAndMissingKeysReadAsNone) {
  EXPECT_FALSE(db().settings().get_setting("notifications")->has_value());
  ASSERT_TRUE(db().settings().set_setting("notifications", "1").ok());
  ASSERT_TRUE(db().settings().set_setting("notifications", "0").ok());
  // The first star unwraps the store result, the second the optional that tells a missing key from
  // a stored value.
  EXPECT_EQ(**db().settings().get_setting("notifications"), "0");
  SqliteFile f(path_);
  EXPECT_EQ(f.one("SELECT COUNT(*) FROM settings WHERE key = 'notifications'"), "1");
  // Has no WHERE clause because 'notifications' is the one row in the table. Five seconds of slack
  // allow for a slow run.
  EXPECT_EQ(f.one("SELECT updated_at >= unixepoch() - 5 FROM settings"), "1");

  EXPECT_TRUE(db().settings().delete_setting("never-written").ok());
  ASSERT_TRUE(db().settings().delete_setting("notifications").ok());
  EXPECT_FALSE(db().settings().get_setting("notifications")->has_value());

  const std::string big(38000, 'f');
  ASSERT_TRUE(db().settings().set_setting("notified_findings", big).ok());
  EXPECT_EQ(**db().settings().get_setting("notified_findings"), big);
}

TEST_F(Settings, FailuresKeepTheirTextAndKind) {
  // TEXT affinity does not convert a blob, so SQLite stores it unchanged and the type mismatch
  // appears when the value is read.
  SqliteFile(path_).exec("INSERT INTO settings (key, value_json) VALUES ('n', X'00ff')");
  auto v = db().settings().get_setting("n");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(), "Invalid column type Blob at index: 0, name: value_json");
  SqliteFile(path_).exec("CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)");
  auto dup = db::DbTestAccess::exec(db(), "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup.ok());
  // This is an extended result code, more exact than the plain SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error().code(), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().display(), "UNIQUE constraint failed: t.x");
  EXPECT_EQ(diagnostics::log_event::error_kind(dup.error()), "SqliteFailure");
}

// The keys are chosen to expose a prefix search done with LIKE: there '_' and '%' are wildcards,
// so "a_" would also find "axb" and "abc", and "OFFLINE" would match regardless of case.
TEST_F(Settings, PrefixesMatchBytesLiterallyInKeyOrder) {
  for (const char* k : {"acct:aaaa:offline_queue", "offline_queue", "offline_queue:x", "offline_queue_x",
                        "floating_window", "Zebra", "a%b", "axb", "a_c", "abc"}) {
    ASSERT_TRUE(db().settings().set_setting(k, "v").ok());
  }
  EXPECT_EQ(keys("offline_queue"), (std::vector<std::string>{"offline_queue", "offline_queue:x", "offline_queue_x"}));
  EXPECT_EQ(keys("acct:"), std::vector<std::string>{"acct:aaaa:offline_queue"});
  EXPECT_EQ(keys("a%"), std::vector<std::string>{"a%b"});
  EXPECT_EQ(keys("a_"), std::vector<std::string>{"a_c"});
  EXPECT_EQ(keys("OFFLINE"), std::vector<std::string>{});
  // Byte order puts 'Z' before 'a', and '%' before '_' before the letters, hence "a%b", "a_c",
  // "abc".
  EXPECT_EQ(keys(""),
            (std::vector<std::string>{"Zebra", "a%b", "a_c", "abc", "acct:aaaa:offline_queue", "axb", "floating_window",
                                      "offline_queue", "offline_queue:x", "offline_queue_x"}));
}

TEST_F(Settings, SourceKeysTakeTheScopeHeldAtTheMoment) {
  EXPECT_EQ(db().scoped_source_setting_key("sync_bound_project", "scrivener:abc"), "sync_bound_project:scrivener:abc");
  db().set_account_scope("0123456789abcdef");
  EXPECT_EQ(db().scoped_source_setting_key("sync_bound_project", "scrivener:abc"),
            "acct:0123456789abcdef:sync_bound_project:scrivener:abc");
  EXPECT_EQ(db().scoped_setting_key("offline_queue"), "acct:0123456789abcdef:offline_queue");
  db().set_account_scope(std::nullopt);
  EXPECT_EQ(db().scoped_setting_key("offline_queue"), "offline_queue");
}

TEST_F(Settings, TransactionRollsBackAFailingBody) {
  // The return type is spelled out because the body returns a result in one place and an Error in
  // another, which a lambda cannot deduce.
  auto failed = db().transaction([&]() -> db::StoreResult<void> {
    if (auto r = db().settings().set_setting("a", "1"); !r) return r;
    return db::Error::refusal("stop");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Invalid parameter name: stop");
  EXPECT_EQ(diagnostics::log_event::error_kind(failed.error()), "InvalidParameterName");
  EXPECT_FALSE(db().settings().get_setting("a")->has_value());
  // A second transaction on the same handle shows that the failed one was really ended and not
  // left open.
  auto done = db().transaction([&] { return db().settings().set_setting("a", "1"); });
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(**db().settings().get_setting("a"), "1");
}

}  // namespace
