// The page's switches and the notices' seen list while another process holds
// the store's write lock: success is answered only once the write is stored,
// and a change is announced only then.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "helpers/child_process.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"

namespace {

using nlohmann::json;
using test_support::ChildProcess;

// The test driver (the real dispatcher over the real store), asked one
// command at a time; the events it sends meanwhile are kept.
class Program {
 public:
  json ask(const std::string& cmd, json args = json::object()) {
    const int id = ++last_id_;
    child_.write_line(json{{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    while (auto line = child_.read_line()) {
      const json j = json::parse(*line);
      if (j.contains("event")) {
        events_.push_back(j["event"].get<std::string>() + " " + j["payload"].dump());
      } else if (j.value("id", 0) == id) {
        return j;
      }
    }
    return json();
  }
  std::vector<std::string> take_events() { return std::exchange(events_, {}); }
  std::filesystem::path database() const { return dir_ / "data/com.quillory.companion/companion.sqlite3"; }

 private:
  test_support::TempDir dir_;
  ChildProcess child_{{std::string(QC_BINARY_DIR) + "/companion-test-driver"},
                      {{"XDG_DATA_HOME", (dir_ / "data").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()}}};
  int last_id_ = 0;
  std::vector<std::string> events_;
};

// The store's write lock, taken by this process on a connection of its own.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& database) : db_(database) { db_.exec("BEGIN IMMEDIATE"); }
  ~WriteLock() { release(); }
  void release() {
    if (held_) db_.exec("ROLLBACK");
    held_ = false;
  }

 private:
  test_support::SqliteFile db_;
  bool held_ = true;
};

struct Write {
  std::string cmd;
  json args;
  json answer;        // once stored
  std::string event;  // announced once stored; empty: none
};

const std::vector<Write>& writes() {
  // In this order: switching notices empties the seen list.
  static const std::vector<Write> w = {
      {"set_notifications", {{"enabled", true}}, "on", "notice:setting-changed \"on\""},
      {"set_floating_window", {{"enabled", true}}, nullptr, "mini:setting-changed true"},
      {"notice_mark_seen", {{"keys", {"finding-1"}}}, nullptr, ""},
  };
  return w;
}

// What the writes leave behind, read back through the program.
void expect_stored(Program& program, bool stored) {
  EXPECT_EQ(program.ask("notice_unseen", {{"keys", {"finding-1"}}})["ok"],
            stored ? json::array() : json::array({"finding-1"}));
  EXPECT_EQ(program.ask("get_notifications")["ok"], stored);
  EXPECT_EQ(program.ask("get_floating_window")["ok"], stored);
}

TEST(BusyStore, WritesRefusedPastTheBusyTimeoutReportTheStoreAndAnnounceNothing) {
  Program program;
  ASSERT_EQ(program.ask("get_notifications")["ok"], false);  // the store is open
  {
    WriteLock lock(program.database());
    for (const Write& w : writes()) {
      SCOPED_TRACE(w.cmd);
      const json reply = program.ask(w.cmd, w.args);
      EXPECT_EQ(reply.value("err", json()), "database is locked") << reply.dump();
      EXPECT_EQ(program.take_events(), std::vector<std::string>{});
    }
  }
  expect_stored(program, false);

  // With the lock gone the same writes are stored and announced.
  for (const Write& w : writes()) {
    SCOPED_TRACE(w.cmd);
    EXPECT_EQ(program.ask(w.cmd, w.args).value("ok", json("no answer")), w.answer);
    EXPECT_EQ(program.take_events(), w.event.empty() ? std::vector<std::string>{} : std::vector{w.event});
  }
  expect_stored(program, true);
}

// A lock let go within the store's busy time is waited for.
TEST(BusyStore, WritesWaitForALockReleasedWithinTheBusyTime) {
  Program program;
  ASSERT_EQ(program.ask("get_notifications")["ok"], false);
  for (const Write& w : writes()) {
    SCOPED_TRACE(w.cmd);
    WriteLock lock(program.database());
    std::thread releaser([&lock] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      lock.release();
    });
    const json reply = program.ask(w.cmd, w.args);
    releaser.join();
    EXPECT_EQ(reply.value("ok", json("no answer")), w.answer) << reply.dump();
    EXPECT_EQ(program.take_events(), w.event.empty() ? std::vector<std::string>{} : std::vector{w.event});
  }
  expect_stored(program, true);
}

}  // namespace
