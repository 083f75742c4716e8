// The program's start and end as a user meets them: the store created at
// start, a broken store, the session marker across a clean quit, a kill and
// a fatal signal, and every command of the table through the test driver.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "app/command_table.hpp"
#include "helpers/child_process.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "host/dispatch.hpp"

namespace {

using nlohmann::json;
using test_support::ChildProcess;

const std::string BIN = QC_BINARY_DIR;

json call(int id, const std::string& cmd, json args = json::object()) {
  return {{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}};
}

// One data directory across several runs of the test driver.
struct Runs {
  // Kept for the life of the struct, so what one process leaves on disk is what the next one
  // finds.
  test_support::TempDir dir;
  std::filesystem::path app() const { return dir / "data" / "com.quillory.companion"; }
  // Points both XDG folders into the temporary directory, so app() above is where the child's
  // store and markers appear.
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
  }
  ChildProcess start() const { return ChildProcess({BIN + "/companion-test-driver"}, env()); }

  // Replies by id of one whole run.
  std::map<int, json> run(const std::vector<json>& input) const {
    auto child = start();
    for (const auto& j : input) child.write_line(j.dump());
    // End of input tells the driver that no more requests follow; the exit status checked below is
    // that of a run that ended this way.
    child.close_stdin();
    std::map<int, json> by_id;
    while (auto line = child.read_line()) {
      // Without exceptions, a bad line comes back as a discarded value and fails the test, and the
      // lines after it are still read.
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not a JSON line: " << *line;
        continue;
      }
      if (j.contains("id")) by_id[j["id"].get<int>()] = j;
    }
    EXPECT_EQ(child.wait(), 0);
    return by_id;
  }
  json one(const std::string& cmd, json args = json::object()) const { return run({call(1, cmd, std::move(args))})[1]; }
  // Sends one command and waits for its reply, leaving the process running.
  static json ask(ChildProcess& child, const std::string& cmd, json args = json::object()) {
    child.write_line(call(1, cmd, std::move(args)).dump());
    // Takes the very next line as the reply and does not check its id, so nothing else may be
    // waiting in the child's output.
    auto line = child.read_line();
    return line ? json::parse(*line) : json();
  }
  std::vector<std::string> crash_rows() const {
    // Each row is one string with its columns joined by a bar, such as "other|unknown|0.1.24|" and
    // then the digest.
    return test_support::SqliteFile(app() / "companion.sqlite3")
        .rows("SELECT kind, location, app_version, digest FROM crash_events ORDER BY id");
  }
};

const json kSettings = {{"frequency", "manual"},
                        {"paused", false},
                        {"includeNonCompile", false},
                        {"includeResearch", false},
                        {"excludedUnitIds", json::array()}};
const json kScope = {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}};

// A value each required argument reads without error, by its key: a command
// whose key is missing here fails the test below, naming the key.
const std::map<std::string, json>& valid_arguments() {
  static const std::map<std::string, json> values = {
      {"accepted", true},
      {"accountId", "a"},
      {"apiUrl", "http://127.0.0.1:1"},
      {"bundle", json::object()},
      {"bundlePath", "/p"},
      {"canonVersion", "1"},
      {"channel", "stable"},
      {"choice", "same"},
      {"code", "sync_failed"},
      {"count", 1},
      {"documentId", "d"},
      {"enabled", true},
      {"entries", json::array()},
      {"exportId", "e"},
      {"externalId", "e"},
      {"includeFullPaths", false},
      {"key", "k"},
      {"keys", {"a"}},
      {"level", "info"},
      {"limit", 1},
      {"newOwnerEpoch", 1},
      {"newPath", "/q"},
      {"offset", 0},
      {"originalPath", "/p"},
      {"ownerEpoch", 0},
      {"part", "changed_units"},
      {"path", "/p"},
      {"previousOwnerEpoch", 0},
      {"projectPath", "/p"},
      {"queueJson", "[]"},
      {"quit", false},
      {"sessionReady", true},
      {"settings", kSettings},
      {"sourceFocused", true},
      {"sourceScope", kScope},
      {"status", "idle"},  // the tray's text; the mini window's status is the last it reads
      {"subsystem", "sync"},
      {"token", 1},
      {"transitionEpoch", 0},
      {"userConfirmed", true},
      {"uuid", "u"},
      {"value", "v"},
      {"version", "1"},
      {"watcherActive", true},
  };
  return values;
}

TEST(CommandTable, EveryNameNamesEachMissingRequiredArgument) {
  host::Dispatcher table;
  app::command_table::register_all(table);
  const auto& valid = valid_arguments();

  // For each required key: a call carrying the keys before it but not it.
  std::vector<json> input;
  std::vector<std::string> want;
  for (const auto& command : table.commands()) {
    // For a command requiring a then b, the first call has no arguments and expects a to be named;
    // the second carries a valid a and expects b. The order in the required list is therefore the
    // order in which the driver must check.
    json args = json::object();
    for (const auto& key : command->required) {
      // The id is the number of requests so far, so it starts at 0 and doubles as the index into
      // want.
      input.push_back(call(static_cast<int>(input.size()), command->name, args));
      want.push_back("invalid args `" + key + "` for command `" + command->name + "`: command " + command->name +
                     " missing required key " + key);
      const auto value = valid.find(key);
      ASSERT_NE(value, valid.end()) << "no valid value for `" << key << "` of " << command->name;
      // Added after the request is stored, so the key is missing there and present in the
      // command's later calls.
      args[key] = value->second;
    }
  }
  Runs runs;
  auto replies = runs.run(input);
  for (std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(replies[static_cast<int>(i)].value("err", ""), want[i]) << input[i].dump();
  }
}

TEST(CommandTable, BodiesInTheDispatcherAnswer) {
  Runs runs;
  const std::string onedrive = "/home/u/OneDrive/Novel.scriv";
  // Each request is paired with its expected "ok" value. A path ending in lower-case ".fdx" comes
  // back as it is, while ".FDX" and a bare "fdx" become links, so the match needs the dot and is
  // case-sensitive. In a link, backslashes turn into slashes and a space into %20; "fdx" gains a
  // leading slash, and "C:" follows the two slashes directly. Requests 9 to 11 depend on their
  // order: the epoch reads 0, begin moves it to 1, and the next read gives 1.
  const std::vector<std::pair<json, json>> cases = {
      {call(1, "get_watched_paths"), json::array()},
      {call(2, "generate_deep_link", {{"bundlePath", "/home/u/Play.fdx"}, {"uuid", "x"}}), "/home/u/Play.fdx"},
      {call(3, "generate_deep_link", {{"bundlePath", "/home/u/Play.FDX"}, {"uuid", "AB-1"}}),
       "x-scrivener-item:///home/u/Play.FDX?id=AB-1"},
      {call(4, "generate_deep_link", {{"bundlePath", "C:\\Users\\u\\My Novel.scriv"}, {"uuid", "U"}}),
       "x-scrivener-item://C:/Users/u/My%20Novel.scriv?id=U"},
      {call(5, "generate_deep_link", {{"bundlePath", "fdx"}, {"uuid", "U"}}), "x-scrivener-item:///fdx?id=U"},
      {call(6, "check_cloud_sync", {{"path", "/home/u/Novel.scriv"}}), nullptr},
      {call(7, "debug_log_persisted_enabled"), false},
      {call(8, "debug_log_enabled"), false},
      {call(9, "get_account_transition_epoch"), 0},
      {call(10, "begin_account_transition"), {{"previousEpoch", 0}, {"currentEpoch", 1}}},
      {call(11, "get_account_transition_epoch"), 1},
      {call(12, "take_previous_run_outcome"), nullptr},
      {call(13, "append_frontend_log", {{"level", "info"}, {"code", "x"}, {"num", nullptr}}), nullptr},
  };
  std::vector<json> input;
  for (const auto& c : cases) input.push_back(c.first);
  input.push_back(call(20, "check_cloud_sync", {{"path", onedrive}}));
  // An epoch has to be a whole number of zero or more: -1 and 1.5 are both refused as invalid
  // arguments.
  input.push_back(call(21, "stop_watching", {{"path", "/p"}, {"ownerEpoch", -1}}));
  input.push_back(call(22, "stop_watching", {{"path", "/p"}, {"ownerEpoch", 1.5}}));
  input.push_back(call(23, "parse_fdx_file", {{"path", "/p.fdx"}}));
  input.push_back(call(24, "debug_log_path"));
  input.push_back(call(25, "start_watching", {{"path", "/p"}}));
  input.push_back(call(26, "parse_scrivener_project", {{"path", "/p.scriv"}}));
  auto replies = runs.run(input);
  for (const auto& c : cases) {
    const int id = c.first["id"].get<int>();
    EXPECT_EQ(replies[id], json({{"id", id}, {"ok", c.second}})) << c.first.dump();
  }
  EXPECT_TRUE(replies[20]["ok"].get<std::string>().starts_with("This manuscript is in OneDrive."));
  EXPECT_TRUE(
      replies[21]["err"].get<std::string>().starts_with("invalid args `ownerEpoch` for command `stop_watching`: "));
  EXPECT_TRUE(
      replies[22]["err"].get<std::string>().starts_with("invalid args `ownerEpoch` for command `stop_watching`: "));
  // Nothing is watched in this run: the one attempt, request 25, fails. Both parse requests are
  // therefore refused.
  EXPECT_EQ(replies[23]["err"], "not_watched: path is not a watched source");
  EXPECT_EQ(replies[24]["err"], "debug log is not enabled for this launch");
  EXPECT_EQ(replies[25]["err"], "Path does not exist: /p");
  EXPECT_EQ(replies[26]["err"], "not_watched: path is not a watched source");
}

// Informational launches print and end at once: no display, no session bus,
// no data folder are touched.
TEST(StartUp, HelpAndVersionPrintAndEndWithoutAWindow) {
  struct Case {
    std::string arg;
    std::string first_line;
  };
  const std::vector<Case> cases = {{"--version", "Quillory Companion 0.1.24"},
                                   {"-V", "Quillory Companion 0.1.24"},
                                   {"--help", "Usage: quillory-companion [--debug-log] [quillory://...]"},
                                   {"-h", "Usage: quillory-companion [--debug-log] [quillory://...]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    test_support::TempDir dir;
    // The link comes before the flag, so the flag has to be found among the other arguments and
    // win over opening the link. The bus address names a socket that does not exist, so a launch
    // that needed the bus would fail.
    ChildProcess child({BIN + "/quillory-companion", "quillory://auth/callback?code=x", c.arg},
                       {{"XDG_DATA_HOME", (dir / "data").string()},
                        {"XDG_CONFIG_HOME", (dir / "config").string()},
                        {"DISPLAY", ""},
                        {"WAYLAND_DISPLAY", ""},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
    EXPECT_EQ(child.read_line(std::chrono::seconds(30)), c.first_line);
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    // No data folder means the process ended before it set up a store.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  }
}

// A store that is no database is kept beside, byte for byte, and the program
// goes on with a fresh one; one of a newer version's shape is left as it is
// and the program runs without a store. Either way the store's status says so.
TEST(StartUp, ABrokenStoreIsKeptAndANewerOneLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* state;
    bool fresh_store;
  };
  // 4096 bytes of "x" lack the header of an SQLite file, so they cannot be read as a database. The
  // second file is a real database whose user_version is set to 14, which the program must take
  // for a newer one.
  const Case cases[] = {
      {"not a database", [](const std::filesystem::path& p) { test_support::write_file(p, std::string(4096, 'x')); },
       "kept_damaged", true},
      {"a newer version's shape",
       [](const std::filesystem::path& p) {
         test_support::SqliteFile(p).exec(
             "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT); PRAGMA user_version = 14;");
       },
       "newer_version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    std::filesystem::create_directories(runs.app());
    const auto store = runs.app() / "companion.sqlite3";
    c.make(store);
    const std::string before = test_support::read_file(store);
    // A leftover that start-up has to remove, whichever kind of store it meets.
    test_support::write_file(runs.app() / "crash.log", "old");
    // The load comes after the save in one run, so with a fresh store it must give back the saved
    // "[]". Both carry epoch 0, the value a new process begins with.
    auto replies = runs.run({call(1, "save_offline_queue", {{"key", ""}, {"queueJson", "[]"}, {"transitionEpoch", 0}}),
                             call(2, "load_offline_queue", {{"key", ""}, {"transitionEpoch", 0}}),
                             call(3, "get_watched_paths"), call(4, "take_previous_run_outcome"),
                             call(5, "get_store_status")});
    // Commands that need no store still answer in both cases, and a bad store is not reported as a
    // crash of the run before.
    EXPECT_EQ(replies[3]["ok"], json::array());
    EXPECT_EQ(replies[4]["ok"], nullptr);
    const json status = replies[5]["ok"];
    EXPECT_EQ(status["state"], c.state) << status.dump();
    EXPECT_EQ(status["path"], store.string());
    if (c.fresh_store) {
      EXPECT_EQ(replies[2]["ok"], "[]");
      // Stops here if the path is null, because reading it as a string would throw.
      ASSERT_TRUE(status["kept_path"].is_string()) << status.dump();
      const std::filesystem::path kept = status["kept_path"].get<std::string>();
      EXPECT_EQ(kept.parent_path(), runs.app());
      EXPECT_TRUE(kept.filename().string().starts_with("companion.sqlite3.damaged-")) << kept;
      EXPECT_EQ(test_support::read_file(kept), before);
    } else {
      EXPECT_EQ(replies[1]["err"], "local metadata store is unavailable");
      EXPECT_EQ(replies[2]["err"], "local metadata store is unavailable");
      EXPECT_EQ(status["kept_path"], nullptr);
      EXPECT_EQ(test_support::read_file(store), before);
    }
    EXPECT_FALSE(std::filesystem::exists(runs.app() / "crash.log"));
  }
}

TEST(StartUp, SweepRedactsStoredQueuesBeforeAnyCommand) {
  Runs runs;
  const std::string text = R"([{"type":"validate","id":"q1","content":"Chapter one, the secret."}])";
  ASSERT_EQ(runs.one("save_offline_queue", {{"key", "/a"}, {"queueJson", "[]"}, {"transitionEpoch", 0}}),
            json({{"id", 1}, {"ok", nullptr}}));
  // Written straight into the row the first run created, past the save command, so the unredacted
  // text is really on disk when the next run starts.
  test_support::SqliteFile(runs.app() / "companion.sqlite3")
      .exec("UPDATE settings SET value_json = '" + text + "' WHERE key = 'offline_queue:/a'");
  const auto loaded = runs.one("load_offline_queue", {{"key", "/a"}, {"transitionEpoch", 0}});
  EXPECT_EQ(loaded["ok"].get<std::string>().find("secret"), std::string::npos) << loaded.dump();
}

TEST(SessionMarker, KilledRunIsReportedAsAnAbnormalExit) {
  Runs runs;
  {
    auto child = runs.start();
    // Waiting for the reply makes sure start-up is over and the marker is written before the kill.
    ASSERT_EQ(Runs::ask(child, "take_previous_run_outcome")["ok"], nullptr);
    EXPECT_EQ(test_support::read_file(runs.app() / "session_open"), std::to_string(child.pid()));
    ::kill(child.pid(), SIGKILL);
    child.wait();
  }
  // SIGKILL cannot be caught, so the killed run could leave no details, and both location and
  // version read as unknown.
  EXPECT_EQ(runs.one("take_previous_run_outcome")["ok"],
            json({{"kind", "abnormal_exit"}, {"location", "unknown"}, {"app_version", "unknown"}}));
  EXPECT_EQ(runs.crash_rows(), std::vector<std::string>{"abnormal_exit|unknown|unknown|0000000000000000"});
  // Taken down for an update, then put back: the next start sees a clean end.
  auto replies = runs.run({call(1, "mark_session_clean"), call(2, "reopen_session_marker")});
  EXPECT_EQ(replies[2]["ok"], nullptr);
  // The driver has exited by now with status 0, yet the reopened marker stays: ending the input
  // does not take it down.
  EXPECT_TRUE(std::filesystem::exists(runs.app() / "session_open"));
  // This run starts with that marker still present. Its own clean mark is what the next start goes
  // by.
  EXPECT_EQ(runs.run({call(1, "mark_session_clean")})[1]["ok"], nullptr);
  EXPECT_EQ(runs.one("take_previous_run_outcome")["ok"], nullptr);
}

TEST(CrashMarker, FatalErrorOnAnotherThreadIsReportedAndJournaledAtTheNextStart) {
  struct Case {
    std::string command;
    json args;
    int status;
    std::string kind;
  };
  // A child ended by a signal gives 128 plus the signal's number, so SIGSEGV, 11 on Linux, gives
  // 139. An uncaught exception ends in abort, hence SIGABRT. The kind comes from the signal for
  // the first two and from the wording of the message for the third.
  const std::vector<Case> cases = {
      {"test_crash_thread", {{"signal", "SIGSEGV"}}, 128 + SIGSEGV, "other"},
      {"test_crash_thread", {{"signal", "SIGFPE"}}, 128 + SIGFPE, "divide_by_zero"},
      {"test_throw_thread",
       {{"message", "index out of bounds: the len is 2 but the index is 5"}},
       128 + SIGABRT,
       "index_out_of_bounds"},
  };
  for (const auto& c : cases) {
    Runs runs;
    {
      auto child = runs.start();
      ASSERT_EQ(Runs::ask(child, "take_previous_run_outcome")["ok"], nullptr);
      child.write_line(call(2, c.command, c.args).dump());
      EXPECT_EQ(child.wait(), c.status) << c.command;
    }
    const std::string marker = test_support::read_file(runs.app() / "crash_marker");
    ASSERT_EQ(marker.rfind(c.kind + "\tunknown\t0.1.24\t", 0), 0u) << marker;
    // After the kind come the tab-separated "unknown" and "0.1.24" with their three tabs, 16
    // characters, then a digest of 16 and a newline, 33 in all. For "other" the whole marker is 38
    // long.
    ASSERT_EQ(marker.size(), c.kind.size() + 33) << marker;
    // Stepping back 17 lands on the digest's first character, and taking 16 leaves the newline
    // out: for "other", positions 21 to 36.
    const std::string digest = marker.substr(marker.size() - 17, 16);

    EXPECT_EQ(runs.one("take_previous_run_outcome")["ok"],
              json({{"kind", c.kind}, {"location", "unknown"}, {"app_version", "0.1.24"}}));
    // The digest in the journal has to be the one from the marker, and a single row shows the
    // crash was not also journaled as an abnormal exit.
    EXPECT_EQ(runs.crash_rows(), std::vector<std::string>{c.kind + "|unknown|0.1.24|" + digest});
    // Gone once the crash is in the store, so it is not reported twice.
    EXPECT_FALSE(std::filesystem::exists(runs.app() / "crash_marker"));
  }
}

TEST(CrashMarker, WithoutAStoreTheCrashIsReportedAgainNextTime) {
  Runs runs;
  std::filesystem::create_directories(runs.app());
  // A newer version's store: left as it is, so this run has none.
  test_support::SqliteFile(runs.app() / "companion.sqlite3")
      .exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT); PRAGMA user_version = 14;");
  // Written by hand in the marker's form: kind, location, version and digest, split by tabs and
  // ended by a newline.
  const std::string line = "unwrap_none\tsync.cpp:12\t0.1.24\t0123456789abcdef\n";
  test_support::write_file(runs.app() / "crash_marker", line);
  const json want = {{"kind", "unwrap_none"}, {"location", "sync.cpp:12"}, {"app_version", "0.1.24"}};
  EXPECT_EQ(runs.one("take_previous_run_outcome")["ok"], want);
  // The crash was reported but could not be journaled, so the marker must stay byte for byte.
  EXPECT_EQ(test_support::read_file(runs.app() / "crash_marker"), line);
  std::filesystem::remove(runs.app() / "companion.sqlite3");
  EXPECT_EQ(runs.one("take_previous_run_outcome")["ok"], want);
  EXPECT_EQ(runs.crash_rows(), std::vector<std::string>{"unwrap_none|sync.cpp:12|0.1.24|0123456789abcdef"});
}

}  // namespace
