// A watched bundle's syncs share the derivation cache its watcher holds:
// after a save only the saved document is read again, a document saved again
// at once (same size, same second) is never taken from the cache, and the
// cache goes with the watcher. The project command answers from the same
// cache: an unchanged document is not read again after a sync. A watched
// screenplay's sync and parse command share its last parse the same way, and
// its fingerprint comes from the sync's read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "helpers/wait.hpp"
#include "host/dispatch.hpp"
#include "parsers/scrivener.hpp"
#include "source_files/source_guard.hpp"
#include "support/hash.hpp"
#include "sync/sync_fixture.hpp"
#include "watching/commands.hpp"
#include "watching/fdx_watcher.hpp"
#include "watching/screenplay_cache.hpp"
#include "watching/scrivener_watcher.hpp"
#include "watching/watch_registry.hpp"

namespace {

namespace fw = watching;
using namespace std::chrono_literals;

// The wall clock of the caches under test. It stands still; `settle` moves
// it to a second after every change made so far, and a change after that is
// fresh again. Files are stamped by the file system's own coarse clock, so
// settling first waits for that clock to tick past the last change (a few
// milliseconds), which keeps a later save from sharing its stamp.
class SettleClock {
 public:
  explicit SettleClock(sync_test::fs::path scratch) : scratch_(std::move(scratch)) {}
  source_files::source_guard::WallClock clock() const {
    return [now = now_] { return now->load(); };
  }
  void settle() {
    const std::int64_t last = stamp_of_a_write();
    ASSERT_TRUE(test_support::wait_until([&] { return stamp_of_a_write() > last; }, 10s))
        << "the file system's clock stood still";
    *now_ = last + 1'000'000'000;
  }

 private:
  std::int64_t stamp_of_a_write() const {
    test_support::write_file(scratch_, "tick");
    const auto stamp = source_files::source_guard::file_stamp(scratch_);
    return stamp ? stamp->changed_ns : 0;
  }

  sync_test::fs::path scratch_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

class WatchedBundleSync : public sync_test::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sync_test::write_bundle(
        book_, {{"A1", "Opening", "It was dark."}, {"B2", "Middle", "Rain fell."}, {"C3", "End", "Dawn."}});
    app_.manage<watching::Registry>(registry_);
  }
  void TearDown() override { fw::stop_all_watchers(*registry_, std::chrono::steady_clock::now() + 2s); }

  // The bundle watched with a cache on the test's clock.
  Result<fw::WatchResult> watch() {
    return fw::detail::start_watching_with(app_, state_, *registry_, book_.string(), std::nullopt,
                                           [this](host::AppHandle& app, const std::string& path, std::uint64_t epoch) {
                                             return fw::start_scrivener_watcher(
                                                 path, epoch, app, fw::steady_loop_clock(),
                                                 std::make_shared<parsers::scrivener::DerivationCache>(clock_.clock()));
                                           });
  }
  // Files are taken from the cache only once their last change is a second old.
  void settle() { clock_.settle(); }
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

  // B2's content as the command `parse_scrivener_project` answers it.
  std::string parsed_b2() {
    const std::string name = "parse_scrivener_project";
    const std::string window = "main";
    const host::Payload payload{host::json::object()};
    // The fixture owns the state; the command only borrows it.
    const std::shared_ptr<state::CoreState> core(std::shared_ptr<void>(), &state_);
    auto reply = fw::parse_scrivener_project(host::Call{app_, name, window, payload}, book_.string(), core, registry_);
    if (!reply.ok()) return "failed: " + reply.error();
    const auto project = host::reply_value(std::move(reply).value());
    const auto find = [](const auto& self, const host::json& documents) -> std::string {
      for (const auto& document : documents) {
        if (document.value("uuid", "") == "B2") return document.value("content", "no content");
        if (auto found = self(self, document.at("children")); found != "absent") return found;
      }
      return "absent";
    };
    return find(find, project.at("documents"));
  }

  SettleClock clock_{dir_ / "clock" / "tick"};
  std::shared_ptr<watching::Registry> registry_ = std::make_shared<watching::Registry>();
  sync_test::fs::path book_ = dir_ / "Book.scriv";
};

TEST_F(WatchedBundleSync, ASaveIsReadAgainAloneAndAFreshSaveNeverComesFromTheCache) {
  EXPECT_EQ(fw::derivation_cache(app_, book_.string()), nullptr);
  ASSERT_TRUE(watch());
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

// One save costs the watcher's read and the sync's; the parse that follows
// reads nothing the sync read, and what it reads itself the next sync keeps.
TEST_F(WatchedBundleSync, TheProjectCommandReadsOnlyWhatChangedSinceTheCacheReadIt) {
  ASSERT_TRUE(watch());
  const auto cache = fw::derivation_cache(app_, book_.string());
  ASSERT_NE(cache, nullptr);
  settle();

  enum class Call { Sync, Parse };
  struct Step {
    const char* name;
    std::function<void()> save;
    Call call;
    const char* text;              // B2's text the call must see
    std::uint64_t documents_read;  // by all calls so far
  } steps[] = {
      {"the first sync reads every document", [] {}, Call::Sync, "Rain fell.", 3},
      {"a parse after it reads none", [] {}, Call::Parse, "Rain fell.", 3},
      {"a settled save: the parse reads that document alone",
       [&] {
         save_b2("Rain fell hard.");
         settle();
       },
       Call::Parse, "Rain fell hard.", 4},
      {"the sync after it reads none", [] {}, Call::Sync, "Rain fell hard.", 4},
      {"a save parsed at once is read", [&] { save_b2("Rain fell soft."); }, Call::Parse, "Rain fell soft.", 5},
      {"and read again while it is that fresh", [] {}, Call::Parse, "Rain fell soft.", 6},
      {"the same size again within the second", [&] { save_b2("Rain fell cold."); }, Call::Parse, "Rain fell cold.", 7},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.save();
    if (step.call == Call::Sync) {
      EXPECT_EQ(synced_b2(), support::hash::fnv1a_hex(step.text));
    } else {
      EXPECT_EQ(parsed_b2(), step.text);
    }
    EXPECT_EQ(cache->documents_read(), step.documents_read);
  }
}

class WatchedScreenplaySync : public sync_test::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    save("Rain fell.");
    app_.manage<watching::Registry>(registry_);
  }
  void TearDown() override { fw::stop_all_watchers(*registry_, std::chrono::steady_clock::now() + 2s); }

  // The screenplay watched with a cache on the test's clock.
  Result<fw::WatchResult> watch() {
    return fw::detail::start_watching_with(app_, state_, *registry_, script_.string(), std::nullopt,
                                           [this](host::AppHandle& app, const std::string& path, std::uint64_t epoch) {
                                             auto handle = fw::start_fdx_watcher(path, app, epoch);
                                             if (handle.ok())
                                               handle->share_screenplay(
                                                   std::make_shared<fw::ScreenplayCache>(clock_.clock()));
                                             return handle;
                                           });
  }
  void settle() { clock_.settle(); }
  void save(const std::string& action) {
    test_support::write_file(script_, sync_test::screenplay({{"INT. ROOM - DAY", "1", "s-1", action}}));
  }
  // The command `parse_fdx_file` as the page calls it, as text.
  std::string parsed() {
    const std::string name = "parse_fdx_file";
    const std::string window = "main";
    const host::Payload payload{host::json::object()};
    const std::shared_ptr<state::CoreState> core(std::shared_ptr<void>(), &state_);
    auto reply = fw::parse_fdx_file(host::Call{app_, name, window, payload}, script_.string(), core, registry_);
    if (!reply.ok()) return "failed: " + reply.error();
    return host::reply_value(std::move(reply).value()).dump();
  }

  SettleClock clock_{dir_ / "clock" / "tick"};
  std::shared_ptr<watching::Registry> registry_ = std::make_shared<watching::Registry>();
  sync_test::fs::path script_ = dir_ / "Pilot.fdx";
};

// A settled save is read twice in all: by its watcher, and once here for the
// sync, its fingerprint and the page's parse together.
TEST_F(WatchedScreenplaySync, TheSyncAndTheParseCommandReadASaveOnceBetweenThem) {
  ASSERT_TRUE(watch());
  const auto cache = fw::screenplay_cache(app_, script_.string());
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(fw::derivation_cache(app_, script_.string()), nullptr);
  settle();
  // Reads of the screenplay: parses, and fingerprints computed on their own.
  const auto reads = [&] { return cache->reads() + state_.fingerprints.computations(); };

  enum class Call { Sync, Parse };
  struct Step {
    const char* name;
    std::function<void()> save;
    Call call;
    const char* text;     // the action the parse must show
    std::uint64_t reads;  // by all calls so far
  } steps[] = {
      {"the first sync reads it once, its fingerprint included", [] {}, Call::Sync, "", 1},
      {"the parse after it reads nothing", [] {}, Call::Parse, "Rain fell.", 1},
      {"a settled save: the parse reads it",
       [&] {
         save("Rain fell hard.");
         settle();
       },
       Call::Parse, "Rain fell hard.", 2},
      {"and the sync after it does not", [] {}, Call::Sync, "", 2},
      {"a save parsed at once is read", [&] { save("Rain fell soft."); }, Call::Parse, "Rain fell soft.", 3},
      {"and read again while it is that fresh", [] {}, Call::Parse, "Rain fell soft.", 4},
      {"the same size again within the second", [&] { save("Rain fell cold."); }, Call::Parse, "Rain fell cold.", 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.save();
    if (step.call == Call::Sync) {
      EXPECT_FALSE(sync(script_).source_id.empty());
    } else {
      EXPECT_NE(parsed().find(step.text), std::string::npos);
    }
    EXPECT_EQ(reads(), step.reads);
  }
}

}  // namespace
