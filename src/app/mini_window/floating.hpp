#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/mini_window/floating_geometry.hpp"
#include "app/mini_window/mini_status.hpp"
#include "host/app_handle.hpp"
#include "host/config.hpp"
#include "host/dispatch.hpp"
#include "host/windows.hpp"
#include "support/result.hpp"

// The mini window: a small always-on-top window on every workspace that
// shows the page's mini view. The page draws it; this side creates and
// destroys it, remembers whether it is on and where it was left, and keeps
// the last status the page published for it.
namespace app::floating {

inline constexpr std::string_view kMiniWindow = "mini";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kEnabledKey = "floating_window";
inline constexpr std::string_view kPositionKey = "floating_window_pos";
inline constexpr double kWidth = 300;
inline constexpr double kHeight = 96;
inline constexpr unsigned kSaveDelayMs = 500;
inline constexpr std::size_t kMaxKinds = 3;
inline constexpr std::size_t kMaxChars = 32;

// Counts move events; a pending save that no longer holds the latest value
// writes nothing.
extern std::atomic<std::uint64_t> SAVE_GEN;

// --- MiniStatus ---
// An object (`kinds` required; `state`, `openCount`, `scope` may be missing or
// null; other keys ignored) or an array [state, openCount, kinds]. The error is the
// reason for the argument error.
Result<MiniStatus> read_mini_status(const host::json& value);
// {"state":…,"openCount":…,"kinds":[…]}, and "scope" when there is one
host::json to_json(const MiniStatus& status);
// First 32 characters of `state` and `scope`, first 3 kinds of at most 32
// characters each.
MiniStatus limited(MiniStatus status);

// --- window ---
// What the mini window can ask of the desktop on a display. On X11 it places
// itself (the default corner, or where it was left) and the tray's reset puts
// it back in the corner. Elsewhere (Wayland) the compositor places it and
// neither keeps it above the others nor on every workspace on request, so the
// reset only opens it afresh where the desktop puts it, and says so.
struct Reach {
  bool places_itself = false;
  std::string_view reset_text;  // the tray item of the reset
};
Reach reach_of(host::DisplayBackend backend);
// The reach on the display the windows are on; X11's without windows.
Reach reach_of(host::AppHandle& app);

floating_geometry::Area area_of(const host::MonitorInfo& monitor);
host::WindowConfig window_config();
host::WindowExtras window_extras(std::optional<host::Point> position);

// Where the window cannot place itself, it is built without a position.
void open(host::AppHandle& app);
void close(host::AppHandle& app);
// Stores the switch, then opens or closes the window and announces it as
// "mini:setting-changed". A store that cannot take the write (its error text
// is returned) changes nothing: no window, no event. Without a store the
// switch holds for this run.
[[nodiscard]] Result<void> set_enabled(host::AppHandle& app, bool enabled);
// A fresh window: in the default corner where the window places itself
// (the stored position forgotten), elsewhere where the desktop puts it.
void bring_back(host::AppHandle& app);
// Start-up step: reopens the window when it was left switched on.
void reopen_if_enabled(host::AppHandle& app);
// Event-loop thread: called for every move of the mini window. Saves the
// position once the window has stood still for 500 ms (one timer).
void schedule_save(host::AppHandle& app);
// The position to store for the window's current place, if it can be known.
std::optional<floating_geometry::SavedPosition> current_position(host::Windows& windows);
void mini_open_main(host::AppHandle& app);
std::optional<MiniStatus> mini_get_status(host::AppHandle& app);
void publish_mini_status(host::AppHandle& app, MiniStatus status);

// --- settings, a missing store counting as no value ---
std::optional<std::string> read_setting(host::AppHandle& app, std::string_view key);
// Success without a store; the store's error text when the write failed.
[[nodiscard]] Result<void> write_setting(host::AppHandle& app, std::string_view key, std::string_view value);

// Command handlers, in the shape host::command takes.
host::Reply set_floating_window_command(const host::Call& call, bool enabled);  // enabled; async
host::Reply get_floating_window_command(const host::Call& call);
host::Reply publish_mini_status_command(const host::Call& call, MiniStatus status);  // status
host::Reply mini_get_status_command(const host::Call& call);
host::Reply mini_open_main_command(const host::Call& call);

}  // namespace app::floating
