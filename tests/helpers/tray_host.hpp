#pragma once

// A desktop panel's side of the tray for window tests: a stand-in for the
// StatusNotifierWatcher on a bus of the test's own, and a client of the tray
// item that reads its properties and menu and clicks menu items over D-Bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

inline constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// A stand-in for the panel's StatusNotifierWatcher, served on its own thread.
class TrayWatcher {
 public:
  explicit TrayWatcher(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
      static const GDBusInterfaceVTable vtable = {&TrayWatcher::on_call, &TrayWatcher::on_get, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    started.wait();
  }
  ~TrayWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_ != nullptr) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // A watcher whose panel has gone (or not yet come) reports no host; the
  // change is announced as the watcher's signal.
  void set_host_registered(bool registered) {
    host_registered_.store(registered);
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
  }

  // The registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_item(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !service_.empty(); })) return std::nullopt;
    return std::make_pair(service_, path_);
  }

  // The item registered after the one of `service`: a restarted program's.
  std::optional<std::pair<std::string, std::string>> wait_item_after(const std::string& service,
                                                                     std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !service_.empty() && service_ != service; })) return std::nullopt;
    return std::make_pair(service_, path_);
  }

  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (r == nullptr) {
      ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "?");
      g_clear_error(&error);
    }
    return r;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mu_);
      if (service[0] == '/') {
        self->service_ = sender;
        self->path_ = service;
      } else {
        self->service_ = service;
        self->path_ = "/StatusNotifierItem";
      }
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    const std::string p(property);
    if (p == "IsStatusNotifierHostRegistered") {
      return g_variant_new_boolean(static_cast<TrayWatcher*>(data)->host_registered_.load() ? TRUE : FALSE);
    }
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string service_, path_;
  std::atomic<bool> host_registered_{true};
};

struct Entry {
  int id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
};

inline std::string prop_string(GVariant* dict, const char* key) {
  GVariant* v = g_variant_lookup_value(dict, key, nullptr);
  if (v == nullptr) return "";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  return out;
}

// A client of the tray item: its properties, its menu, clicks.
class TrayClient {
 public:
  TrayClient(TrayWatcher& watcher, std::string service, std::string path)
      : w_(watcher), service_(std::move(service)), path_(std::move(path)) {}

  std::string property(const char* name) {
    GVariant* all = w_.call(service_, path_, "org.freedesktop.DBus.Properties", "GetAll",
                            g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (all == nullptr) return "";
    GVariant* dict = g_variant_get_child_value(all, 0);
    std::string out = prop_string(dict, name);
    g_variant_unref(dict);
    g_variant_unref(all);
    return out;
  }

  std::vector<Entry> menu() {
    const std::string menu_path = property("Menu");
    GVariant* r = w_.call(service_, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<Entry> out;
    if (r == nullptr) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      GVariant* id = g_variant_get_child_value(item, 0);
      GVariant* props = g_variant_get_child_value(item, 1);
      Entry e;
      e.id = g_variant_get_int32(id);
      e.label = prop_string(props, "type") == "separator" ? "-" : prop_string(props, "label");
      if (GVariant* en = g_variant_lookup_value(props, "enabled", G_VARIANT_TYPE_BOOLEAN)) {
        e.enabled = g_variant_get_boolean(en) != FALSE;
        g_variant_unref(en);
      }
      out.push_back(e);
      for (GVariant* v : {id, props, item, boxed}) g_variant_unref(v);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  void click(const std::string& label) {
    for (const auto& e : menu()) {
      if (e.label != label) continue;
      const std::string menu_path = property("Menu");
      GVariant* r = w_.call(service_, menu_path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (r != nullptr) g_variant_unref(r);
      return;
    }
    ADD_FAILURE() << "no menu item " << label;
  }

 private:
  TrayWatcher& w_;
  std::string service_, path_;
};

}  // namespace test_support
