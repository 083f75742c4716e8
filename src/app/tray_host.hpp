#pragma once

#include <string_view>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"

// Whether the desktop shows tray icons at all. The tray icon is a
// StatusNotifierItem; it appears only when a StatusNotifierWatcher owns its
// name on the session bus and reports a registered host (a panel that draws
// the items). Stock GNOME Shell has none: there, hiding the main window would
// leave the program running with no way back to it, so closing minimises it.
namespace app::tray {

inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kSupportEvent = "desktop:support-changed";

// Whether a tray host is there now. True until the bus has said otherwise, so
// a program that has not heard yet behaves as with a tray. Any thread.
bool tray_host_present();
// Records what the bus said. On a change it tells every window
// ("desktop:support-changed" with `desktop_support`) and, when the host went
// away, shows a main window hidden to the tray minimised, so it can be found
// again. True when the presence changed. Any thread.
bool set_tray_host(host::AppHandle& app, bool present);
// Start-up step, event-loop thread: asks the bus whether a host is there and
// asks again whenever the watcher's name changes owner or the watcher reports
// a host registered or gone. Without a session bus nothing changes.
void watch_tray_host(host::AppHandle& app);

// What the page words its texts by: {"tray_host": bool, "window_placement": bool}
// (whether the mini window can place itself on this display).
host::json desktop_support(host::AppHandle& app);

// "get_desktop_support": no arguments.
host::Reply get_desktop_support_command(const host::Call& call);

}  // namespace app::tray
