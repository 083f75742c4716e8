// The test driver speaks JSON lines to the real permission check and
// dispatcher; these cases go through it end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "helpers/child_process.hpp"
#include "helpers/file_wait.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/test_driver.hpp"
#include "host/desktop_entry.hpp"

namespace {

using nlohmann::json;

using Driver = test_support::TestDriver<json>;

// Builds one request line as an object. The window defaults to "main"; a case passes "mini" to be
// judged by that window's permissions instead. Arguments default to an empty object, so a command
// called without them still carries an "args" key.
json call(int id, const std::string& cmd, json args = json::object(), const std::string& window = "main") {
  return {{"id", id}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Compares each reply as a whole, so a changed word in an error or an extra key fails the case.
// Ids must stay distinct within the table, because replies are matched to cases by id.
TEST(TestDriver, RepliesAndErrorsOfTheDispatcher) {
  struct Case {
    json in;
    json out;  // the whole reply line
  };
  // The first case sits at the edges of the number ranges: the largest u64, the largest u32 and
  // the smallest i64. The last is written as -9223372036854775807LL - 1 because
  // 9223372036854775808 does not fit a signed literal. Its "app" argument is sent but must not
  // come back in the echo.
  const std::vector<Case> cases = {
      {call(1, "test_echo_args",
            {{"text", "t"},
             {"flag", true},
             {"count", 18446744073709551615ULL},
             {"small", 4294967295U},
             {"delta", -9223372036854775807LL - 1},
             {"tags", {"a"}},
             {"extra", {{"k", 1}}},
             {"app", 1}}),
       json::parse(R"({"id":1,"ok":{"text":"t","flag":true,"count":18446744073709551615,"small":4294967295,
                       "delta":-9223372036854775808,"tags":["a"],"extra":{"k":1}}})")},
      {call(2, "stop_Watching"), {{"id", 2}, {"err", "Command stop_Watching not found"}}},
      {call(3, "stop-watching"), {{"id", 3}, {"err", "Command stop-watching not found"}}},
      {call(4, "stop_watching "), {{"id", 4}, {"err", "Command stop_watching  not found"}}},
      {call(5, "test_echo_args", {{"count", 1}}),
       {{"id", 5},
        {"err", "invalid args `text` for command `test_echo_args`: command test_echo_args missing required key text"}}},
      {call(6, "test_echo_args", {{"text", "t"}, {"flag", "yes"}}),
       {{"id", 6},
        {"err", "invalid args `flag` for command `test_echo_args`: invalid type: string \"yes\", expected a boolean"}}},
      {call(7, "test_echo_args", {{"text", "t"}, {"flag", true}, {"count", 1.5}, {"small", 1}}),
       {{"id", 7},
        {"err",
         "invalid args `count` for command `test_echo_args`: invalid type: floating point `1.5`, expected u64"}}},
      {call(8, "test_echo_args", {{"text", "t"}, {"flag", true}, {"count", 1}, {"small", 4294967296ULL}}),
       {{"id", 8},
        {"err",
         "invalid args `small` for command `test_echo_args`: invalid value: integer `4294967296`, expected u32"}}},
      {call(9, "test_echo_args", {{"text", nullptr}, {"flag", true}, {"count", 1}, {"small", 1}}),
       {{"id", 9}, {"err", "invalid args `text` for command `test_echo_args`: invalid type: null, expected a string"}}},
      // Optional arguments: null is absent, a wrong kind still fails.
      {call(10, "test_echo_args",
            {{"text", "t"}, {"flag", false}, {"count", 0}, {"small", 0}, {"delta", nullptr}, {"tags", "x"}}),
       {{"id", 10},
        {"err", "invalid args `tags` for command `test_echo_args`: invalid type: string \"x\", expected a sequence"}}},
      {call(11, "get_notifications", json::object(), "mini"),
       {{"id", 11}, {"err", "Command get_notifications not allowed by ACL"}}},
      {call(12, "plugin:notification|notify", json::object()),
       {{"id", 12}, {"err", "Command plugin:notification|notify not allowed by ACL"}}},
      {call(13, "plugin:window|set_size", json::object()),
       {{"id", 13}, {"err", "Command plugin:window|set_size not allowed by ACL"}}},
      {call(14, "plugin:shell|execute", json::object()),
       {{"id", 14}, {"err", "Command plugin:shell|execute not allowed by ACL"}}},
      {call(15, "test_counter", json::object()),
       {{"id", 15},
        {"err", "invalid args `label` for command `test_counter`: command test_counter missing required key label"}}},
      {call(16, "test_counter", {{"label", "x"}}),
       {{"id", 16},
        {"err",
         "state not managed for field `state` on command `test_counter`. You must call `.manage()` before using this command"}}},
      {call(17, "test_gate_async", {{"ms", -5}, {"tag", "t"}}),
       {{"id", 17},
        {"err", "invalid args `ms` for command `test_gate_async`: invalid value: integer `-5`, expected u64"}}},
      {call(18, "plugin:app|version"), {{"id", 18}, {"ok", "0.1.24"}}},
      {call(19, "plugin:shell|open", {{"path", "https://app.quillory.app.evil.example/"}}),
       {{"id", 19}, {"err", "url not allowed to be opened: https://app.quillory.app.evil.example/"}}},
      {call(20, "plugin:deep-link|get_current"), {{"id", 20}, {"ok", nullptr}}},
      {call(21, "plugin:dialog|open", {{"options", {{"directory", "yes"}}}}),
       {{"id", 21},
        {"err",
         "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"}}},
      // Granted to the mini window: it passes the permission check.
      {call(22, "mini_get_status", json::object(), "mini"), {{"id", 22}, {"ok", nullptr}}},
      // Bounded names: queue keys of 256 characters, event names of 128.
      {call(23, "load_offline_queue", {{"key", std::string(256, 'k') + "\u00e9"}, {"transitionEpoch", 0}}),
       {{"id", 23},
        {"err",
         "invalid args `key` for command `load_offline_queue`: invalid length 257, expected at most 256 characters"}}},
      {call(24, "load_offline_queue", {{"key", std::string(255, 'k') + "\u00e9"}, {"transitionEpoch", 0}}),
       {{"id", 24}, {"ok", nullptr}}},
      {call(25, "plugin:event|listen", {{"event", std::string(129, 'e')}}),
       {{"id", 25}, {"err", "invalid event name"}}},
      {call(26, "plugin:event|emit", {{"event", std::string(129, 'e')}}), {{"id", 26}, {"err", "invalid event name"}}},
  };
  std::vector<json> input;
  for (const auto& c : cases) input.push_back(c.in);
  Driver d;
  auto replies = d.replies(input);
  for (const auto& c : cases) {
    // The failing request is printed, since the loop has no trace of its own to tell the cases
    // apart.
    EXPECT_EQ(replies[c.in["id"].get<int>()], c.out) << c.in.dump();
  }
}

// `levels` arrays, one inside the other.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A refused message must cost only itself: each bad line is followed by a good request, which the
// same process has to answer.
TEST(TestDriver, RefusesDeeplyNestedAndRepeatedKeyMessages) {
  struct Case {
    std::string line;
    json out;
  };
  // The refusal carries a null id even where the line names one, so it cannot be matched by id.
  // This is why the test reads raw output lines in order.
  const json malformed = {{"id", nullptr}, {"err", "malformed bridge message"}};
  // Counting the two enclosing objects, 102 levels must be accepted and 202 refused; the exact
  // limit in between is left open. Repeated keys are tried at the top level, in the arguments and
  // inside an array, since a check of the outer object alone would miss the deeper ones.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"test_echo_args","args":)" + nested(50000) + "}", malformed},
      {R"({"id":2,"cmd":"test_echo_args","args":{"extra":)" + nested(200) + "}}", malformed},
      {R"({"id":3,"cmd":"test_echo_args","cmd":"plugin:app|version"})", malformed},
      {R"({"id":4,"cmd":"test_echo_args","args":{"text":"a","text":"b"}})", malformed},
      // A key repeated in an object inside an array, after the array's other objects.
      {R"({"id":6,"cmd":"test_echo_args","args":{"text":"a","extra":[{"k":1},{"k":2,"j":3,"k":4}]}})", malformed},
      // The same key in sibling and nested objects is no repetition.
      {R"({"id":7,"cmd":"test_echo_args","args":{"text":"t","flag":true,"count":1,"small":1,"extra":[{"k":1},{"k":{"k":2}}]}})",
       json::parse(
           R"({"id":7,"ok":{"text":"t","flag":true,"count":1,"small":1,"delta":null,"tags":null,"extra":[{"k":1},{"k":{"k":2}}]}})")},
      // Nesting within the limit still reaches the command.
      {R"({"id":5,"cmd":"test_echo_args","args":{"text":"t","flag":true,"count":1,"small":1,"extra":)" + nested(100) +
           "}}",
       json::parse(R"({"id":5,"ok":{"text":"t","flag":true,"count":1,"small":1,"delta":null,"tags":null,"extra":)" +
                   nested(100) + "}}")},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because the deepest line holds 100,000 brackets.
    SCOPED_TRACE(c.line.substr(0, 80));
    // A new driver for each case keeps one bad line from affecting the outcome of the next.
    Driver d;
    const auto out = d.run_lines({c.line, call(9, "plugin:app|version").dump()});
    // Stops here on a wrong count, since both entries are indexed below.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], c.out);
    EXPECT_EQ(out[1], json({{"id", 9}, {"ok", "0.1.24"}}));
  }
}

// Fifty programs started together on an empty data folder: each opens a
// working store, and each one's acknowledged key is kept.
TEST(TestDriver, ProgramsStartingTogetherEachGetAStoreAndKeepTheirMarks) {
  constexpr int kPrograms = 50;
  test_support::TempDir dir;
  // All the programs get the same two folders, so they compete to create and open one and the same
  // store.
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (dir / "data").string()},
                                                  {"XDG_CONFIG_HOME", (dir / "config").string()}};
  const auto key = [](int i) { return "finding-" + std::to_string(i); };
  // Held by pointer, so a growing vector moves only the pointers and not the running process
  // objects.
  std::vector<std::unique_ptr<test_support::ChildProcess>> programs;
  // Every program is started before any gets input, so that their startups overlap.
  for (int i = 0; i < kPrograms; ++i) {
    programs.push_back(std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{std::string(QC_BINARY_DIR) + "/companion-test-driver"}, env));
  }
  json all_keys = json::array();
  // Input goes to all programs before any reply is read; waiting for each in turn would make them
  // run one after another. Each uses a key of its own, so its mark can be told from the others'.
  for (int i = 0; i < kPrograms; ++i) {
    all_keys.push_back(key(i));
    // Not yet seen (a program without a store would answer nothing), then seen.
    programs[i]->write_line(call(1, "notice_unseen", {{"keys", {key(i)}}}).dump());
    // The reply to this request is the acknowledgement that the final check holds the store to.
    programs[i]->write_line(call(2, "notice_mark_seen", {{"keys", {key(i)}}}).dump());
    // End of input lets the program finish, which in turn ends the reading loop below.
    programs[i]->close_stdin();
  }
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(i);
    std::map<int, json> replies;
    // Reads to the end of the output before waiting for the exit, so a program is not left blocked
    // on a full pipe.
    while (auto line = programs[i]->read_line()) {
      const json j = json::parse(*line);
      replies[j["id"].get<int>()] = j;
    }
    EXPECT_EQ(programs[i]->wait(), 0);
    // The key comes back as unseen, which shows that the store answered and that no other program
    // had marked it.
    EXPECT_EQ(replies[1], json({{"id", 1}, {"ok", {key(i)}}}));
    EXPECT_EQ(replies[2], json({{"id", 2}, {"ok", nullptr}}));
  }
  // The programs have all exited by now; their process objects go before the store is opened from
  // this process.
  programs.clear();
  const auto store = dir / "data" / "com.quillory.companion" / "companion.sqlite3";
  // SQLite answers this check with the single row "ok" when it finds no damage, so concurrent
  // creation must not have corrupted the file.
  EXPECT_EQ(test_support::SqliteFile(store).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // One more program asks about all fifty keys at once. An empty answer means that every mark was
  // kept; a lost one would be listed by its key.
  Driver last;
  // Must be set before the run, as this driver would otherwise not look at the folder the fifty
  // programs shared.
  last.dir_override = dir / "data";
  const auto out = last.run({call(1, "notice_unseen", {{"keys", all_keys}})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], json({{"id", 1}, {"ok", json::array()}}));
}

// The permission bits of a file.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // failed stat gives 0, which matches neither expected mode, so a missing file fails the check.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under a mask of 022, ordinary creation would give 0755 folders and 0644 files. The expected 0700
// and 0600 can therefore come only from the program itself, not from a strict mask of whoever runs
// the tests.
TEST(TestDriver, FilesAreTheUsersAloneFromTheirCreation) {
  const auto old_mask = ::umask(022);
  test_support::TempDir dir;
  // The child inherits the mask in force when it is started, so this process can put its own back
  // straight afterwards.
  test_support::ChildProcess child({std::string(QC_BINARY_DIR) + "/companion-test-driver"},
                                   {{"XDG_DATA_HOME", (dir / "data").string()},
                                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                                    {"QUILLORY_COMPANION_DEBUG_LOG", "1"}});
  ::umask(old_mask);
  // These three requests, together with the debug variable above, bring about the files listed at
  // the end.
  child.write_line(call(1, "set_debug_log_enabled", {{"enabled", true}}).dump());
  child.write_line(call(2, "reopen_session_marker").dump());
  child.write_line(call(3, "notice_mark_seen", {{"keys", {"k"}}}).dump());
  child.close_stdin();
  // Discards the replies; the loop is there to drain the output until the program closes it.
  while (child.read_line()) {
  }
  // The folder is listed only after the exit, so the list shows what a finished run leaves behind.
  ASSERT_EQ(child.wait(), 0);
  const auto app = dir / "data" / "com.quillory.companion";
  EXPECT_EQ(mode_of(app), 0700u);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(app)) {
    files.push_back(entry.path().filename().string());
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  // Directory order is unspecified, so the names are sorted before comparing. The comparison is
  // exact: a leftover "-wal" or "-journal" file beside the store would fail it too.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"companion.sqlite3", "debug.log", "debug_log_enabled", "session_open"}));
}

// Talks to the child directly, because later input depends on earlier output: reply 2 causes
// request 7, and reply 1 closes the input.
TEST(TestDriver, AsyncRepliesCrossAndEventsPrecedeTheirReply) {
  Driver d;
  test_support::ChildProcess child(Driver::program(), d.vars());
  // The slow call's gate opens only once the fast one has answered.
  for (const auto& c : {
           // Both gated calls are pending before any gate opens. A dispatcher that ran them
           // strictly in turn would wait on "slow" and never reach request 6.
           call(1, "test_gate_async", {{"ms", 60000}, {"tag", "slow"}, {"gate", "slow"}}),
           call(2, "test_gate_async", {{"ms", 60000}, {"tag", "fast"}, {"gate", "fast"}}),
           call(3, "test_emit", {{"event", "mini:status"}, {"payload", {{"state", "watching"}}}, {"window", "mini"}}),
           call(4, "test_emit", {{"event", "tray:toggle-watching"}, {"payload", nullptr}}),
           call(5, "plugin:event|listen", {{"event", "mini:status"}}, "mini"),
           call(6, "test_open_gate", {{"gate", "fast"}}),
       }) {
    child.write_line(c.dump());
  }
  std::vector<json> out;
  while (auto line = child.read_line()) {
    out.push_back(json::parse(*line));
    // Event lines have no id and read as 0 here, so they trigger neither step.
    if (out.back().value("id", 0) == 2) child.write_line(call(7, "test_open_gate", {{"gate", "slow"}}).dump());
    // The slow reply is the last one the test needs; closing the input lets the child exit and the
    // loop end.
    if (out.back().value("id", 0) == 1) child.close_stdin();
  }
  EXPECT_EQ(child.wait(), 0);
  // Flattens the output to one label per line, the id for a reply and the name for an event, so
  // that positions can be compared.
  std::vector<std::string> order;
  for (const auto& j : out)
    order.push_back(j.contains("id") ? std::to_string(j["id"].get<int>()) : j["event"].get<std::string>());
  // Index of a label in the output; the same index selects the full message in `out`.
  const auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  // Seven replies and two events.
  ASSERT_EQ(order.size(), 9u);
  // Each event is written before its command's reply; the slow task answers
  // after the fast one although it was asked first.
  EXPECT_LT(at("mini:status"), at("3"));
  EXPECT_LT(at("tray:toggle-watching"), at("4"));
  EXPECT_LT(at("2"), at("1"));
  EXPECT_EQ(out[at("mini:status")],
            json::parse(R"({"event":"mini:status","window":"mini","payload":{"state":"watching"}})"));
  // An event sent without a window is addressed to "*".
  EXPECT_EQ(out[at("tray:toggle-watching")],
            json::parse(R"({"event":"tray:toggle-watching","window":"*","payload":null})"));
  EXPECT_EQ(out[at("2")], json::parse(R"({"id":2,"ok":"fast"})"));
  EXPECT_EQ(out[at("1")], json::parse(R"({"id":1,"ok":"slow"})"));
  // Only the kind of the listener id is checked, so its numbering may change freely.
  EXPECT_TRUE(out[at("5")]["ok"].is_number());
}

// Asks before and after enabling, so the final true is known to come from the enable call and not
// from an earlier entry.
TEST(TestDriver, LaunchAtLoginEntry) {
  Driver d;
  auto r = d.replies({call(1, "plugin:autostart|is_enabled"), call(2, "plugin:autostart|enable"),
                      call(3, "plugin:autostart|is_enabled")});
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[2]["ok"], nullptr);
  EXPECT_EQ(r[3]["ok"], true);
  const auto entry = test_support::read_file(d.dir / "config/autostart/quillory-companion.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
  // The newlines on both sides pin the whole Exec line. The expected path goes through the same
  // quoting function, so the check holds even if the build folder contains a space.
  EXPECT_NE(entry.find("\nExec=" +
                       host::desktop_entry::exec_quote(std::string(QC_BINARY_DIR) + "/companion-test-driver") + "\n"),
            std::string::npos)
      << entry;

  // Runs on the same folders and so starts from the enabled entry. Disabling twice must succeed
  // both times.
  r = d.replies({call(1, "plugin:autostart|disable"), call(2, "plugin:autostart|is_enabled"),
                 call(3, "plugin:autostart|disable")});
  EXPECT_EQ(r[1]["ok"], nullptr);
  EXPECT_EQ(r[2]["ok"], false);
  EXPECT_EQ(r[3]["ok"], nullptr);  // already off
}

TEST(TestDriver, AllowedAddressOpensWithTheDefaultBrowser) {
  Driver d;
  // A stand-in browser registered as the default handler of https links.
  const auto opened = d.dir / "opened.txt";
  const auto browser = d.dir / "bin/fake-browser";
  // Records only its first argument, one per line. An address split at a space or by a shell would
  // therefore show up shortened.
  test_support::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened.string() + "\"\n");
  // The script has to be executable before the desktop can start it.
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  // The entry declares the handler, and "%u" stands for the single address it is given. The list
  // written next makes it the default; both are needed for the lookup to choose it.
  test_support::write_file(d.dir / "data/applications/fake-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + browser.string() +
                               " %u\nMimeType=x-scheme-handler/https;\n");
  test_support::write_file(d.dir / "config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");

  // The address holds "&" and "$(", which a shell would act on, so it arrives unchanged only if no
  // shell interprets it.
  const std::string allowed = "https://app.quillory.app/projects/1?a=b&c=$(touch%20x)";
  // The second request is refused for the raw space in its address, the third for naming a program
  // although its address is allowed.
  auto r = d.replies({call(1, "plugin:shell|open", {{"path", allowed}}),
                      call(2, "plugin:shell|open", {{"path", "https://app.quillory.app/a b"}}),
                      call(3, "plugin:shell|open", {{"path", allowed}, {"with", "firefox"}})});
  EXPECT_EQ(r[1], json({{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(r[2]["err"], "url not allowed to be opened: https://app.quillory.app/a b");
  EXPECT_TRUE(r[3].contains("err"));
  // The browser runs as a separate process and may write after the reply has come, so the test
  // waits for content.
  const std::string text = test_support::wait_for_file(opened, [](const std::string& t) { return !t.empty(); });
  EXPECT_EQ(text, allowed + "\n");  // handed over as one argument, unchanged
}

// Registers a stand-in program as the desktop's default handler of `types`;
// it appends each argument it is given to `record`.
void fake_default_handler(const std::filesystem::path& home, const std::filesystem::path& record,
                          const std::vector<std::string>& types) {
  // The handler's files go under "data" and "config" of `home`, which must be the folders the
  // driver is given as its XDG folders, or the lookup will not find them.
  const auto program = home / "bin/fake-opener";
  test_support::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + record.string() + "\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // For "application/xml" and "text/plain", `mime` becomes "application/xml;text/plain;" while
  // `defaults` gets one line for each type.
  std::string mime, defaults;
  for (const auto& t : types) {
    mime += t + ";";
    defaults += t + "=fake-opener.desktop\n";
  }
  test_support::write_file(home / "data/applications/fake-opener.desktop",
                           "[Desktop Entry]\nType=Application\nName=Fake Opener\nExec=" + program.string() +
                               " %u\nMimeType=" + mime + "\n");
  test_support::write_file(home / "config/mimeapps.list", "[Default Applications]\n" + defaults);
}

// The steps share one process and build on each other, so their order matters: what an earlier
// step started or stopped decides the later answers.
TEST(TestDriver, WatchingCommandsOneAfterAnother) {
  Driver d;
  const auto bundle = (d.dir / "w/Book.scriv").string();
  const auto script = (d.dir / "w/-Pilot.fdx").string();
  test_support::write_file(bundle + "/Files/Data/AAAA/content.rtf", "{\\rtf1 a}");
  test_support::write_file(bundle + "/Book.scrivx", "<ScrivenerProject/>");
  test_support::write_file(script, "<?xml version=\"1.0\"?><FinalDraft/>");
  const auto opened = d.dir / "opened.txt";
  // The scheme serves the document link. The two file types let the script open whether the
  // desktop takes it for XML or for plain text.
  fake_default_handler(d.dir.path(), opened, {"x-scheme-handler/x-scrivener-item", "application/xml", "text/plain"});

  struct Step {
    json in;
    json reply;  // "ok" or "err" with its value
  };
  const json watching = {{"success", true}, {"cloud_sync_warning", nullptr}};
  // Starting the bundle again in step 4 succeeds without a second entry, as step 7 lists two
  // paths. The stop with epoch 5 answers false and leaves the watch in place, which is why step 14
  // can still stop it; step 15 then finds nothing to stop.
  const std::vector<Step> steps = {
      {call(1, "get_watched_paths"), {{"ok", json::array()}}},
      {call(2, "start_watching", {{"path", bundle}}), {{"ok", watching}}},
      {call(3, "start_watching", {{"path", script}, {"ownerEpoch", 0}}), {{"ok", watching}}},
      {call(4, "start_watching", {{"path", bundle}, {"ownerEpoch", 0}}), {{"ok", watching}}},
      {call(5, "start_watching", {{"path", bundle}, {"ownerEpoch", 3}}), {{"err", "stale account transition"}}},
      {call(6, "start_watching", {{"path", d.dir.path().string() + "/gone"}}),
       {{"err", "Path does not exist: " + d.dir.path().string() + "/gone"}}},
      {call(7, "get_watched_paths"), {{"ok", {script, bundle}}}},
      {call(8, "open_in_native_app", {{"bundlePath", d.dir.path().string()}, {"uuid", "AAAA"}}),
       {{"err", "not_watched: path is not a watched source"}}},
      {call(9, "open_in_native_app", {{"bundlePath", bundle}, {"uuid", ""}}), {{"err", "missing document id"}}},
      {call(10, "open_in_native_app", {{"bundlePath", bundle}, {"uuid", "AAAA"}}), {{"ok", nullptr}}},
      {call(11, "open_in_native_app", {{"bundlePath", script}, {"uuid", ""}}), {{"ok", nullptr}}},
      {call(12, "stop_watching", {{"path", bundle}, {"ownerEpoch", 5}}), {{"ok", false}}},
      {call(13, "reassign_watcher_owner", {{"path", bundle}, {"previousOwnerEpoch", 0}, {"newOwnerEpoch", 0}}),
       {{"ok", true}}},
      {call(14, "stop_watching", {{"path", bundle}}), {{"ok", true}}},
      {call(15, "stop_watching", {{"path", bundle}}), {{"ok", false}}},
      {call(16, "get_watched_paths"), {{"ok", {script}}}},
  };
  // One child serves all the steps, because the watched paths of earlier steps have to be there
  // for the later ones.
  test_support::ChildProcess child(
      {std::string(QC_BINARY_DIR) + "/companion-test-driver"},
      {{"XDG_DATA_HOME", (d.dir / "data").string()}, {"XDG_CONFIG_HOME", (d.dir / "config").string()}});
  for (const auto& step : steps) {
    SCOPED_TRACE(step.in.dump());
    child.write_line(step.in.dump());
    json reply;
    // Skips events, which carry no id, until the reply arrives. The next step is sent only after
    // that, so the steps cannot overlap.
    while (auto line = child.read_line()) {
      reply = json::parse(*line);
      if (reply.contains("id")) break;
    }
    // Removes the id so that the rest can be compared with the expected "ok" or "err" alone.
    reply.erase("id");
    if (step.in["cmd"] == "get_watched_paths" && reply.contains("ok")) {
      // The order of the paths is not part of the expectation. Sorted, the script comes first,
      // because "-" is below "B" in "-Pilot.fdx" and "Book.scriv".
      std::sort(reply["ok"].begin(), reply["ok"].end());
    }
    EXPECT_EQ(reply, step.reply);
  }
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);

  // Both openings reached the handler: the document's link, and the script
  // by its absolute path, so its leading "-" cannot be taken for an option.
  const std::string text = test_support::wait_for_file(
      opened, [](const std::string& t) { return std::count(t.begin(), t.end(), '\n') >= 2; });
  EXPECT_NE(text.find("x-scrivener-item://" + bundle + "?id=AAAA\n"), std::string::npos) << text;
  // The added newline lets the match begin at the very first line too, so the path must fill a
  // whole line wherever it stands.
  EXPECT_NE(("\n" + text).find("\n" + script + "\n"), std::string::npos) << text;
}

// Covers the three outcomes: a plain path stays bare, a space brings quotes, and special
// characters are escaped inside the quotes.
TEST(DesktopEntry, ExecQuoting) {
  EXPECT_EQ(host::desktop_entry::exec_quote("/usr/bin/quillory-companion"), "/usr/bin/quillory-companion");
  EXPECT_EQ(host::desktop_entry::exec_quote("/opt/my app/run"), "\"/opt/my app/run\"");
  // The desktop entry format unescapes twice, once as a string value and once as a quoted
  // argument. So a quote, a dollar sign or a backtick gets two backslashes before it, and one
  // backslash becomes four. The percent sign is doubled because a single one would begin a field
  // code such as "%u".
  EXPECT_EQ(host::desktop_entry::exec_quote("/a\"b$c`d\\e%f"), "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"");
}

}  // namespace
