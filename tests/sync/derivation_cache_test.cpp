// A watched bundle's syncs share the derivation cache its watcher holds:
// after a save only the saved document is read again, a document saved again
// at once (same size, same second) is never taken from the cache, and the
// cache goes with the watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "parsers/scrivener.hpp"
#include "support/hash.hpp"
#include "sync/sync_fixture.hpp"
#include "watching/watch_registry.hpp"

namespace {

namespace fw = watching;
using namespace std::chrono_literals;

class WatchedBundleSync : public sync_test::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sync_test::write_bundle(
        book_, {{"A1", "Opening", "It was dark."}, {"B2", "Middle", "Rain fell."}, {"C3", "End", "Dawn."}});
    app_.manage<watching::Registry>(registry_);
  }
  void TearDown() override { fw::stop_all_watchers(*registry_, std::chrono::steady_clock::now() + 2s); }

  // Files are taken from the cache only once their last change is a second old.
  static void settle() { std::this_thread::sleep_for(1100ms); }
  void save_b2(const std::string& text) {
    test_support::write_file(book_ / "Files" / "Data" / "B2" / "content.rtf", "{\\rtf1\\ansi " + text + "}");
  }
  // The hash the sync planned for B2.
  std::string synced_b2() {
    for (const auto& unit : sync(book_).changed_units) {
      if (unit.external_id == "B2") return unit.content_hash;
    }
    return "absent";
  }

  std::shared_ptr<watching::Registry> registry_ = std::make_shared<watching::Registry>();
  sync_test::fs::path book_ = dir_ / "Book.scriv";
};

TEST_F(WatchedBundleSync, ASaveIsReadAgainAloneAndAFreshSaveNeverComesFromTheCache) {
  EXPECT_EQ(fw::derivation_cache(app_, book_.string()), nullptr);
  ASSERT_TRUE(fw::start_watching_inner_owned(app_, state_, *registry_, book_.string(), std::nullopt));
  const auto cache = fw::derivation_cache(app_, book_.string());
  ASSERT_NE(cache, nullptr);
  settle();

  struct Step {
    const char* name;
    std::function<void()> save;
    const char* text;              // B2's text the sync must see
    std::uint64_t documents_read;  // by all syncs so far
  } steps[] = {
      {"first sync reads every document", [] {}, "Rain fell.", 3},
      {"nothing saved: nothing read", [] {}, "Rain fell.", 3},
      {"one save, settled: that document alone",
       [&] {
         save_b2("Rain fell hard.");
         settle();
       },
       "Rain fell hard.", 4},
      {"a save synced at once", [&] { save_b2("Rain fell soft."); }, "Rain fell soft.", 5},
      {"the same size again within the second", [&] { save_b2("Rain fell cold."); }, "Rain fell cold.", 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.save();
    EXPECT_EQ(synced_b2(), support::hash::fnv1a_hex(step.text));
    EXPECT_EQ(cache->documents_read(), step.documents_read);
  }

  ASSERT_TRUE(fw::stop_watching_inner_owned(*registry_, book_.string(), std::nullopt));
  EXPECT_EQ(fw::derivation_cache(app_, book_.string()), nullptr);
}

}  // namespace
