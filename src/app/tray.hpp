#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "host/windows.hpp"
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

// What the page reports for the tray. `session_ready`: the focused
// manuscript's session is open, so a check can run now.
struct TrayState {
  std::string status;
  bool watcher_active = false;
  bool signed_in = false;
  bool session_ready = false;
  bool source_focused = false;
};

// The label of a status code; "Companion" for any unknown code.
std::string status_label(std::string_view code);
// "Quillory — " and the label.
std::string tooltip_text(std::string_view label);
// The nine entries in menu order for this state: only what can be done now is
// offered (signed out, "Sign In…" stands where pausing would), and the mini
// window's reset says what it does on this display.
std::vector<MenuItem> menu_items(const TrayState& state, host::DisplayBackend backend = host::DisplayBackend::x11);

// What the tray shows: its title and its menu.
struct TrayView {
  std::string title;
  std::vector<MenuItem> items;
  bool operator==(const TrayView&) const = default;
};
TrayView tray_view(const TrayState& state, host::DisplayBackend backend = host::DisplayBackend::x11);
// The look before the page reports: offline and signed out.
TrayView start_view(host::DisplayBackend backend = host::DisplayBackend::x11);

// Coalesces status updates. The newest view waits for one flush, and the
// flush changes the tray only when the view differs from the one shown, so a
// burst of reports changes it at most once and a repeat not at all (a menu of
// the same entries has its labels and switches set in place, not rebuilt).
// Any thread.
class TrayUpdates {
 public:
  explicit TrayUpdates(TrayView shown) : state_{std::move(shown), std::nullopt, false} {}
  // Records `view` as the newest; true when the caller must schedule a flush.
  bool offer(TrayView view);
  // At the flush: the newest view when it differs from the one shown (and it
  // is then the one shown), else nothing.
  std::optional<TrayView> take();

 private:
  struct State {
    TrayView shown;
    std::optional<TrayView> pending;
    bool scheduled;
  };
  std::mutex mu_;
  State state_;  // guarded by mu_
};

// Start-up step: builds the menu and the tray icon and installs the
// close-to-tray hook on "main". Event-loop thread.
Result<void> setup_tray(host::AppHandle& app);
// Attaches the close-to-tray handler when a window "main" exists.
void setup_window_close_to_tray(host::AppHandle& app);

// Shows a new status: the menu and the tooltip change after a short pause
// that gathers a burst of reports, and only when what they show changes.
Result<void> update_tray_status(host::AppHandle& app, const TrayState& state);
void show_main_window(host::AppHandle& app);
// True exactly for the call that records the first close.
bool claim_first_close_notice(host::AppHandle& app);
// quit: the program ends; otherwise the main window goes where a close puts it.
void tray_notice_ack(host::AppHandle& app, bool quit);
// What a click on the item `id` does.
void handle_menu_event(host::AppHandle& app, std::string_view id);
// What closing the main window does: with a tray host it is hidden to the
// tray, without one minimised, so it can always be found again.
void handle_close_request(host::AppHandle& app);

// Command handlers, in the shape host::command takes.
// "update_tray_status": status, watcherActive, sessionReady, sourceFocused and
// signedIn (optional: without it, signed in when the session is ready).
host::Reply update_tray_status_command(const host::Call& call, std::string status, bool watcher_active,
                                       bool session_ready, bool source_focused, std::optional<bool> signed_in);
// "tray_notice_ack": quit.
host::Reply tray_notice_ack_command(const host::Call& call, bool quit);

}  // namespace app::tray
