#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "support/result.hpp"

// The tray icon: the program's permanent presence while its main window is
// closed. Its menu turns clicks into window actions, events for the page and
// mini-window switches; closing the main window only hides it.
namespace app::tray {

inline constexpr std::string_view kTrayId = "quillory-tray";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNoticeShownKey = "tray_notice_shown";
inline constexpr std::string_view kFirstCloseEvent = "tray:first-close-notice";

// One menu entry; a separator has no id.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = false;
  bool separator = false;
  bool operator==(const MenuItem&) const = default;
};

// The label of a status code; "Companion" for any unknown code.
std::string status_label(std::string_view code);
// "Quillory — " and the label.
std::string tooltip_text(std::string_view label);
// The nine entries in menu order for this state. The start look is
// menu_items(status_label("offline"), true, false, false).
std::vector<MenuItem> menu_items(std::string_view label, bool watcher_active, bool session_ready, bool source_focused);

// Start-up step: builds the menu and the tray icon and installs the
// close-to-tray hook on "main". Event-loop thread.
Result<void> setup_tray(host::AppHandle& app);
// Attaches the close-to-tray handler when a window "main" exists.
void setup_window_close_to_tray(host::AppHandle& app);

// Rebuilds the menu and the tooltip for a new status.
Result<void> update_tray_status(host::AppHandle& app, const std::string& status, bool watcher_active,
                                bool session_ready, bool source_focused);
void show_main_window(host::AppHandle& app);
// True exactly for the call that records the first close.
bool claim_first_close_notice(host::AppHandle& app);
void tray_notice_ack(host::AppHandle& app, bool quit);
// What a click on the item `id` does.
void handle_menu_event(host::AppHandle& app, std::string_view id);
// What closing the main window does.
void handle_close_request(host::AppHandle& app);

// Command handlers, in the shape host::command takes.
// "update_tray_status": status, watcherActive, sessionReady, sourceFocused.
host::Reply update_tray_status_command(const host::Call& call, std::string status, bool watcher_active,
                                       bool session_ready, bool source_focused);
// "tray_notice_ack": quit.
host::Reply tray_notice_ack_command(const host::Call& call, bool quit);

}  // namespace app::tray
