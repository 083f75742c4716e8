// The test driver speaks JSON lines to the real permission check and
// dispatcher; these cases go through it end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "host/desktop_entry.hpp"
#include "helpers/test_driver.hpp"

namespace {

using nlohmann::json;

using Driver = test_support::TestDriver<json>;

json call(int id, const std::string& cmd, json args = json::object(), const std::string& window = "main") {
  return {{"id", id}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}};
}

TEST(TestDriver, RepliesAndErrorsOfTheDispatcher) {
  struct Case {
    json in;
    json out;  // the whole reply line
  };
  const std::vector<Case> cases = {
      {call(1, "test_echo_args", {{"text", "t"}, {"flag", true}, {"count", 18446744073709551615ULL}, {"small", 4294967295U},
                                  {"delta", -9223372036854775807LL - 1}, {"tags", {"a"}}, {"extra", {{"k", 1}}}, {"app", 1}}),
       json::parse(R"({"id":1,"ok":{"text":"t","flag":true,"count":18446744073709551615,"small":4294967295,
                       "delta":-9223372036854775808,"tags":["a"],"extra":{"k":1}}})")},
      {call(2, "stop_Watching"), {{"id", 2}, {"err", "Command stop_Watching not found"}}},
      {call(3, "stop-watching"), {{"id", 3}, {"err", "Command stop-watching not found"}}},
      {call(4, "stop_watching "), {{"id", 4}, {"err", "Command stop_watching  not found"}}},
      {call(5, "test_echo_args", {{"count", 1}}),
       {{"id", 5}, {"err", "invalid args `text` for command `test_echo_args`: command test_echo_args missing required key text"}}},
      {call(6, "test_echo_args", {{"text", "t"}, {"flag", "yes"}}),
       {{"id", 6}, {"err", "invalid args `flag` for command `test_echo_args`: invalid type: string \"yes\", expected a boolean"}}},
      {call(7, "test_echo_args", {{"text", "t"}, {"flag", true}, {"count", 1.5}, {"small", 1}}),
       {{"id", 7}, {"err", "invalid args `count` for command `test_echo_args`: invalid type: floating point `1.5`, expected u64"}}},
      {call(8, "test_echo_args", {{"text", "t"}, {"flag", true}, {"count", 1}, {"small", 4294967296ULL}}),
       {{"id", 8}, {"err", "invalid args `small` for command `test_echo_args`: invalid value: integer `4294967296`, expected u32"}}},
      {call(9, "test_echo_args", {{"text", nullptr}, {"flag", true}, {"count", 1}, {"small", 1}}),
       {{"id", 9}, {"err", "invalid args `text` for command `test_echo_args`: invalid type: null, expected a string"}}},
      // Optional arguments: null is absent, a wrong kind still fails.
      {call(10, "test_echo_args", {{"text", "t"}, {"flag", false}, {"count", 0}, {"small", 0}, {"delta", nullptr}, {"tags", "x"}}),
       {{"id", 10}, {"err", "invalid args `tags` for command `test_echo_args`: invalid type: string \"x\", expected a sequence"}}},
      {call(11, "get_notifications", json::object(), "mini"), {{"id", 11}, {"err", "Command get_notifications not allowed by ACL"}}},
      {call(12, "plugin:notification|notify", json::object()), {{"id", 12}, {"err", "Command plugin:notification|notify not allowed by ACL"}}},
      {call(13, "plugin:window|set_size", json::object()), {{"id", 13}, {"err", "Command plugin:window|set_size not allowed by ACL"}}},
      {call(14, "plugin:shell|execute", json::object()), {{"id", 14}, {"err", "Command plugin:shell|execute not allowed by ACL"}}},
      {call(15, "test_counter", json::object()),
       {{"id", 15}, {"err", "invalid args `label` for command `test_counter`: command test_counter missing required key label"}}},
      {call(16, "test_counter", {{"label", "x"}}),
       {{"id", 16}, {"err", "state not managed for field `state` on command `test_counter`. You must call `.manage()` before using this command"}}},
      {call(17, "test_sleep_async", {{"ms", -5}, {"tag", "t"}}),
       {{"id", 17}, {"err", "invalid args `ms` for command `test_sleep_async`: invalid value: integer `-5`, expected u64"}}},
      {call(18, "plugin:app|version"), {{"id", 18}, {"ok", "0.1.24"}}},
      {call(19, "plugin:shell|open", {{"path", "https://app.quillory.app.evil.example/"}}),
       {{"id", 19}, {"err", "url not allowed to be opened: https://app.quillory.app.evil.example/"}}},
      {call(20, "plugin:deep-link|get_current"), {{"id", 20}, {"ok", nullptr}}},
      {call(21, "plugin:dialog|open", {{"options", {{"directory", "yes"}}}}),
       {{"id", 21}, {"err", "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"}}},
      // Granted to the mini window: it passes the permission check.
      {call(22, "mini_get_status", json::object(), "mini"), {{"id", 22}, {"ok", nullptr}}},
  };
  std::vector<json> input;
  for (const auto& c : cases) input.push_back(c.in);
  Driver d;
  auto replies = d.replies(input);
  for (const auto& c : cases) {
    EXPECT_EQ(replies[c.in["id"].get<int>()], c.out) << c.in.dump();
  }
}

TEST(TestDriver, AsyncRepliesCrossAndEventsPrecedeTheirReply) {
  Driver d;
  const auto out = d.run({
      call(1, "test_sleep_async", {{"ms", 1500}, {"tag", "slow"}}),
      call(2, "test_sleep_async", {{"ms", 10}, {"tag", "fast"}}),
      call(3, "test_emit", {{"event", "mini:status"}, {"payload", {{"state", "watching"}}}, {"window", "mini"}}),
      call(4, "test_emit", {{"event", "tray:toggle-watching"}, {"payload", nullptr}}),
      call(5, "plugin:event|listen", {{"event", "mini:status"}}, "mini"),
  });
  std::vector<std::string> order;
  for (const auto& j : out) order.push_back(j.contains("id") ? std::to_string(j["id"].get<int>()) : j["event"].get<std::string>());
  const auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  ASSERT_EQ(order.size(), 7u);
  // Each event is written before its command's reply; the slow task answers
  // after the fast one although it was asked first.
  EXPECT_LT(at("mini:status"), at("3"));
  EXPECT_LT(at("tray:toggle-watching"), at("4"));
  EXPECT_LT(at("2"), at("1"));
  EXPECT_EQ(out[at("mini:status")], json::parse(R"({"event":"mini:status","window":"mini","payload":{"state":"watching"}})"));
  EXPECT_EQ(out[at("tray:toggle-watching")], json::parse(R"({"event":"tray:toggle-watching","window":"*","payload":null})"));
  EXPECT_EQ(out[at("2")], json::parse(R"({"id":2,"ok":"fast"})"));
  EXPECT_EQ(out[at("1")], json::parse(R"({"id":1,"ok":"slow"})"));
  EXPECT_TRUE(out[at("5")]["ok"].is_number());
}

TEST(TestDriver, LaunchAtLoginEntry) {
  Driver d;
  auto r = d.replies({call(1, "plugin:autostart|is_enabled"), call(2, "plugin:autostart|enable"),
                      call(3, "plugin:autostart|is_enabled")});
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[2]["ok"], nullptr);
  EXPECT_EQ(r[3]["ok"], true);
  const auto entry = test_support::read_file(d.dir / "config/autostart/quillory-companion.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + desktop_entry::exec_quote(std::string(QC_BINARY_DIR) + "/companion-test-driver") + "\n"),
            std::string::npos)
      << entry;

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
  test_support::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened.string() + "\"\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  test_support::write_file(d.dir / "data/applications/fake-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + browser.string() +
                               " %u\nMimeType=x-scheme-handler/https;\n");
  test_support::write_file(d.dir / "config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");

  const std::string allowed = "https://app.quillory.app/projects/1?a=b&c=$(touch%20x)";
  auto r = d.replies({call(1, "plugin:shell|open", {{"path", allowed}}),
                      call(2, "plugin:shell|open", {{"path", "https://app.quillory.app/a b"}}),
                      call(3, "plugin:shell|open", {{"path", allowed}, {"with", "firefox"}})});
  EXPECT_EQ(r[1], json({{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(r[2]["err"], "url not allowed to be opened: https://app.quillory.app/a b");
  EXPECT_TRUE(r[3].contains("err"));
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = test_support::read_file(opened);
  }
  EXPECT_EQ(text, allowed + "\n");  // handed over as one argument, unchanged
}

TEST(DesktopEntry, ExecQuoting) {
  EXPECT_EQ(desktop_entry::exec_quote("/usr/bin/quillory-companion"), "/usr/bin/quillory-companion");
  EXPECT_EQ(desktop_entry::exec_quote("/opt/my app/run"), "\"/opt/my app/run\"");
  EXPECT_EQ(desktop_entry::exec_quote("/a\"b$c`d\\e%f"), "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"");
}

}  // namespace
