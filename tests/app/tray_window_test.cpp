// The tray, the mini window and close-to-tray in the real program under a
// display and a session bus of the test's own. The test owns the tray host's
// watcher name on that bus, reads the tray item and its menu over D-Bus and
// clicks menu items as a desktop panel would.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "helpers/child_process.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/tray_host.hpp"
#include "helpers/wait.hpp"
#include "helpers/window_host.hpp"
#include "store/db.hpp"

namespace {

using test_support::ChildProcess;
using test_support::Host;
using test_support::invoke;
using test_support::json;
using test_support::TrayClient;
using test_support::TrayWatcher;
using namespace std::chrono_literals;

std::vector<std::string> run_lines(const std::vector<std::string>& argv, const std::string& display) {
  ChildProcess p(argv, {{"DISPLAY", display}});
  p.close_stdin();
  std::vector<std::string> out;
  while (auto line = p.read_line(20s)) out.push_back(*line);
  p.wait(20s);
  return out;
}

// X window ids of visible windows with exactly this title.
std::vector<std::string> visible_windows(const std::string& display, const std::string& title) {
  return run_lines({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, display);
}

// "x,y" of an X window, as the X server has it.
std::string position_of(const std::string& display, const std::string& window) {
  for (const auto& line : run_lines({"xdotool", "getwindowgeometry", window}, display)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(Position: (-?\d+),(-?\d+))"))) return m[1].str() + "," + m[2].str();
  }
  return "";
}

// Rows of a query on the store the program has open.
std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  test_support::SqliteFile f(db);
  sqlite3_busy_timeout(f.get(), 10000);
  return f.rows(sql);
}

std::string setting(const std::filesystem::path& db, const std::string& key) {
  const auto r = query(db, "SELECT value_json FROM settings WHERE key = '" + key + "'");
  return r.empty() ? "<absent>" : r.front();
}

// The page's record of the events it listens to.
const char* LISTEN = R"(
  const h = window.__QUILLORY_HOST__;
  window.__got = [];
  await h.ready();
  for (const n of ["tray:validate-requested", "tray:toggle-watching", "tray:first-close-notice", "mini:setting-changed",
                  "mini:status"])
    await h.listen(n, (e) => window.__got.push([e.event, e.payload]));
  return true;)";

json events_seen(Host& host) { return host.js("return window.__got;")["ok"]; }

// The main window shows the status line only, a page that neither publishes
// the tray's status nor listens to its events: the application's own page
// would change the menu, the settings and the close under the tests below.
const std::map<std::string, std::string> STATUS_LINE_PAGE = {{"QC_TEST_MAIN_PAGE", "index.html?view=mini"}};

// A page that does not answer the first-close notice: closing the main window
// then hides it to the tray and keeps the notice for a page that does.
TEST(TrayWindow, FirstCloseWithoutAListenerHidesAndKeepsTheNotice) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  test_support::VirtualDisplay display;
  TrayWatcher watcher(bus.address());
  Host host(dir, bus, display.name(), STATUS_LINE_PAGE);
  ASSERT_TRUE(host.wait_loaded("main"));
  const std::string main_title = "Quillory Companion";
  ASSERT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).size() == 1; }));
  EXPECT_EQ(host.close("main")["ok"], json(true));
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).empty(); }));
  EXPECT_EQ(setting(dir / "data" / "com.quillory.companion" / "companion.sqlite3", "tray_notice_shown"), "<absent>");
  EXPECT_EQ(host.quit(), 0);
}

// Whether a tray host is there is read from the bus and followed: the
// watcher's name coming and going, and its host registered or gone.
TEST(TrayWindow, TheTrayHostIsFollowedOnTheBus) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  test_support::VirtualDisplay display;
  Host host(dir, bus, display.name(), STATUS_LINE_PAGE);
  ASSERT_TRUE(host.wait_loaded("main"));
  ASSERT_EQ(host.js(R"(
    const h = window.__QUILLORY_HOST__;
    window.__got = [];
    await h.ready();
    await h.listen("desktop:support-changed", (e) => window.__got.push(e.payload.tray_host));
    return true;)")["ok"],
            json(true));
  auto support = [&] { return host.js(invoke("get_desktop_support", json::object()))["ok"]["ok"]; };
  // No watcher on the bus: no host. Under Xvfb the display is X11's.
  EXPECT_TRUE(test_support::wait_until([&] {
    return support() == json({{"tray_host", false}, {"window_placement", true}});
  }));

  const std::string main_title = "Quillory Companion";
  std::vector<std::string> main;
  ASSERT_TRUE(
      test_support::wait_until([&] { return (main = visible_windows(display.name(), main_title)).size() == 1; }));
  auto watcher = std::make_unique<TrayWatcher>(bus.address());
  EXPECT_TRUE(test_support::wait_until([&] { return support()["tray_host"] == json(true); }));
  // The tray icon registers with the watcher that came after it.
  EXPECT_TRUE(watcher->wait_item(20s));
  watcher->set_host_registered(false);
  EXPECT_TRUE(test_support::wait_until([&] { return support()["tray_host"] == json(false); }));
  watcher->set_host_registered(true);
  EXPECT_TRUE(test_support::wait_until([&] { return support()["tray_host"] == json(true); }));

  // Hidden to the tray, the window comes back minimised when the tray goes.
  EXPECT_EQ(host.close("main")["ok"], json(true));
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).empty(); }));
  watcher.reset();
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title) == main; }));
  std::string hints;
  for (const auto& line : run_lines({"xprop", "-id", main[0], "WM_HINTS"}, display.name())) hints += line + "\n";
  EXPECT_NE(hints.find("Initial state is Iconic"), std::string::npos) << hints;
  EXPECT_EQ(support()["tray_host"], json(false));
  EXPECT_EQ(host.js("return window.__got;")["ok"], json({true, false, true, false}));
  EXPECT_EQ(host.quit(), 0);
}

TEST(TrayWindow, MenuOverDBusDrivesThePageTheMiniWindowAndCloseToTray) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  test_support::VirtualDisplay display("1920x1080x24");
  TrayWatcher watcher(bus.address());

  // The store exists before the program starts, with a count of position writes.
  const auto db_dir = dir / "data" / "com.quillory.companion";
  std::filesystem::create_directories(db_dir);
  const auto db_path = db_dir / "companion.sqlite3";
  ASSERT_TRUE(db::Db::open(db_path.string()).ok());
  {
    test_support::SqliteFile f(db_path);
    f.exec(
        "CREATE TABLE pos_writes (n INTEGER);"
        "CREATE TRIGGER pos_insert AFTER INSERT ON settings WHEN new.key = 'floating_window_pos' "
        "BEGIN INSERT INTO pos_writes VALUES (1); END;"
        "CREATE TRIGGER pos_update AFTER UPDATE ON settings WHEN new.key = 'floating_window_pos' "
        "BEGIN INSERT INTO pos_writes VALUES (1); END;");
  }
  auto pos_writes = [&] { return query(db_path, "SELECT count(*) FROM pos_writes").at(0); };

  Host host(dir, bus, display.name(), STATUS_LINE_PAGE);
  ASSERT_TRUE(host.wait_loaded("main"));
  ASSERT_EQ(host.js(LISTEN)["ok"], json(true));
  auto item = watcher.wait_item();
  ASSERT_TRUE(item);
  TrayClient tray(watcher, item->first, item->second);

  // The item and its start menu.
  EXPECT_EQ(tray.property("Id"), "quillory-tray");
  EXPECT_EQ(tray.property("Title"), "Quillory \u2014 Offline");
  EXPECT_EQ(tray.property("Status"), "Active");
  // The icon is named by its file, the packaged icon written out once.
  const std::filesystem::path icon = tray.property("IconName");
  EXPECT_EQ(icon.filename(), "quillory-companion.png");
  EXPECT_TRUE(icon.is_absolute() && std::filesystem::exists(icon)) << icon;
  // At a panel's size, not the packaged 512 px: the status-icon fallback keeps it decoded all session.
  int icon_width = 0, icon_height = 0;
  ASSERT_NE(gdk_pixbuf_get_file_info(icon.c_str(), &icon_width, &icon_height), nullptr) << icon;
  EXPECT_EQ(icon_width, 128);
  EXPECT_EQ(icon_height, 128);

  auto labels = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : tray.menu()) out.emplace_back(e.label, e.enabled);
    return out;
  };
  using Menu = std::vector<std::pair<std::string, bool>>;
  auto menu_with = [](std::string validate, bool validate_on, std::string pause, std::string status) {
    return Menu{{"Show", true},
                {validate, validate_on},
                {pause, true},
                {"Show or hide mini window", true},
                {"Bring back the mini window", true},
                {"-", true},
                {"Status: " + status, false},
                {"-", true},
                {"Quit", true}};
  };
  EXPECT_EQ(labels(), menu_with("Validate Now (sign in first)", false, "Sign In\u2026", "Offline"));

  // A new status changes the menu and the title. A menu of the same entries
  // keeps them (their ids on the bus), as the host is sent a rebuilt menu whole.
  auto entry_ids = [&] {
    std::vector<int> out;
    for (const auto& e : tray.menu()) out.push_back(e.id);
    return out;
  };
  struct StatusCase {
    json args;
    Menu menu;
    std::string title;
    bool same_entries;
  };
  const std::vector<StatusCase> statuses = {
      {{{"status", "validating"}, {"watcherActive", true}, {"sessionReady", true}, {"sourceFocused", true}},
       menu_with("Validate Now", true, "Pause Watching", "Checking against Story Bible"),
       "Quillory \u2014 Checking against Story Bible",
       false},
      {{{"status", "Watching"}, {"watcherActive", false}, {"sessionReady", false}, {"sourceFocused", true}},
       menu_with("Validate Now (sign in first)", false, "Sign In\u2026", "Companion"),
       "Quillory \u2014 Companion",
       false},
      {{{"status", "warning"},
        {"watcherActive", false},
        {"sessionReady", false},
        {"sourceFocused", true},
        {"signedIn", true}},
       menu_with("Validate Now (not ready yet)", false, "Resume Watching", "Needs attention"),
       "Quillory \u2014 Needs attention",
       false},
      {{{"status", "syncing"}, {"watcherActive", false}, {"sessionReady", true}, {"sourceFocused", true}},
       menu_with("Validate Now", true, "Resume Watching", "Syncing changes"),
       "Quillory \u2014 Syncing changes",
       true},
      {{{"status", "paused"}, {"watcherActive", true}, {"sessionReady", true}, {"sourceFocused", false}},
       menu_with("Validate Now (no manuscript selected)", false, "Pause Watching", "Paused"),
       "Quillory \u2014 Paused",
       true},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.args.dump());
    const auto before = entry_ids();
    EXPECT_EQ(host.js(invoke("update_tray_status", c.args))["ok"], json({{"ok", nullptr}}));
    EXPECT_TRUE(test_support::wait_until([&] { return labels() == c.menu; }));
    EXPECT_EQ(tray.property("Title"), c.title);
    EXPECT_EQ(entry_ids() == before, c.same_entries);
  }
  EXPECT_EQ(host.js(invoke("update_tray_status", {{"status", "x"}}))["ok"]["err"],
            "invalid args `watcherActive` for command `update_tray_status`: command update_tray_status missing "
            "required key watcherActive");

  // Clicks send the page its events.
  tray.click("Pause Watching");
  tray.click("Validate Now (no manuscript selected)");  // disabled: nothing
  EXPECT_EQ(
      host.js(invoke(
          "update_tray_status",
          {{"status", "watching"}, {"watcherActive", true}, {"sessionReady", true}, {"sourceFocused", true}}))["ok"],
      json({{"ok", nullptr}}));
  ASSERT_TRUE(test_support::wait_until([&] { return labels()[1].first == "Validate Now"; }));
  tray.click("Validate Now");
  tray.click("Status: Watching for saves");
  EXPECT_TRUE(test_support::wait_until([&] { return events_seen(host).size() == 2; }));
  EXPECT_EQ(events_seen(host), json::parse(R"([["tray:toggle-watching",null],["tray:validate-requested",null]])"));

  // The mini switch: on, in the default corner of the 1920x1080 screen.
  tray.click("Show or hide mini window");
  std::vector<std::string> mini;
  ASSERT_TRUE(
      test_support::wait_until([&] { return (mini = visible_windows(display.name(), "Quillory")).size() == 1; }));
  EXPECT_TRUE(test_support::wait_until([&] { return position_of(display.name(), mini[0]) == "1604,16"; }))
      << position_of(display.name(), mini[0]);
  EXPECT_EQ(setting(db_path, "floating_window"), "1");
  EXPECT_EQ(host.js(invoke("get_floating_window", json::object()))["ok"], json({{"ok", true}}));
  // What the window asks of a window manager: its size, on top of others on
  // every workspace, no taskbar entry, no input focus, no resizing.
  bool sized = false;
  for (const auto& line : run_lines({"xdotool", "getwindowgeometry", mini[0]}, display.name())) {
    sized = sized || line.find("Geometry: 300x96") != std::string::npos;
  }
  EXPECT_TRUE(sized);
  std::string props;
  for (const auto& line : run_lines({"xprop", "-id", mini[0]}, display.name())) props += line + "\n";
  for (const char* want : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                           "Client accepts input or input focus: False", "program specified minimum size: 300 by 96",
                           "program specified maximum size: 300 by 96"}) {
    EXPECT_NE(props.find(want), std::string::npos) << want << " in\n" << props;
  }

  // The mini view gets its status; the main page does not.
  ASSERT_TRUE(test_support::wait_until([&] {
    return host.js("return document.readyState === 'complete' && location.search === '?view=mini';", "mini")["ok"] ==
           json(true);
  }));
  ASSERT_EQ(host.js(R"(
    const h = window.__QUILLORY_HOST__;
    window.__status = [];
    await h.ready();
    await h.listen("mini:status", (e) => window.__status.push(e.payload));
    return true;)",
                    "mini")["ok"],
            json(true));
  const json published = {{"state", "validating"}, {"openCount", 4}, {"kinds", {"a", "b", "c", "d"}}};
  const json limited = {{"state", "validating"}, {"openCount", 4}, {"kinds", {"a", "b", "c"}}};
  EXPECT_EQ(host.js(invoke("publish_mini_status", {{"status", published}}))["ok"], json({{"ok", nullptr}}));
  EXPECT_TRUE(test_support::wait_until(
      [&] { return host.js("return window.__status;", "mini")["ok"] == json::array({limited}); }));
  EXPECT_EQ(host.js(invoke("mini_get_status", json::object()), "mini")["ok"], json({{"ok", limited}}));
  EXPECT_EQ(host.js(invoke("get_floating_window", json::object()), "mini")["ok"],
            json({{"err", "Command get_floating_window not allowed by ACL"}}));
  EXPECT_EQ(host.js(invoke("publish_mini_status", {{"status", {{"state", "x"}}}}))["ok"],
            json({{"err", "invalid args `status` for command `publish_mini_status`: missing field `kinds`"}}));

  // A burst of moves is saved once, where the window stopped.
  for (int i = 0; i < 10; ++i) {
    run_lines({"xdotool", "windowmove", mini[0], std::to_string(1000 + 10 * i), std::to_string(100 + 10 * i)},
              display.name());
  }
  ASSERT_TRUE(test_support::wait_until([&] { return pos_writes() == "1"; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pos_writes(), "1");
  EXPECT_TRUE(std::regex_match(setting(db_path, "floating_window_pos"),
                               std::regex(R"(\{"dx":1090\.0,"dy":190\.0,"monitor":"[^"]+"\})")))
      << setting(db_path, "floating_window_pos");

  // Reset: a fresh window back in the corner, the position forgotten.
  tray.click("Bring back the mini window");
  EXPECT_TRUE(test_support::wait_until([&] {
    auto now = visible_windows(display.name(), "Quillory");
    return now.size() == 1 && now[0] != mini[0] && position_of(display.name(), now[0]) == "1604,16";
  }));
  EXPECT_EQ(setting(db_path, "floating_window_pos"), "");
  EXPECT_EQ(setting(db_path, "floating_window"), "1");

  // The switch again: off.
  tray.click("Show or hide mini window");
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), "Quillory").empty(); }));
  EXPECT_TRUE(test_support::wait_until([&] { return setting(db_path, "floating_window") == "0"; }));
  EXPECT_TRUE(test_support::wait_until([&] { return events_seen(host).size() == 5; }));
  EXPECT_EQ(events_seen(host)[2], json::parse(R"(["mini:setting-changed",true])"));
  EXPECT_EQ(events_seen(host)[3], json::parse(R"(["mini:setting-changed",true])"));
  EXPECT_EQ(events_seen(host)[4], json::parse(R"(["mini:setting-changed",false])"));

  // Close-to-tray: the first close keeps the window and tells the page; the
  // second hides it; the tray brings it back; the notice's answer hides it.
  const std::string main_title = "Quillory Companion";
  // xdotool gives up when a window vanishes during its search (the mini
  // window was just destroyed), so single looks are retried.
  ASSERT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).size() == 1; }));
  EXPECT_EQ(host.close("main")["ok"], json(true));
  EXPECT_TRUE(test_support::wait_until([&] { return events_seen(host).size() == 6; }));
  EXPECT_EQ(events_seen(host)[5], json::parse(R"(["tray:first-close-notice",null])"));
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).size() == 1; }));
  EXPECT_EQ(setting(db_path, "tray_notice_shown"), "true");
  EXPECT_EQ(host.close("main")["ok"], json(true));
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).empty(); }));
  tray.click("Show");
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).size() == 1; }));
  EXPECT_EQ(host.js(invoke("tray_notice_ack", {{"quit", false}}))["ok"], json({{"ok", nullptr}}));
  EXPECT_TRUE(test_support::wait_until([&] { return visible_windows(display.name(), main_title).empty(); }));
  EXPECT_EQ(events_seen(host).size(), 6u);

  tray.click("Quit");
  EXPECT_EQ(host.exit_status(), 0);
}

}  // namespace
