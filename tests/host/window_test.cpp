// The real windows under the virtual display: the embedded page, the bridge,
// events, the content policy, permissions per window and single instance.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helpers/child_process.hpp"
#include "helpers/file_wait.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/window_host.hpp"
#include "host/config.hpp"
#include "host/deployment.hpp"

namespace {

using nlohmann::json;
using test_support::ChildProcess;
using test_support::Host;
using test_support::invoke;
using test_support::isolated_env;

const std::string BIN = QC_BINARY_DIR;

// Page script: `arrivals()` makes a list that a listener fills with `push`,
// whose `reach(n)` holds once it has n items, to await instead of polling.
const std::string kArrivals = R"(
    const arrivals = () => {
      const items = [], waiting = [];
      return {
        items,
        push(item) {
          items.push(item);
          for (const w of waiting) if (items.length >= w.n) w.resolve(items);
        },
        reach(n) {
          return items.length >= n ? Promise.resolve(items) : new Promise((resolve) => waiting.push({ n, resolve }));
        },
      };
    };)";

TEST(HostWindow, PageCallsCommandsListensAndRunsUnderThePolicy) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  Host host(dir, bus);
  ASSERT_TRUE(host.wait_loaded("main"));

  const json echo_args = {{"text", "a"}, {"flag", true}, {"count", 7}, {"small", 3}, {"state", "ignored"}};
  EXPECT_EQ(
      host.js(invoke("test_echo_args", echo_args))["ok"],
      json::parse(R"({"ok":{"text":"a","flag":true,"count":7,"small":3,"delta":null,"tags":null,"extra":null}})"));

  struct ErrorCase {
    std::string cmd;
    json args;
    std::string err;
  };
  const std::vector<ErrorCase> errors = {
      {"test_Echo_args", json::object(), "Command test_Echo_args not found"},
      {"test_echo_args ", json::object(), "Command test_echo_args  not found"},
      {"test_echo_args",
       {{"text", "a"}, {"count", "x"}},
       "invalid args `flag` for command `test_echo_args`: command test_echo_args missing required key flag"},
      {"test_echo_args",
       {{"text", "a"}, {"flag", false}, {"count", -1}, {"small", 1}},
       "invalid args `count` for command `test_echo_args`: invalid value: integer `-1`, expected u64"},
      {"test_echo_args",
       {{"text", "a"}, {"flag", false}, {"count", 1}, {"small", 1}, {"tags", {"x", 2}}},
       "invalid args `tags` for command `test_echo_args`: invalid type: integer `2`, expected a string"},
      {"test_gate_async",
       {{"tag", "t"}},
       "invalid args `ms` for command `test_gate_async`: command test_gate_async missing required key ms"},
      {"plugin:dialog|save", json::object(), "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:shell|open",
       {{"path", "http://app.quillory.app/"}},
       "url not allowed to be opened: http://app.quillory.app/"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(host.js(invoke(c.cmd, c.args))["ok"], json({{"err", c.err}})) << c.cmd;
  }

  // Replies of concurrent asynchronous commands arrive in completion order,
  // each with its own value: each reply opens the gate of the next.
  const auto crossed = host.js(R"(
    const h = window.__QUILLORY_HOST__, order = [];
    const open = (gate) => h.invoke("test_open_gate", { gate });
    const call = (tag, next) =>
      h.invoke("test_gate_async", { ms: 60000, tag, gate: tag }).then(async (v) => {
        order.push(v);
        if (next) await open(next);
        return v;
      });
    const all = Promise.all([call("slow"), call("fast", "middle"), call("middle", "slow")]);
    await open("fast");
    const values = await all;
    return { values, order };)");
  EXPECT_EQ(crossed["ok"], json::parse(R"({"values":["slow","fast","middle"],"order":["fast","middle","slow"]})"));

  // The page declares itself ready once its start-up listeners are in place;
  // events then reach only the windows they are sent to, and only names the
  // page listens to. A window's events arrive in the order they are sent, so
  // one that should not have come would come before "after".
  const auto events = host.js(kArrivals + R"(
    const h = window.__QUILLORY_HOST__, got = arrivals();
    await h.ready();
    await h.listen("test:ping", (e) => got.push(e.payload));
    await h.invoke("test_emit", { event: "test:ping", payload: { n: 1 } });
    await h.invoke("test_emit", { event: "test:ping", payload: { n: 2 }, window: "mini" });
    await h.invoke("test_emit", { event: "test:unheard", payload: 3 });
    await h.invoke("test_emit", { event: "test:ping", payload: "after" });
    return { got: await got.reach(2) };)");
  EXPECT_EQ(events["ok"], json::parse(R"({"got":[{"n":1},"after"]})"));

  // The policy arrives as a header; inline and evaluated script are refused.
  const auto policy = host.js(R"(
    const header = (await fetch("/index.html")).headers.get("content-security-policy");
    let evaluated;
    try { evaluated = eval("1 + 1"); } catch (e) { evaluated = e.name; }
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.head.appendChild(s);
    await new Promise((r) => setTimeout(r, 50));
    return { header, evaluated, inline: window.__inlineRan === true, secure: window.isSecureContext };)");
  const std::string expected_policy =
      std::string(
          "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
          "http://asset.localhost data:; font-src 'self'; connect-src 'self' ipc: http://ipc.localhost ") +
      host::deployment::kWebAppOrigin + " " + host::deployment::kApiOrigin + " " + host::deployment::kReleaseOrigin +
      " " + host::deployment::kAnalyticsOrigin + "; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
  EXPECT_EQ(policy["ok"],
            json({{"header", expected_policy}, {"evaluated", "EvalError"}, {"inline", false}, {"secure", true}}));

  // The webview stays on the page when asked to go elsewhere.
  host.js(R"(window.location.href = "https://example.invalid/"; return true;)");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host.js("return window.location.href;")["ok"], "companion://localhost/index.html");

  // The mini window may call only its two commands and subscribe to events.
  ASSERT_EQ(host.open("mini")["ok"], true);
  ASSERT_TRUE(host.wait_loaded("mini"));
  EXPECT_EQ(host.js(invoke("get_notifications", json::object()), "mini")["ok"],
            json({{"err", "Command get_notifications not allowed by ACL"}}));
  EXPECT_EQ(host.js(invoke("test_echo_args", echo_args), "mini")["ok"],
            json({{"err", "Command test_echo_args not allowed by ACL"}}));
  EXPECT_EQ(host.js(invoke("plugin:app|version", json::object()), "mini")["ok"],
            json({{"err", "Command plugin:app|version not allowed by ACL"}}));
  // An event for the mini window reaches its page and no other: the main
  // window's page gets only the one sent to it after.
  ASSERT_EQ(host.js(kArrivals + R"(
    window.__mini = arrivals();
    await window.__QUILLORY_HOST__.listen("mini:status", (e) => window.__mini.push(e.payload));
    await window.__QUILLORY_HOST__.ready();
    return true;)",
                    "mini")["ok"],
            true);
  ASSERT_EQ(host.js(kArrivals + R"(
    window.__mini = arrivals();
    await window.__QUILLORY_HOST__.listen("mini:status", (e) => window.__mini.push(e.payload));
    await window.__QUILLORY_HOST__.invoke("test_emit", { event: "mini:status", payload: { state: "watching" }, window: "mini" });
    return true;)")["ok"],
            true);
  EXPECT_EQ(host.js("return await window.__mini.reach(1);", "mini")["ok"], json::parse(R"([{"state":"watching"}])"));
  EXPECT_EQ(host.js(R"(
    await window.__QUILLORY_HOST__.invoke("test_emit", { event: "mini:status", payload: "after", window: "main" });
    return await window.__mini.reach(1);)")["ok"],
            json::array({"after"}));
}

// What the window answers a raw message posted to its channel, from `window`.
json post_raw(Host& host, const std::string& message_js, const std::string& window) {
  return host.js("const text = " + message_js +
                     "; return JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(text));",
                 window);
}

TEST(HostWindow, RefusesDeeplyNestedAndRepeatedKeyMessages) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  Host host(dir, bus);
  ASSERT_TRUE(host.wait_loaded("main"));
  ASSERT_EQ(host.open("mini")["ok"], true);
  ASSERT_TRUE(host.wait_loaded("mini"));
  const std::vector<std::string> messages = {
      R"('{"cmd":"plugin:app|version","args":' + "[".repeat(50000) + "]".repeat(50000) + "}")",
      R"('{"cmd":"plugin:app|version","args":{"a":' + "{\"b\":".repeat(200) + "1" + "}".repeat(201) + "}")",
      R"('{"cmd":"plugin:app|version","cmd":"get_notifications"}')",
      R"('{"ready":"yes"}')",
      R"('{"cmd":7}')",
  };
  for (const std::string window : {"main", "mini"}) {
    for (const auto& m : messages) {
      SCOPED_TRACE(window + " " + m.substr(0, 60));
      EXPECT_EQ(post_raw(host, m, window)["ok"], json({{"err", "malformed bridge message"}}));
    }
  }
  // The program is still there and answers.
  EXPECT_EQ(host.js(invoke("plugin:app|version", json::object()))["ok"], json({{"ok", "0.1.24"}}));
}

TEST(HostWindow, OnlyThePageIsADocumentAndOnlyItsTopFrameSpeaks) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  Host host(dir, bus);
  ASSERT_TRUE(host.wait_loaded("main"));
  const std::string policy = host::content_policy(host::build_config());

  // Every answer of the embedded scheme has its type and the policy.
  const auto headers = host.js(R"(
    const css = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => new URL(l.href).pathname)[0];
    const out = {};
    for (const path of ["/quillory.svg", css, "/index.html", "/some/route"]) {
      const r = await fetch(path);
      out[path === css ? "css" : path] = [r.headers.get("content-type"), r.headers.get("content-security-policy")];
    }
    return out;)");
  EXPECT_EQ(headers["ok"], json({{"/quillory.svg", {"image/svg+xml", policy}},
                                 {"css", {"text/css", policy}},
                                 {"/index.html", {"text/html", policy}},
                                 {"/some/route", {"text/html", policy}}}));

  // An embedded file other than the page never becomes the document.
  for (const std::string target : {"\"/quillory.svg\"", "document.querySelector('link[rel=\"stylesheet\"]').href"}) {
    SCOPED_TRACE(target);
    host.js("window.location.href = " + target + "; return true;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(host.js("return window.location.pathname;")["ok"], "/index.html");
  }

  // A child frame can reach the channel, but its messages are not the page's.
  const auto child = host.js(R"(
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    const text = JSON.stringify({ cmd: "plugin:app|version", args: {} });
    const fromChild = JSON.parse(await frame.contentWindow.webkit.messageHandlers.ipc.postMessage(text));
    const withoutKey = JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(text));
    frame.remove();
    return { fromChild, withoutKey, bridge: await window.__QUILLORY_HOST__.invoke("plugin:app|version", {}) };)");
  const json refused = {{"err", "Command plugin:app|version not allowed by ACL"}};
  EXPECT_EQ(child["ok"], json({{"fromChild", refused}, {"withoutKey", refused}, {"bridge", "0.1.24"}}));
}

TEST(HostWindow, SecondLaunchHandsItsDeepLinkToTheRunningPage) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  Host host(dir, bus);
  ASSERT_TRUE(host.wait_loaded("main"));
  ASSERT_EQ(host.js(kArrivals + R"(
    window.__links = arrivals();
    await window.__QUILLORY_HOST__.listen("deep-link://new-url", (e) => window.__links.push(e.payload));
    await window.__QUILLORY_HOST__.ready();
    return await window.__QUILLORY_HOST__.invoke("plugin:deep-link|get_current", {});)")["ok"],
            nullptr);

  // The second launch asks for the debug log, but only hands over: it starts no log of its own.
  auto second_env = host.env();
  second_env["QUILLORY_COMPANION_DEBUG_LOG"] = "1";
  ChildProcess second({BIN + "/quillory-companion", "quillory://auth/callback?code=x"}, second_env, false);
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/com.quillory.companion/debug.log"));

  const auto got = host.js(R"(
    return { links: [...(await window.__links.reach(1))],
             current: await window.__QUILLORY_HOST__.invoke("plugin:deep-link|get_current", {}) };)");
  EXPECT_EQ(got["ok"], json::parse(R"({"links":[["quillory://auth/callback?code=x"]],
                                       "current":["quillory://auth/callback?code=x"]})"));

  // The desktop knows the scheme: opening a link starts the program, which
  // hands the link to the running one.
  const auto mimeapps = test_support::wait_for_file(dir / "config/mimeapps.list", [](const std::string& text) {
    return text.find("x-scheme-handler/quillory=") != std::string::npos;
  });
  EXPECT_NE(mimeapps.find("x-scheme-handler/quillory=quillory-companion-handler.desktop"), std::string::npos);
  const auto entry = test_support::read_file(dir / "data/applications/quillory-companion-handler.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quillory;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find(" %u\n"), std::string::npos) << entry;
  ChildProcess opener({"xdg-open", "quillory://auth/callback?code=y"}, host.env(), false);
  EXPECT_EQ(opener.wait(std::chrono::seconds(60)), 0);
  const auto opened = host.js("return await window.__links.reach(2);");
  EXPECT_EQ(opened["ok"], json::parse(R"([["quillory://auth/callback?code=x"],["quillory://auth/callback?code=y"]])"));
}

TEST(HostWindow, RestartKeepsStorageAndExitEndsWithTheCode) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  Host host(dir, bus);
  ASSERT_TRUE(host.wait_loaded("main"));
  ASSERT_EQ(host.js(R"(localStorage.setItem("kept", "yes"); return localStorage.getItem("kept");)")["ok"], "yes");
  // The web engine keeps its storage and cache inside the private data folder.
  const auto app = dir / "data" / "com.quillory.companion";
  EXPECT_TRUE(std::filesystem::is_directory(app / "webview"));
  EXPECT_TRUE(std::filesystem::is_directory(app / "webview-cache"));
  EXPECT_EQ(std::filesystem::status(app).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The process replaces itself and loads the page again.
  host.send(R"(window.__QUILLORY_HOST__.invoke("plugin:process|restart", {}); return true;)");
  ASSERT_TRUE(host.wait_loaded("main"));
  EXPECT_EQ(host.js(R"(return [localStorage.getItem("kept"), typeof window.__before];)")["ok"],
            json({"yes", "undefined"}));
  host.send(R"(window.__QUILLORY_HOST__.invoke("plugin:process|exit", { code: 3 }); return true;)");
  EXPECT_EQ(host.exit_status(), 3);
}

TEST(HostWindow, ExitRequestRemovesTheSessionMarker) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  Host host(dir, bus);
  ASSERT_TRUE(host.wait_loaded("main"));
  const auto app = dir / "data" / "com.quillory.companion";
  // The setup step opened the store before the page could call anything.
  EXPECT_TRUE(std::filesystem::exists(app / "companion.sqlite3"));
  ASSERT_EQ(host.js(invoke("take_previous_run_outcome", json::object())), json({{"id", 1}, {"ok", {{"ok", nullptr}}}}));
  ASSERT_TRUE(std::filesystem::exists(app / "session_open"));
  host.send(R"(window.__QUILLORY_HOST__.invoke("plugin:process|exit", { code: 0 }); return true;)");
  EXPECT_EQ(host.exit_status(), 0);
  EXPECT_FALSE(std::filesystem::exists(app / "session_open"));
}

TEST(HostWindow, FolderChooserAnswersThePathOrNull) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  test_support::VirtualDisplay display;  // the key goes to the focused window
  Host host(dir, bus, display.name());
  ASSERT_TRUE(host.wait_loaded("main"));
  std::filesystem::create_directories(dir / "picked");
  // Cancelled with Escape, then accepted with Return in the default folder.
  for (const auto& [key, expected] : {std::pair<std::string, json>{"Escape", nullptr},
                                      std::pair<std::string, json>{"Return", (dir / "picked").string()}}) {
    const std::string title = "Choose a test folder " + key;
    host.js(
        "window.__chosen = window.__QUILLORY_HOST__.invoke(\"plugin:dialog|open\", { options: { directory: true, "
        "title: " +
        json(title).dump() + ", defaultPath: " + json((dir / "picked").string()).dump() +
        " } }).then((v) => ({ ok: v }), (e) => ({ err: e })); return true;");
    ChildProcess press({"sh", "-c",
                        "wid=$(timeout 60 xdotool search --sync --onlyvisible --name \"$QC_TITLE\" | head -n1) && "
                        "sleep 0.3 && xdotool windowfocus --sync \"$wid\" && xdotool key \"$QC_KEY\" && echo pressed"},
                       {{"QC_TITLE", title}, {"QC_KEY", key}, {"DISPLAY", display.name()}});
    EXPECT_EQ(press.read_line(std::chrono::seconds(90)), "pressed");
    EXPECT_EQ(host.js("return await window.__chosen;")["ok"], json({{"ok", expected}})) << key;
  }
}

}  // namespace
