// Stored offline queues: keys per account scope, the three commands' frame,
// and the start-up sweep that redacts every stored queue again.
#include <gtest/gtest.h>

#include <thread>

#include "helpers/store_fixture.hpp"
#include "helpers/temp_dir.hpp"
#include "state/core_state.hpp"
#include "store/db_settings.hpp"
#include "store/db_sources.hpp"
#include "store/offline_queue.hpp"
#include "sync/offline_queue_store.hpp"
#include "sync/source_resolution.hpp"

namespace {

// The "content" field is manuscript text, the part that redaction has to drop before a queue is
// stored.
const std::string kWithText = R"([{"type":"validate","id":"q1","content":"It was a dark and stormy night."}])";

class QueueStore : public test_support::StoreTest {
 protected:
  // The store moved into the shared state, as the setup step does.
  state::CoreState& shared() {
    // The move happens once per test, and later calls just return the state. `handle_` is empty
    // from then on, so tests that use `shared()` reach the store through the state's lock, while
    // `stored()` goes on reading through the raw connection.
    if (!installed_) {
      **state_.db.lock() = std::move(*handle_);
      handle_.reset();
      installed_ = true;
    }
    return state_;
  }
  std::string stored(const std::string& key) {
    auto rows = raw().rows("SELECT value_json FROM settings WHERE key = '" + key + "'");
    return rows.empty() ? "<none>" : rows.front();
  }
  state::CoreState state_;
  bool installed_ = false;
};

// An empty key drops the colon as well, leaving the bare "offline_queue". An account scope puts
// "acct:", the scope and a colon in front of either form.
TEST_F(QueueStore, SettingKeyFollowsTheScope) {
  EXPECT_EQ(syncing::offline_queue_setting_key(db(), ""), "offline_queue");
  EXPECT_EQ(syncing::offline_queue_setting_key(db(), "/home/u/Novel.scriv"), "offline_queue:/home/u/Novel.scriv");
  db().set_account_scope("0123456789abcdef");
  EXPECT_EQ(syncing::offline_queue_setting_key(db(), "/home/u/Novel.scriv"),
            "acct:0123456789abcdef:offline_queue:/home/u/Novel.scriv");
  EXPECT_EQ(syncing::offline_queue_setting_key(db(), ""), "acct:0123456789abcdef:offline_queue");
}

TEST_F(QueueStore, SaveRedactsLoadReturnsItAndClearRemovesIt) {
  auto& st = shared();
  const std::string redacted = db::offline_queue::redact_queue_json(kWithText);
  // Checked first, because the comparisons below prove that the text is gone only if the redacted
  // form itself lacks it.
  ASSERT_EQ(redacted.find("stormy"), std::string::npos);

  ASSERT_TRUE(syncing::save_offline_queue(st, "/p/a.fdx", kWithText, 0).ok());
  EXPECT_EQ(stored("offline_queue:/p/a.fdx"), redacted);
  EXPECT_EQ(syncing::load_offline_queue(st, "/p/a.fdx", 0).value(), redacted);

  // Input that is not JSON does not fail the save: an empty queue is stored in its place.
  ASSERT_TRUE(syncing::save_offline_queue(st, "", "not json", 0).ok());
  EXPECT_EQ(syncing::load_offline_queue(st, "", 0).value(), "[]");

  // A key never saved loads as no value, not as "[]", and clearing it succeeds.
  EXPECT_EQ(syncing::load_offline_queue(st, "/never", 0).value(), std::nullopt);
  EXPECT_TRUE(syncing::clear_offline_queue(st, "/never", 0).ok());
  ASSERT_TRUE(syncing::clear_offline_queue(st, "/p/a.fdx", 0).ok());
  EXPECT_EQ(syncing::load_offline_queue(st, "/p/a.fdx", 0).value(), std::nullopt);
}

// The same key "k" is used without a scope and then within one. Setting the scope hides the first
// queue but leaves its row as it was, so switching accounts neither shows nor overwrites the
// other's queue.
TEST_F(QueueStore, ScopesKeepTheirOwnQueues) {
  auto& st = shared();
  ASSERT_TRUE(syncing::save_offline_queue(st, "k", "[]", 0).ok());
  (*st.db.lock().value())->set_account_scope("0123456789abcdef");
  EXPECT_EQ(syncing::load_offline_queue(st, "k", 0).value(), std::nullopt);
  ASSERT_TRUE(syncing::save_offline_queue(st, "k", kWithText, 0).ok());
  EXPECT_EQ(stored("offline_queue:k"), "[]");
  EXPECT_EQ(stored("acct:0123456789abcdef:offline_queue:k"), db::offline_queue::redact_queue_json(kWithText));
}

TEST_F(QueueStore, FrameRefusesBeforeTouchingTheStore) {
  // Stale epoch, then a pending identity conflict (save only, and only for a non-empty key).
  auto& st = shared();
  EXPECT_EQ(syncing::save_offline_queue(st, "k", "[]", 5).error(), "stale account transition");
  EXPECT_EQ(syncing::load_offline_queue(st, "k", 5).error(), "stale account transition");

  // A copy of a registered screenplay whose original is still in place.
  const std::string original = (dir_ / "Play.fdx").string();
  const std::string copy = (dir_ / "Play copy.fdx").string();
  // Equal bytes give both files the same fingerprint, and the original stays on disk, so the copy
  // is a conflict and not a moved source.
  test_support::write_file(original, "<FinalDraft/>");
  test_support::write_file(copy, "<FinalDraft/>");
  const auto fingerprint = syncing::cached_fingerprint(st.fingerprints, original);
  ASSERT_TRUE(fingerprint);
  ASSERT_TRUE((*st.db.lock().value())
                  ->sources()
                  .upsert_source({"src-1", "final_draft", original, std::nullopt, fingerprint, std::nullopt, "active"})
                  .ok());
  EXPECT_EQ(syncing::save_offline_queue(st, copy, "[]", 0).error(), "identity_choice_required");
  // The registered path is no conflict with itself, and an empty key names no file that could be
  // checked.
  EXPECT_TRUE(syncing::save_offline_queue(st, original, "[]", 0).ok());
  EXPECT_TRUE(syncing::save_offline_queue(st, "", "[]", 0).ok());
  EXPECT_EQ(stored("offline_queue:" + copy), "<none>");

  // Without a store.
  state::CoreState empty;
  EXPECT_EQ(syncing::save_offline_queue(empty, "k", "[]", 0).error(), "local metadata store is unavailable");
  EXPECT_EQ(syncing::clear_offline_queue(empty, "k", 0).error(), "local metadata store is unavailable");

  // A poisoned database mutex.
  try {
    // The guard is destroyed while the exception unwinds, which marks the mutex as poisoned. This
    // state also has no store, so the error below shows that poisoning is reported ahead of a
    // missing store.
    auto g = empty.db.lock();
    throw std::runtime_error("fails while holding the store");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(syncing::load_offline_queue(empty, "k", 0).error(), "db lock poisoned");
}

TEST_F(QueueStore, SweepRewritesOnlyQueuesThatStillHoldMoreThanTheRedaction) {
  const std::string clean = db::offline_queue::redact_queue_json(kWithText);
  ASSERT_TRUE(db().settings().set_setting("offline_queue:/a", kWithText).ok());
  ASSERT_TRUE(db().settings().set_setting("offline_queue_old", "{\"not\":\"a list\"}").ok());
  ASSERT_TRUE(db().settings().set_setting("offline_queue:/clean", clean).ok());
  ASSERT_TRUE(db().settings().set_setting("acct:0123456789abcdef:offline_queue:/b", kWithText).ok());
  ASSERT_TRUE(db().settings().set_setting("acct:0123456789abcdef:other", kWithText).ok());
  ASSERT_TRUE(db().settings().set_setting("other", kWithText).ok());

  // The three are "/a", "offline_queue_old" and the scoped "/b". Keys are matched by the prefix
  // "offline_queue", with or without an account scope, so the old key without a colon is swept
  // too, and its value, not being a list, becomes "[]". "/clean" already equals its redaction and
  // is not counted. The two "other" keys keep their text, since they are no queues.
  EXPECT_EQ(syncing::purge_persisted_offline_queue_content(db()), 3u);
  EXPECT_EQ(stored("offline_queue:/a"), clean);
  EXPECT_EQ(stored("offline_queue_old"), "[]");
  EXPECT_EQ(stored("offline_queue:/clean"), clean);
  EXPECT_EQ(stored("acct:0123456789abcdef:offline_queue:/b"), clean);
  EXPECT_EQ(stored("acct:0123456789abcdef:other"), kWithText);
  EXPECT_EQ(stored("other"), kWithText);

  // A second start finds nothing left to do.
  EXPECT_EQ(syncing::purge_persisted_offline_queue_content(db()), 0u);
}

TEST_F(QueueStore, SweepDeletesAQueueItCannotRewrite) {
  ASSERT_TRUE(db().settings().set_setting("offline_queue:/a", kWithText).ok());
  // The trigger aborts updates of this one row but not deletes. The rewrite fails, so the sweep
  // removes the row, text and all, and counts it as handled.
  raw().exec(
      "CREATE TRIGGER refuse_rewrite BEFORE UPDATE ON settings WHEN old.key = 'offline_queue:/a' "
      "BEGIN SELECT RAISE(ABORT, 'read-only row'); END");
  EXPECT_EQ(syncing::purge_persisted_offline_queue_content(db()), 1u);
  EXPECT_EQ(stored("offline_queue:/a"), "<none>");
}

}  // namespace
