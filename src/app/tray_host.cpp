#include "app/tray_host.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/mini_window/floating.hpp"
#include "app/tray.hpp"
#include "diagnostics/logging.hpp"
#include "host/windows.hpp"

namespace app::tray {

namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// A watcher that does not answer counts as no host; the next change asks again.
constexpr int kQueryTimeoutMs = 5000;

const std::string& log_target() {
  static const std::string target = diagnostics::logging::target("tray");
  return target;
}

std::atomic<bool> g_present{true};

// The one watch of the process; it lives until the process ends. Event-loop
// thread only.
struct Watch {
  host::AppHandle* app = nullptr;
  GDBusConnection* bus = nullptr;
  // Answers come back in any order after a burst of changes: only the
  // newest question's answer counts.
  std::uint64_t asked = 0;
};

struct Query {
  Watch* watch;
  std::uint64_t number;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Query> query(static_cast<Query*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (query->number != query->watch->asked) return;
  bool present = false;
  if (reply != nullptr) {
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
  }
  // No owner of the name (or a watcher without the property): no host.
  set_tray_host(*query->watch->app, present);
}

void ask(Watch& watch) {
  auto query = std::make_unique<Query>(Query{&watch, ++watch.asked});
  // Never starts a watcher through bus activation: only a running one counts.
  g_dbus_connection_call(watch.bus, std::string(kWatcherName).c_str(), kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kQueryTimeoutMs, nullptr, on_answer,
                         query.release());
}

void on_change(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
  ask(*static_cast<Watch*>(data));
}

}  // namespace

bool tray_host_present() { return g_present.load(); }

bool set_tray_host(host::AppHandle& app, bool present) {
  if (g_present.exchange(present) == present) return false;
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, log_target())) {
    diagnostics::logging::info(log_target(), std::string("event=tray.host present=") + (present ? "true" : "false"));
  }
  // Hidden to a tray that is gone, the window would be out of reach.
  if (!present) {
    if (host::Windows* w = app.windows()) w->reveal_minimized(std::string(kMainWindow));
  }
  app.emit(std::string(kSupportEvent), desktop_support(app));
  return true;
}

void watch_tray_host(host::AppHandle& app) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
      diagnostics::logging::warn(log_target(), "event=tray.host_unknown reason=no_session_bus");
    }
    return;
  }
  // Kept, with the bus's reference, for the rest of the process, as the tray icon is.
  static Watch kept;
  Watch* watch = &kept;
  watch->app = &app;
  watch->bus = bus;
  // The watcher's name changes owner when a panel starts or ends.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                     "/org/freedesktop/DBus", std::string(kWatcherName).c_str(),
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_change, watch, nullptr);
  // A host registered or gone (StatusNotifierHostRegistered and its kin), or
  // a property announced as changed.
  g_dbus_connection_signal_subscribe(bus, nullptr, kWatcherInterface, nullptr, kWatcherPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_change, watch, nullptr);
  g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath,
                                     kWatcherInterface, G_DBUS_SIGNAL_FLAGS_NONE, on_change, watch, nullptr);
  ask(*watch);
}

host::json desktop_support(host::AppHandle& app) {
  host::json j = host::json::object();
  j["tray_host"] = tray_host_present();
  j["window_placement"] = floating::reach_of(app).places_itself;
  return j;
}

host::Reply get_desktop_support_command(const host::Call& call) { return desktop_support(call.app); }

}  // namespace app::tray
