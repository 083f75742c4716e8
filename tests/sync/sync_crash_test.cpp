// A sync killed with SIGKILL at any moment leaves the store file whole: the
// diff of 2,000 units is in it completely or not at all.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "helpers/child_process.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kUnits = 2000;

struct Trial {
  bool replied = false;
  std::string operations;
  std::string integrity;
};

class KilledSync : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<sync_test::Doc> docs;
    for (int i = 0; i < kUnits; ++i) {
      docs.push_back({"DOC-" + std::to_string(i), "Scene " + std::to_string(i), "Text of scene " + std::to_string(i)});
    }
    sync_test::write_bundle(book_, docs);
  }

  // Starts a driver on a fresh store, asks for a sync and kills the driver
  // after `delay` (or lets it answer when there is none).
  Trial run(int n, std::optional<std::chrono::milliseconds> delay, std::chrono::milliseconds* took = nullptr) {
    const auto data = dir_ / ("data-" + std::to_string(n));
    Trial trial;
    {
      test_support::ChildProcess child(
          {std::string(QC_BINARY_DIR) + "/companion-test-driver"},
          {{"XDG_DATA_HOME", data.string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}});
      const json call = {
          {"id", 1},
          {"window", "main"},
          {"cmd", "sync_to_quillory"},
          {"args",
           {{"projectPath", book_.string()},
            {"apiUrl", ""},
            {"sourceScope",
             {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}}},
            {"transitionEpoch", 0}}}};
      // Kills are timed from a store that is open and answering.
      child.write_line(
          json{{"id", 0}, {"window", "main"}, {"cmd", "get_sync_status"}, {"args", json::object()}}.dump());
      auto ready = child.read_line(std::chrono::seconds(60));
      EXPECT_TRUE(ready && json::parse(*ready).contains("ok"));
      const auto start = Clock::now();
      child.write_line(call.dump());
      if (delay) {
        std::this_thread::sleep_for(*delay);
        ::kill(child.pid(), SIGKILL);
        child.wait();
      } else {
        auto line = child.read_line(std::chrono::seconds(120));
        trial.replied = line && json::parse(*line).contains("ok");
        if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        child.close_stdin();
        EXPECT_EQ(child.wait(), 0);
      }
    }
    test_support::SqliteFile raw(data / "com.quillory.companion" / "companion.sqlite3");
    trial.integrity = raw.one("PRAGMA integrity_check");
    trial.operations = raw.one("SELECT COUNT(*) FROM sync_operations");
    return trial;
  }

  test_support::TempDir dir_;
  sync_test::fs::path book_ = dir_ / "Big.scriv";
};

TEST_F(KilledSync, LeavesTheWholeDiffOrNoneOfIt) {
  std::chrono::milliseconds full{0};
  const Trial whole = run(0, std::nullopt, &full);
  ASSERT_TRUE(whole.replied);
  ASSERT_EQ(whole.operations, std::to_string(kUnits));

  // Kills spread over the time a whole sync takes.
  int none = 0;
  int all = 0;
  constexpr int kTrials = 10;
  for (int i = 1; i <= kTrials; ++i) {
    const auto delay = std::chrono::milliseconds(full.count() * i / kTrials);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    const Trial t = run(i, delay);
    EXPECT_EQ(t.integrity, "ok");
    EXPECT_TRUE(t.operations == "0" || t.operations == std::to_string(kUnits)) << t.operations;
    none += t.operations == "0";
    all += t.operations == std::to_string(kUnits);
  }
  // Some kills must have landed before the commit, or nothing was tested.
  EXPECT_GT(none, 0);
  std::cout << "kills leaving no diff: " << none << ", leaving the whole diff: " << all << "\n";
}

}  // namespace
