#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app_dirs.hpp"
#include "db.hpp"
#include "floating.hpp"
#include "host/dispatch.hpp"
#include "notice.hpp"
#include "state.hpp"
#include "tray.hpp"

// The tray, mini window and notice commands and start-up steps for the test
// programs, as the program's command table and setup wire them. A command the
// table already has is left to it.
namespace shell_parts {

inline void add(host::Dispatcher& d, host::Command c) {
  if (!d.handles(c.name)) d.add(std::move(c));
}

inline void register_missing(host::Dispatcher& d) {
  using namespace host;
  using namespace host::args;
  add(d, command("update_tray_status", Mode::Sync, tray::update_tray_status_command, string("status"),
                 boolean("watcherActive"), boolean("sessionReady"), boolean("sourceFocused")));
  add(d, command("tray_notice_ack", Mode::Sync, tray::tray_notice_ack_command, boolean("quit")));
  add(d, command("set_floating_window", Mode::Async, floating::set_floating_window_command, boolean("enabled")));
  add(d, command("get_floating_window", Mode::Sync, floating::get_floating_window_command));
  add(d, command("publish_mini_status", Mode::Sync, floating::publish_mini_status_command,
                 record<floating::MiniStatus>("status", floating::read_mini_status)));
  add(d, command("mini_get_status", Mode::Sync, floating::mini_get_status_command));
  add(d, command("mini_open_main", Mode::Sync, floating::mini_open_main_command));
  add(d, command("notify_new_findings", Mode::Sync, notice::notify_new_findings_command, u32("count")));
  add(d, command("notice_unseen", Mode::Sync, notice::notice_unseen_command, strings("keys")));
  add(d, command("notice_mark_seen", Mode::Sync, notice::notice_mark_seen_command, strings("keys")));
  add(d, command("set_notifications", Mode::Async, notice::set_notifications_command, boolean("enabled")));
  add(d, command("get_notifications", Mode::Sync, notice::get_notifications_command));
}

// Shared state with the store opened in the data directory, unless the
// environment asks to run without one (QC_TEST_NO_DB).
inline void manage_state(host::AppHandle& app) {
  auto st = std::make_shared<state::AppState>();
  if (std::getenv("QC_TEST_NO_DB") == nullptr) {
    if (auto dir = app_dirs::app_data_dir()) {
      std::filesystem::create_directories(*dir);
      if (auto db = db::Db::open((*dir / "companion.sqlite3").string()); db.ok()) {
        auto locked = st->db.lock();
        *locked.value() = std::move(db).value();
      }
    }
  }
  app.manage(st);
}

// The start-up steps of these parts, in the program's order.
inline Result<void> setup(host::AppHandle& app) {
  if (auto r = tray::setup_tray(app); !r.ok()) return r;
  notice::mark_started();
  floating::reopen_if_enabled(app);
  return {};
}

}  // namespace shell_parts
