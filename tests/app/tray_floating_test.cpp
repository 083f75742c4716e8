// The tray's menu model, its first-close claim and actions, and the mini
// window's switches and status, over a real store with windows and events
// written down.
#include <gtest/gtest.h>

#include "app/mini_window/floating.hpp"
#include "app/tray.hpp"
#include "app/tray_host.hpp"
#include "shell_fixture.hpp"

namespace {

using shell_test::json;

TEST(TrayMenu, LabelsAndItemsFollowTheStatus) {
  // Codes match exactly: a capital letter or a trailing space already falls through to
  // "Companion", the label for a code that is not known.
  const std::vector<std::pair<std::string, std::string>> labels = {{"watching", "Watching for saves"},
                                                                   {"syncing", "Syncing changes"},
                                                                   {"validating", "Checking against Story Bible"},
                                                                   {"warning", "Needs attention"},
                                                                   {"error", "Error"},
                                                                   {"paused", "Paused"},
                                                                   {"offline", "Offline"},
                                                                   {"connecting", "Connecting"},
                                                                   {"no_project", "No manuscript linked"},
                                                                   {"signed_out", "Signed out"},
                                                                   {"Watching", "Companion"},
                                                                   {"watching ", "Companion"},
                                                                   {"", "Companion"}};
  for (const auto& [code, label] : labels) EXPECT_EQ(app::tray::status_label(code), label) << code;
  EXPECT_EQ(app::tray::tooltip_text("Offline"), "Quillory \xE2\x80\x94 Offline");

  // Flattens a menu to one text per item, such as "quit|Quit|on", with "-" for a separator, so
  // that order, wording and enabled state are compared together.
  auto texts = [](const std::vector<app::tray::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
      out.push_back(i.separator ? "-" : i.id + "|" + i.text + "|" + (i.enabled ? "on" : "off"));
    return out;
  };
  // The start view has the signed-out form with the status Offline. The positions matter below: 1
  // is validate, 2 is sign in or pause, 4 is the mini window's reset and 6 is the status line.
  EXPECT_EQ(texts(app::tray::start_view().items),
            (std::vector<std::string>{"show|Show|on", "validate|Validate Now (sign in first)|off",
                                      "sign_in|Sign In\xE2\x80\xA6|on", "mini|Show or hide mini window|on",
                                      "mini_reset|Bring back the mini window|on", "-", "status|Status: Offline|off",
                                      "-", "quit|Quit|on"}));
  EXPECT_EQ(app::tray::start_view().title, "Quillory \xE2\x80\x94 Offline");
  // Only what can be done now: signed out, signing in stands where pausing
  // would; signed in, never "sign in first".
  // Plain texts: GCC 12 warns falsely (-Wmaybe-uninitialized) on a table of
  // strings inside aggregates when optimising.
  struct Case {
    const char* name;
    const char* status;
    bool watcher_active, signed_in, session_ready, source_focused;
    const char* validate;
    const char* watching;
  };
  // The signed-out case has no open session either, so it shows that being signed out is the
  // reason given first. The item keeps the id "pause" when its text turns to Resume Watching, so
  // one menu event serves both.
  const Case cases[] = {
      {"ready", "watching", true, true, true, true, "validate|Validate Now|on", "pause|Pause Watching|on"},
      {"paused", "paused", false, true, true, true, "validate|Validate Now|on", "pause|Resume Watching|on"},
      {"signed out", "signed_out", false, false, false, true, "validate|Validate Now (sign in first)|off",
       "sign_in|Sign In\xE2\x80\xA6|on"},
      {"signed in, session not open", "warning", true, true, false, true, "validate|Validate Now (not ready yet)|off",
       "pause|Pause Watching|on"},
      {"signed in, nothing selected", "watching", true, true, true, false,
       "validate|Validate Now (no manuscript selected)|off", "pause|Pause Watching|on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::tray::TrayState state{c.status, c.watcher_active, c.signed_in, c.session_ready, c.source_focused};
    const auto t = texts(app::tray::menu_items(state));
    EXPECT_EQ(t[1], c.validate);
    EXPECT_EQ(t[2], c.watching);
    EXPECT_EQ(t[6], "status|Status: " + app::tray::status_label(state.status) + "|off");
  }
}

TEST(TrayMenu, UpdatesRebuildOncePerBurstAndOnlyForAChange) {
  using app::tray::TrayState;
  auto view = [](std::string status) {
    return app::tray::tray_view(TrayState{std::move(status), true, true, true, true});
  };
  auto title = [](const std::optional<app::tray::TrayView>& v) { return v ? v->title : std::string("<none>"); };
  app::tray::TrayUpdates updates(view("watching"));

  // A repeat of what is shown schedules nothing.
  EXPECT_FALSE(updates.offer(view("watching")));
  // A burst: the first change schedules one flush, which shows the newest.
  EXPECT_TRUE(updates.offer(view("syncing")));
  // A flush is already due, so these return false, but each replaces the view that is waiting.
  // Taking it then yields Error and makes that the shown view.
  for (const char* s : {"validating", "syncing", "validating", "error"}) EXPECT_FALSE(updates.offer(view(s)));
  EXPECT_EQ(title(updates.take()), "Quillory \xE2\x80\x94 Error");
  // A burst that ends where it began shows nothing new.
  EXPECT_TRUE(updates.offer(view("syncing")));
  // Error is what is shown since the last take, so this offer cancels the waiting change; the
  // flush already scheduled then finds nothing.
  EXPECT_FALSE(updates.offer(view("error")));
  EXPECT_EQ(title(updates.take()), "<none>");
  EXPECT_EQ(title(updates.take()), "<none>");
  // A change of the menu alone counts as a change.
  EXPECT_TRUE(updates.offer(app::tray::tray_view(TrayState{"error", true, false, false, true})));
  // Same status and title as the shown view, but signed out, so item 2 changes from "pause" to
  // "sign_in". That has to be enough for an update.
  EXPECT_EQ(updates.take()->items[2].id, "sign_in");
}

class TrayActions : public shell_test::ShellTest {
 protected:
  // The presence is the process's; the next test starts with a tray again.
  void TearDown() override { app::tray::set_tray_host(app_, true); }
};

TEST_F(TrayActions, FirstCloseIsClaimedOncePerStore) {
  struct Case {
    std::optional<std::string> stored;
    bool claimed;
  };
  // The notice counts as used when the stored text is "true" once surrounding blanks are trimmed;
  // the other texts here, "TRUE" included, still let it be claimed. A claim writes "true", while a
  // refused one leaves the stored text as it was, blanks and all.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true}, {"true", false}, {" \ttrue\n", false}, {"TRUE", true}, {"false", true}}) {
    del("tray_notice_shown");
    if (c.stored) set("tray_notice_shown", *c.stored);
    EXPECT_EQ(app::tray::claim_first_close_notice(app_), c.claimed) << c.stored.value_or("<absent>");
    EXPECT_EQ(get("tray_notice_shown"), c.claimed ? std::optional<std::string>("true") : c.stored);
  }
  drop_store();
  // With nowhere to record it, the claim is refused, or the notice would come back at each close.
  EXPECT_FALSE(app::tray::claim_first_close_notice(app_));
}

TEST_F(TrayActions, CloseRequestsMenuEventsAndTheNoticeAnswer) {
  windows_.add("main");
  app::tray::setup_window_close_to_tray(app_);
  auto close = windows_.close_handler("main");
  ASSERT_TRUE(close);

  // While the page has no listener for the notice, a close only hides the
  // window and the notice stays unused.
  close();
  EXPECT_EQ(windows_.take_log(), std::vector<std::string>{"hide main"});
  EXPECT_EQ(get("tray_notice_shown"), std::nullopt);
  EXPECT_TRUE(sink_.events().empty());

  windows_.set_listening("main", "tray:first-close-notice");
  // The first close with a listener claims the notice: the window is brought forward and the page
  // is asked, instead of hiding it. By the second close the claim is spent, so the window hides
  // and no further event goes out.
  close();
  EXPECT_EQ(windows_.take_log(), (std::vector<std::string>{"show main", "focus main"}));
  close();
  EXPECT_EQ(windows_.take_log(), std::vector<std::string>{"hide main"});
  EXPECT_EQ(sink_.events(), (std::vector<json>{json::array({"*", "tray:first-close-notice", nullptr})}));

  // Seven clicks give three show-and-focus pairs and two new events. "Show" differs from the real
  // id "show" by its capital, and "status" is the disabled line.
  for (const char* id : {"status", "Show", "nothing", "validate", "pause", "sign_in", "show"})
    app::tray::handle_menu_event(app_, id);
  EXPECT_EQ(windows_.take_log(), (std::vector<std::string>{"show main", "focus main", "show main", "focus main",
                                                           "show main", "focus main"}));
  EXPECT_EQ(sink_.events().size(), 3u);
  EXPECT_EQ(sink_.events()[1], json::array({"*", "tray:validate-requested", nullptr}));
  EXPECT_EQ(sink_.events()[2], json::array({"*", "tray:toggle-watching", nullptr}));

  // The flag says whether to quit: false hides the window and true ends the program, as the quit
  // item does.
  app::tray::tray_notice_ack(app_, false);
  app::tray::tray_notice_ack(app_, true);
  app::tray::handle_menu_event(app_, "quit");
  EXPECT_EQ(windows_.take_log(), (std::vector<std::string>{"hide main", "exit 0", "exit 0"}));

  // Without a tray icon a status update has nothing to rebuild.
  EXPECT_TRUE(app::tray::update_tray_status(app_, {"watching", true, true, true, true}).ok());
}

TEST_F(TrayActions, WithoutATrayHostTheMainWindowIsMinimisedNeverHidden) {
  windows_.add("main");
  app::tray::setup_window_close_to_tray(app_);
  auto close = windows_.close_handler("main");
  ASSERT_TRUE(close);

  // The host goes away while the window may be hidden to it: it is shown
  // minimised, and the page hears of it.
  EXPECT_TRUE(app::tray::set_tray_host(app_, false));
  // A repeat of the known state returns false and does nothing more, which is why one window
  // operation and one event follow from two calls.
  EXPECT_FALSE(app::tray::set_tray_host(app_, false));
  EXPECT_EQ(windows_.take_log(), std::vector<std::string>{"reveal_minimized main"});
  EXPECT_EQ(sink_.events(),
            (std::vector<json>{
                json::array({"*", "desktop:support-changed", {{"tray_host", false}, {"window_placement", true}}})}));

  close();
  windows_.set_listening("main", "tray:first-close-notice");
  close();
  app::tray::tray_notice_ack(app_, false);
  close();
  // In order: a close with no listener minimises; the first one with a listener brings the window
  // forward for the notice; the answer false minimises it, where a tray would have hidden it; and
  // with the notice used up the last close minimises again.
  EXPECT_EQ(windows_.take_log(),
            (std::vector<std::string>{"minimize main", "show main", "focus main", "minimize main", "minimize main"}));

  // A host again: the tray takes the window as before.
  EXPECT_TRUE(app::tray::set_tray_host(app_, true));
  close();
  EXPECT_EQ(windows_.take_log(), std::vector<std::string>{"hide main"});
  EXPECT_EQ(sink_.events().back(),
            json::array({"*", "desktop:support-changed", {{"tray_host", true}, {"window_placement", true}}}));
}

TEST_F(TrayActions, FirstCloseWithoutAStoreOnlyHides) {
  drop_store();
  windows_.add("main");
  app::tray::handle_close_request(app_);
  EXPECT_EQ(windows_.take_log(), std::vector<std::string>{"hide main"});
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(TrayActions, MiniSwitchReadsTheSettingAfresh) {
  // "mini" runs on a thread of its own; wait for its event.
  auto click_and_wait = [&](std::size_t events) {
    // A click returns before the switch is done, and wait_for comes back after its limit even with
    // too few events. The text put in then fails the comparison, so an older event is not taken
    // for the new one.
    app::tray::handle_menu_event(app_, "mini");
    const auto got = sink_.wait_for(events);
    return got.size() < events ? json("no event") : got.back();
  };
  set("floating_window", "true");
  // The stored "true" reads as off, so the first click switches on and writes "1".
  EXPECT_EQ(click_and_wait(1), json::array({"*", "mini:setting-changed", true}));
  EXPECT_EQ(get("floating_window"), "1");
  EXPECT_EQ(click_and_wait(2), json::array({"*", "mini:setting-changed", false}));
  EXPECT_EQ(get("floating_window"), "0");
  // Reading the log here without a further wait relies on the window being opened or closed before
  // the event goes out.
  EXPECT_EQ(windows_.take_log(), (std::vector<std::string>{"create mini", "destroy mini"}));
}

class MiniWindow : public shell_test::ShellTest {
 protected:
  // What the commands answer, as the page reads it.
  json floating_window_reply() {
    return host::reply_value(
        app::floating::get_floating_window_command({app_, "get_floating_window", "main", {}}).value());
  }
  json mini_status_reply() {
    return host::reply_value(app::floating::mini_get_status_command({app_, "mini_get_status", "mini", {}}).value());
  }
};

TEST_F(MiniWindow, SwitchesWriteTheSettingAndTellEveryWindow) {
  // One monitor with scale 1.0, its origin at 0,0 and 1920 by 1040 to place windows in. The
  // positions expected below are worked out from these numbers.
  windows_.set_monitors({host::MonitorInfo{"HDMI-1", 1.0, 0, 0, 0, 0, 1920, 1040}});
  EXPECT_EQ(floating_window_reply(), json(false));

  ASSERT_TRUE(app::floating::set_enabled(app_, true).ok());
  ASSERT_TRUE(app::floating::set_enabled(app_, true).ok());  // already open: nothing new
  EXPECT_EQ(windows_.take_log(), std::vector<std::string>{"create mini"});
  const auto extras = windows_.last_extras();
  ASSERT_TRUE(extras && extras->position);
  // The default place is the top right corner with a gap of 16: 1920 less the width of 300 less 16
  // is 1604, and y is 16.
  EXPECT_EQ(extras->position->x, 1604);
  EXPECT_EQ(extras->position->y, 16);
  EXPECT_TRUE(extras->always_on_top && extras->all_workspaces && extras->skip_taskbar);
  EXPECT_FALSE(extras->accept_focus || extras->closable || extras->minimizable || extras->maximizable);
  const auto config = app::floating::window_config();
  EXPECT_EQ(config.path, "index.html?view=mini");
  EXPECT_EQ(config.title, "Quillory");
  EXPECT_EQ(std::make_pair(config.width, config.height), std::make_pair(300, 96));
  EXPECT_FALSE(config.resizable);
  EXPECT_EQ(get("floating_window"), "1");

  // A remembered place on the same monitor; then the tray's reset.
  set("floating_window_pos", R"({"dx":40.0,"dy":50.0,"monitor":"HDMI-1"})");
  ASSERT_TRUE(app::floating::set_enabled(app_, false).ok());
  ASSERT_TRUE(app::floating::set_enabled(app_, false).ok());
  app::floating::reopen_if_enabled(app_);  // off: stays closed
  ASSERT_TRUE(app::floating::set_enabled(app_, true).ok());
  // The stored offset of 40 from the monitor's origin at 0 gives x 40 in place of the default.
  EXPECT_EQ(windows_.last_extras()->position->x, 40);
  // Drops the stored place, then closes and opens the window again, as the position is part of
  // what create() receives.
  app::floating::bring_back(app_);
  EXPECT_EQ(windows_.take_log(),
            (std::vector<std::string>{"destroy mini", "create mini", "destroy mini", "create mini"}));
  EXPECT_EQ(windows_.last_extras()->position->x, 1604);
  EXPECT_EQ(get("floating_window_pos"), "");
  EXPECT_EQ(get("floating_window"), "1");
  std::vector<bool> changes;
  for (const auto& e : sink_.events()) {
    EXPECT_EQ(e[1], "mini:setting-changed");
    changes.push_back(e[2].get<bool>());
  }
  // One event for each of the five set_enabled calls and one from bring_back, even where nothing
  // changed; reopen_if_enabled sent none while the setting was off.
  EXPECT_EQ(changes, (std::vector<bool>{true, true, false, false, true, true}));

  // On is exactly "1". Blanks are not trimmed here, unlike for tray_notice_shown.
  for (const char* v : {"true", "0", " 1"}) {
    set("floating_window", v);
    EXPECT_EQ(floating_window_reply(), json(false));
  }
  drop_store();
  EXPECT_EQ(floating_window_reply(), json(false));
}

// Only an X11 window places itself; elsewhere the reset item says what it
// does, the window is built without a position and a stored one is kept.
TEST_F(MiniWindow, PlacementAndTheResetFollowTheDisplayBackend) {
  struct Case {
    const char* name;
    host::DisplayBackend backend;
    bool placed;
    const char* reset_item;
  };
  const Case cases[] = {
      {"x11", host::DisplayBackend::x11, true, "Bring back the mini window"},
      {"wayland", host::DisplayBackend::wayland, false, "Reopen the mini window"},
      {"other", host::DisplayBackend::other, false, "Reopen the mini window"},
  };
  windows_.set_monitors({host::MonitorInfo{"HDMI-1", 1.0, 0, 0, 0, 0, 1920, 1040}});
  const std::string stored = R"({"dx":40.0,"dy":50.0,"monitor":"HDMI-1"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.set_backend(c.backend);
    set("floating_window_pos", stored);
    ASSERT_TRUE(app::floating::set_enabled(app_, true).ok());
    const auto left = windows_.last_extras();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->position ? left->position->x : -1, c.placed ? 40 : -1);

    app::floating::bring_back(app_);
    EXPECT_EQ(windows_.take_log(), (std::vector<std::string>{"create mini", "destroy mini", "create mini"}));
    const auto back = windows_.last_extras()->position;
    EXPECT_EQ(back ? back->x : -1, c.placed ? 1604 : -1);
    // The stored place is cleared on X11 alone, where it was in use.
    EXPECT_EQ(get("floating_window_pos"), c.placed ? "" : stored);

    EXPECT_EQ(app::tray::start_view(c.backend).items[4].text, c.reset_item);
    EXPECT_EQ(app::tray::desktop_support(app_)["window_placement"], c.placed);
    // Leaves the window closed and the log empty for the next case; creating a window that is
    // still open would not be logged.
    ASSERT_TRUE(app::floating::set_enabled(app_, false).ok());
    windows_.take_log();
  }
}

TEST_F(MiniWindow, StatusIsCutToItsLimitsAndSentToTheMiniWindowOnly) {
  EXPECT_EQ(mini_status_reply(), json());

  std::string state;
  // 33 characters of two bytes each make 66 bytes. The limit is 32 characters, so the cut text has
  // 64 bytes and no half character at its end.
  for (int i = 0; i < 33; ++i) state += "\xC3\xA9";  // é
  auto read = app::floating::read_mini_status(json::parse(
      R"({"state":")" + state +
      R"(","kinds":["a","0123456789012345678901234567890123456789","c","d","e"],"x":1,"scope":")" + state + R"("})"));
  ASSERT_TRUE(read.ok());
  app::floating::publish_mini_status(app_, *read);
  std::string state32;
  for (int i = 0; i < 32; ++i) state32 += "\xC3\xA9";
  // From five kinds the first three remain, and the 40 digits are cut to 32. The unknown key "x"
  // is dropped and the absent openCount is written as null. This json type keeps the order of its
  // keys and compares it, so they must also stand in this order.
  const json expected = {{"state", state32},
                         {"openCount", nullptr},
                         {"kinds", {"a", "01234567890123456789012345678901", "c"}},
                         {"scope", state32}};
  // Addressed to "mini" rather than to "*", so other windows are not told.
  EXPECT_EQ(sink_.events(), (std::vector<json>{json::array({"mini", "mini:status", expected})}));
  // Publishing also keeps the status, so the command can answer with it afterwards.
  EXPECT_EQ(mini_status_reply(), expected);

  struct Case {
    std::string text;
    std::string result;  // written form or "error: …"
  };
  // The one field that must be there is kinds. A null or absent state and count are written as
  // null, while a null or absent scope is left out. An array is read by position as state, count
  // and kinds, and one with two elements is refused.
  const std::vector<Case> cases = {
      {R"({"kinds":[]})", R"({"state":null,"openCount":null,"kinds":[]})"},
      {R"({"state":null,"openCount":7,"kinds":["k"]})", R"({"state":null,"openCount":7,"kinds":["k"]})"},
      {R"(["watching",3,["k"]])", R"({"state":"watching","openCount":3,"kinds":["k"]})"},
      {R"({"openCount":2,"kinds":[],"scope":"Big-Fish.fdx"})",
       R"({"state":null,"openCount":2,"kinds":[],"scope":"Big-Fish.fdx"})"},
      {R"({"kinds":[],"scope":null})", R"({"state":null,"openCount":null,"kinds":[]})"},
      {R"({"kinds":[],"scope":3})", R"(error: invalid type: integer `3`, expected a string)"},
      {R"({"state":"x"})", "error: missing field `kinds`"},
      {R"(["x",1])", "error: invalid length 2, expected struct MiniStatus with 3 elements"},
      {R"({"openCount":-1,"kinds":[]})", "error: invalid value: integer `-1`, expected u32"},
      {R"("watching")", R"(error: invalid type: string "watching", expected struct MiniStatus)"},
  };
  for (const auto& c : cases) {
    const auto r = app::floating::read_mini_status(json::parse(c.text));
    EXPECT_EQ(r.ok() ? app::floating::to_json(*r).dump() : "error: " + r.error(), c.result) << c.text;
  }
}

TEST_F(MiniWindow, OpenMainShowsRestoresAndFocusesIt) {
  // There is no main window yet, and the double logs nothing for a label that is not open.
  app::floating::mini_open_main(app_);
  EXPECT_TRUE(windows_.take_log().empty());
  windows_.add("main");
  app::floating::mini_open_main(app_);
  // The order is checked too: the window is restored before it is given the focus.
  EXPECT_EQ(windows_.take_log(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

}  // namespace
