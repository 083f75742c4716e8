// The watch registry with real watchers on temp folders: starting, racing,
// stopping, handing over, the guards, and the clean-exit stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "helpers/wait.hpp"
#include "host/app_handle.hpp"
#include "state/core_state.hpp"
#include "watching/native_open.hpp"
#include "watching/presence_rounds.hpp"
#include "watching/watch_registry.hpp"
#include "watching/watcher_support.hpp"
#include "watching/watcher_test_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = watching;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::write_file;

// /proc/self/task holds one entry per live thread of this process, the calling thread included,
// and a default-constructed directory_iterator is the end of that listing. The distance between
// the two is therefore the current thread count.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Waits for the thread count to reach `wanted`: a stopped watcher wakes at
// once, but nothing tells when its let-go thread is gone, so this polls.
std::size_t threads_settle_at(std::size_t wanted) {
  // The wait's own result is not used. Reading the count again afterwards means that, on a
  // timeout, the caller's EXPECT_EQ prints how many threads were really there.
  test_support::wait_until([&] { return thread_count() == wanted; }, 10s);
  return thread_count();
}

// Each test gets its own temp folder, core state and registry, so the current epoch starts at 0
// and no watcher is registered. Leaks are found by counting threads against baseline_, which works
// only while nothing else in the process starts or ends threads during a test.
class WatchRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "Book.scriv" / "Files" / "Data" / "AAAA" / "content.rtf", "{\\rtf1 a}");
    write_file(dir_ / "Book.scriv" / "Book.scrivx", "<ScrivenerProject/>");
    write_file(dir_ / "Pilot.FDX", "<FinalDraft/>");
    // The presence rounds of every bundle live as long as the process: they
    // are part of the baseline, not a watcher's thread.
    ASSERT_NE(fw::program_presence_rounds(), nullptr);
    // Read after program_presence_rounds() has been called, so its thread is already counted.
    // Taken earlier, the baseline would be one too low for the first test that starts the rounds.
    baseline_ = thread_count();
  }
  // Runs before the fixture's members are destroyed. Dropping a handle does not end its thread, so
  // a watcher a test left registered has to be stopped here, while the sink_ and app_ it reports
  // to still exist.
  void TearDown() override { fw::stop_all_watchers(watchers_, Clock::now() + 2s); }

  Result<fw::WatchResult> start(const std::string& path, std::optional<std::uint64_t> epoch = std::nullopt) {
    return fw::start_watching_inner_owned(app_, core_, watchers_, path, epoch);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [path, _] : **watchers_.try_acquire()) out.push_back(path);
    return out;
  }
  std::string bundle() const { return (dir_ / "Book.scriv").string(); }

  test_support::TempDir dir_;
  watcher_test::RecordingSink sink_;
  // Built from sink_, so it must stay declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  host::AppHandle app_{sink_};
  state::CoreState core_;
  watching::Registry watchers_;
  std::size_t baseline_ = 0;
};

// Both callers must be told of success, yet only one entry and one extra thread may remain. A
// second watcher that was built and then lost the race would show up as baseline_ + 2.
TEST_F(WatchRegistry, ConcurrentStartsOfOnePathLeaveOneWatcher) {
  // Neither thread goes on until both have arrived, so the two start calls overlap as closely as
  // possible.
  std::latch go(2);
  auto race = [&] {
    go.arrive_and_wait();
    return start(bundle(), 0);
  };
  // The async policy is required. A deferred call would run inside a.get(), where it would wait at
  // the latch for a partner that had not started.
  auto a = std::async(std::launch::async, race);
  auto b = std::async(std::launch::async, race);
  const auto first = a.get();
  const auto second = b.get();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(keys(), std::vector<std::string>{bundle()});
  EXPECT_EQ(threads_settle_at(baseline_ + 1), baseline_ + 1);
}

TEST_F(WatchRegistry, AStartMadeStaleDuringTheBuildLeavesNothingRunning) {
  // The builder passed in here stands in the gap between building and registering. It starts a
  // real watcher and then moves the account epoch from 0 to 1, so the epoch 0 this start was asked
  // for is out of date by the time the handle comes back. The refusal shows that the epoch is
  // checked after the build too.
  const auto started = fw::detail::start_watching_with(
      app_, core_, watchers_, bundle(), 0, [&](host::AppHandle& app, const std::string& path, std::uint64_t epoch) {
        auto handle = fw::detail::start_watcher(app, path, epoch);
        EXPECT_TRUE(core_.begin_account_transition().ok());
        return handle;
      });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "stale account transition");
  EXPECT_TRUE(keys().empty());
  // The builder did start a thread, so getting back to the baseline shows that the refused start
  // also stopped the watcher it could not register.
  EXPECT_EQ(threads_settle_at(baseline_), baseline_);
}

// The rows share one registry and run in order: the third asks for the bundle that the second has
// already registered, and must succeed without adding anything.
TEST_F(WatchRegistry, StartAnswers) {
  ASSERT_TRUE(core_.begin_account_transition().ok());  // epoch 1
  // This folder exists but has no Files/Data inside, so it gets past the check for a missing path
  // and is refused for its content instead.
  const std::string no_documents = (dir_ / "Empty.scriv").string();
  fs::create_directories(no_documents);
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::uint64_t> epoch;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"a screenplay in capitals", (dir_ / "Pilot.FDX").string(), 1, ""},
      {"a bundle, any epoch", bundle(), std::nullopt, ""},
      {"again under the same epoch", bundle(), 1, ""},
      {"an epoch that is not current", bundle(), 0, "stale account transition"},
      {"no such path", (dir_ / "Gone.scriv").string(), 1, "Path does not exist: " + (dir_ / "Gone.scriv").string()},
      {"a folder without documents", no_documents, 1, "Files/Data directory not found in " + no_documents},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = start(c.path, c.epoch);
    if (c.error.empty()) {
      ASSERT_TRUE(started.ok()) << started.error();
      // Compared as text, which also fixes the key order and requires the missing warning to be
      // written as null instead of being left out.
      EXPECT_EQ(fw::to_json(*started).dump(), R"({"success":true,"cloud_sync_warning":null})");
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error(), c.error);
    }
  }
  // Three rows succeed but they name two paths, Pilot.FDX and Book.scriv, so two entries and two
  // threads are expected.
  EXPECT_EQ(keys().size(), 2u);
  EXPECT_EQ(threads_settle_at(baseline_ + 2), baseline_ + 2);
}

// A file under a folder named Dropbox starts normally. The advisory travels as a watcher:error
// event, while cloud_sync_warning stays empty in both answers.
TEST_F(WatchRegistry, AdvisoriesGoOutOnceWithTheWarningInTheAnswer) {
  const std::string dropbox = (dir_ / "Dropbox" / "Novel.fdx").string();
  write_file(dropbox, "<FinalDraft/>");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto started = start(dropbox);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_FALSE(started->cloud_sync_warning.has_value());
  }
  const auto events = sink_.take();
  // Two starts but one event: the second start of the same path must not repeat the advisory.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "watcher:error");
  EXPECT_EQ(events[0].payload["code"], "cloud_sync_advisory");
  EXPECT_EQ(events[0].payload["path"], dropbox);
}

// Follows one watcher from owner epoch 0 to owner epoch 1 and then to its end. Each step relies on
// the state left by the one before, so the order matters.
TEST_F(WatchRegistry, StopAndHandOver) {
  ASSERT_TRUE(start(bundle(), 0).ok());
  // A refused stop is not an error: the result is ok and holds false. The lambda returns true only
  // when a watcher was really stopped.
  const auto stop = [&](std::optional<std::uint64_t> epoch, const std::string& path) {
    auto stopped = fw::stop_watching_inner_owned(watchers_, path, epoch);
    EXPECT_TRUE(stopped.ok());
    return stopped.ok() && *stopped;
  };
  // Another owner's stop is refused and the watcher keeps running.
  EXPECT_FALSE(stop(5, bundle()));
  EXPECT_FALSE(stop(std::nullopt, "/not/watched"));
  EXPECT_EQ(keys(), std::vector<std::string>{bundle()});
  EXPECT_EQ(threads_settle_at(baseline_ + 1), baseline_ + 1);

  // An account transition: the old owner's start is refused until handed over.
  ASSERT_TRUE(core_.begin_account_transition().ok());  // epoch 1
  // Epoch 1 is current now, so this start is not stale. It fails because the registered watcher
  // still belongs to epoch 0.
  const auto refused = start(bundle(), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "watcher belongs to a different account transition");
  struct Hand {
    std::string name;
    std::string path;
    std::uint64_t from, to;
    std::string answer;
  };
  // The first three rows must leave the owner at 0, or the fourth could not succeed. The fifth
  // still names 0 as the old owner although it is now 1, and gets true because the watcher already
  // has the wanted owner: repeating a handover does no harm.
  const std::vector<Hand> hands = {
      {"to an epoch that is not current", bundle(), 0, 2, "stale account transition"},
      {"an unknown path", "/not/watched", 0, 1, "false"},
      {"from an owner it does not have", bundle(), 4, 1, "watcher belongs to a different account transition"},
      {"from its owner", bundle(), 0, 1, "true"},
      {"again, already there", bundle(), 0, 1, "true"},
  };
  for (const auto& h : hands) {
    SCOPED_TRACE(h.name);
    const auto moved = fw::reassign_watcher_owner(h.path, h.from, h.to, core_, watchers_);
    EXPECT_EQ(moved.ok() ? (*moved ? "true" : "false") : moved.error(), h.answer);
  }
  {
    // The block gives up its hold on the registry before the start and stop calls below need it.
    auto registry = watchers_.try_acquire();
    const auto& entry = (**registry).at(bundle());
    EXPECT_EQ(entry.owner_epoch, 1u);
    // The entry's owner decides who may start or stop, while the handle's epoch cell is what the
    // running loop stamps on its events. A handover has to change both.
    EXPECT_EQ(entry.handle.epoch().load(), 1u);
  }
  EXPECT_TRUE(start(bundle(), 1).ok());
  EXPECT_FALSE(stop(0, bundle()));
  // Without an epoch the owner is not compared, so this stop works where the former owner's stop
  // just above was refused.
  EXPECT_TRUE(stop(std::nullopt, bundle()));
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(threads_settle_at(baseline_), baseline_);
}

TEST_F(WatchRegistry, CleanExitJoinsEveryWatcher) {
  ASSERT_TRUE(start(bundle()).ok());
  ASSERT_TRUE(start((dir_ / "Pilot.FDX").string()).ok());
  // The program passes a 1 s budget; a loaded test machine gets more room, so
  // this checks that every watcher is stopped and joined, not how fast.
  EXPECT_EQ(fw::stop_all_watchers(watchers_, Clock::now() + 10s), 2u);
  EXPECT_TRUE(keys().empty());
  // Read once, without polling: joined threads have already ended, so the count must be right
  // immediately.
  EXPECT_EQ(thread_count(), baseline_);
}

TEST_F(WatchRegistry, ExistenceProbes) {
  struct Case {
    std::string name;
    std::string path;
    std::string answer;  // empty: found
  };
  const std::vector<Case> cases = {
      {"a bundle folder", bundle(), ""},
      {"a screenplay", (dir_ / "Pilot.FDX").string(), ""},
      {"a folder named like a screenplay", (dir_ / "Book.scriv" / "Files").string() + "/../Folder.fdx",
       "source not found"},
      {"a file where a folder belongs", (dir_ / "Book.scriv" / "Book.scrivx").string(), "source not found"},
      {"nothing there", (dir_ / "Gone.scriv").string(), "source not found"},
  };
  // The path "Files/../Folder.fdx" in the table leads here. The entry therefore exists, but as a
  // folder where a screenplay must be a file, and the answer is the same as for a missing source.
  fs::create_directories(dir_ / "Book.scriv" / "Folder.fdx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = fw::ensure_source_exists_bounded(c.path);
    EXPECT_EQ(found.ok() ? "" : found.error(), c.answer);
  }
  std::map<std::string, watching::ProjectWatcher> none;
  // The bundle is on disk but the map is empty: being watched depends on the map alone.
  const auto watched = fw::ensure_watched(none, bundle());
  ASSERT_FALSE(watched.ok());
  EXPECT_EQ(watched.error().text(), "not_watched: path is not a watched source");
}

TEST(BoundedProbe, AHungProbeRunsOnceForEveryCaller) {
  std::atomic<int> probes = 0;
  std::promise<void> release;
  // A shared future lets the probe run more than once and wait on the same release; a plain future
  // could be read only once.
  std::shared_future<void> released = release.get_future().share();
  const fw::detail::Probe hung = [&probes, released](const std::string&) -> Result<void> {
    ++probes;
    released.wait();
    return {};
  };
  auto ask = [&] { return fw::detail::bounded_probe("/mnt/dead/Book.scriv", hung, 300ms); };
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  EXPECT_EQ(a.get().error(), "source unreachable");
  EXPECT_EQ(b.get().error(), "source unreachable");
  // The second caller joined the probe already under way. This holds even if it asked after the
  // first had given up, because the probe stays blocked until the release below.
  EXPECT_EQ(probes.load(), 1);
  release.set_value();
  // The answer, late, reaches whoever asks next (from that probe, or a fresh one).
  const Result<void> later = fw::detail::bounded_probe("/mnt/dead/Book.scriv", hung, 30s);
  EXPECT_TRUE(later.ok()) << later.error();
  EXPECT_LE(probes.load(), 2);
}

TEST(NativeOpenTarget, ScreenplaysLinksAndRefusals) {
  struct Case {
    std::string source, id, answer;
  };
  // A screenplay's answer is its own path and its id is ignored. For a bundle the path keeps its
  // slashes while the id's slash becomes %2F; a space becomes %20 and é its two UTF-8 bytes,
  // %C3%A9. Backslashes turn into slashes, and a drive path gets no slash in front. The three
  // spellings of a network path are all refused.
  const std::vector<Case> cases = {
      {"/w/Pilot.fdx", "", "/w/Pilot.fdx"},
      {"/w/Pilot.FDX", "ignored", "/w/Pilot.FDX"},
      {"/home/w/My Novel.scriv", "ABC-123", "x-scrivener-item:///home/w/My%20Novel.scriv?id=ABC-123"},
      {"c:\\Users\\w\\Novel.scriv", "X", "x-scrivener-item://c:/Users/w/Novel.scriv?id=X"},
      {"/w/Café.scriv", "X", "x-scrivener-item:///w/Caf%C3%A9.scriv?id=X"},
      {"Novel.scriv", "X", "x-scrivener-item:///Novel.scriv?id=X"},
      {"/w/Novel.scriv", "a b/c", "x-scrivener-item:///w/Novel.scriv?id=a%20b%2Fc"},
      {"/w/Novel.scriv", "", "missing document id"},
      {"\\\\server\\share\\Novel.scriv", "X", "unsupported network path"},
      {"\\\\?\\UNC\\server\\share\\Novel.scriv", "X", "unsupported network path"},
      {"//server/share/Novel.scriv", "X", "unsupported network path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto target = watching::native_open_target(c.source, c.id);
    // Target and error text share one column, so a row does not say which of the two it expects.
    EXPECT_EQ(target.ok() ? *target : target.error(), c.answer);
  }
}

}  // namespace
