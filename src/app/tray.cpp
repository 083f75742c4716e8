#include "app/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "app/app_store.hpp"
#include "app/mini_window/floating.hpp"
#include "app/tray_host.hpp"
#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "host/default_icon.hpp"
#include "host/windows.hpp"
#include "store/db_settings.hpp"
#include "support/text.hpp"
#include "support/thread_start.hpp"

namespace app::tray {

namespace {

// In a function, so nothing calls into logging before main.
const std::string& log_target() {
  static const std::string target = diagnostics::logging::target("tray");
  return target;
}

// The registered tray icon; it lives until the process ends. Only the event
// loop's thread touches the indicator itself.
std::atomic<AppIndicator*> g_indicator{nullptr};
host::AppHandle* g_app = nullptr;

std::string bool_text(bool b) { return b ? "true" : "false"; }

void on_item_activate(GtkMenuItem* item, gpointer) {
  // A disabled item can still be "clicked" over the menu's bus interface.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
  if (id != nullptr && g_app != nullptr) handle_menu_event(*g_app, id);
}

GtkWidget* build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : items) {
    GtkWidget* w = nullptr;
    if (it.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(it.text.c_str());
      g_object_set_data_full(G_OBJECT(w), "tray-id", g_strdup(it.id.c_str()), g_free);
      gtk_widget_set_sensitive(w, it.enabled);
      g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Brings `menu` to `items` in place when it holds the same entries (ids and
// separators, in order) and only labels or switches differ: a menu set anew is
// sent whole to the tray host and to the accessibility bus at every status
// change, several a save. False, with nothing touched, when the entries differ.
bool update_menu(GtkMenu* menu, const std::vector<MenuItem>& items) {
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(menu));
  if (g_list_length(children) != items.size()) return false;
  GList* child = children;
  for (const auto& it : items) {
    const bool separator = GTK_IS_SEPARATOR_MENU_ITEM(child->data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), "tray-id"));
    if (separator != it.separator || (!separator && (id == nullptr || it.id != id))) return false;
    child = child->next;
  }
  child = children;
  for (const auto& it : items) {
    auto* w = GTK_WIDGET(child->data);
    child = child->next;
    if (it.separator) continue;
    // Set only what changed: each setting is a message to the tray host.
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (label == nullptr || it.text != label) gtk_menu_item_set_label(GTK_MENU_ITEM(w), it.text.c_str());
    if ((gtk_widget_get_sensitive(w) != FALSE) != it.enabled) gtk_widget_set_sensitive(w, it.enabled);
  }
  return true;
}

// The tray host loads icons by name from a folder: the packaged tray icon is
// written there, already a PNG at a panel's size (the status-icon fallback
// keeps the file's pixels decoded for the whole session), and only when the
// file there differs.
Result<std::string> icon_folder() {
  const auto png = host::tray_icon_png();
  if (png.empty()) return Err{"packaged default application icon is missing"};
  const auto dir = std::filesystem::path(g_get_user_cache_dir()) / "com.quillory.companion" / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err{ec.message()};
  const auto file = dir / "quillory-companion.png";
  const std::string_view wanted(reinterpret_cast<const char*>(png.data()), png.size());
  g_autofree gchar* present = nullptr;
  gsize present_size = 0;
  if (g_file_get_contents(file.c_str(), &present, &present_size, nullptr) == TRUE &&
      std::string_view(present, present_size) == wanted) {
    return dir.string();
  }
  g_autoptr(GError) error = nullptr;
  if (g_file_set_contents(file.c_str(), wanted.data(), static_cast<gssize>(wanted.size()), &error) == FALSE) {
    return Err{error != nullptr ? error->message : "cannot write the tray icon"};
  }
  return dir.string();
}

host::Windows* windows(host::AppHandle& app) { return app.windows(); }

// How long a report waits for the ones that follow it; indexing sends dozens a second.
constexpr guint kCoalesceMs = 250;

// Set once the tray is set up, before any report.
std::atomic<host::DisplayBackend> g_backend{host::DisplayBackend::x11};

TrayUpdates& tray_updates() {
  static TrayUpdates updates(start_view(g_backend.load()));
  return updates;
}

// Out of sight: to the tray when there is one to bring it back from.
void put_away_main_window(host::Windows& w) {
  if (tray_host_present()) {
    w.hide(std::string(kMainWindow));
  } else {
    w.minimize(std::string(kMainWindow));
  }
}

// Event-loop thread: shows the newest view when it changed.
gboolean flush_tray(gpointer) {
  auto view = tray_updates().take();
  AppIndicator* indicator = g_indicator.load();
  if (!view || indicator == nullptr) return G_SOURCE_REMOVE;
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (menu == nullptr || !update_menu(menu, view->items)) {
    app_indicator_set_menu(indicator, GTK_MENU(build_menu(view->items)));
  }
  app_indicator_set_title(indicator, view->title.c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string status_label(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"watching", "Watching for saves"},
      {"syncing", "Syncing changes"},
      {"validating", "Checking against Story Bible"},
      {"warning", "Needs attention"},
      {"error", "Error"},
      {"paused", "Paused"},
      {"offline", "Offline"},
      {"connecting", "Connecting"},
      {"no_project", "No manuscript linked"},
      {"signed_out", "Signed out"},
  };
  for (const auto& [c, label] : labels) {
    if (c == code) return std::string(label);
  }
  return "Companion";
}

std::string tooltip_text(std::string_view label) { return "Quillory \u2014 " + std::string(label); }

std::vector<MenuItem> menu_items(const TrayState& state, host::DisplayBackend backend) {
  const bool can_validate = state.signed_in && state.source_focused && state.session_ready;
  std::string validate = "Validate Now";
  if (!state.signed_in) {
    validate = "Validate Now (sign in first)";
  } else if (!state.source_focused) {
    validate = "Validate Now (no manuscript selected)";
  } else if (!state.session_ready) {
    validate = "Validate Now (not ready yet)";
  }
  // Signed out, nothing is watched for this account: signing in is what can be done.
  MenuItem watching = !state.signed_in       ? MenuItem{"sign_in", "Sign In\u2026", true, false}
                      : state.watcher_active ? MenuItem{"pause", "Pause Watching", true, false}
                                             : MenuItem{"pause", "Resume Watching", true, false};
  return {
      {"show", "Show", true, false},
      {"validate", validate, can_validate, false},
      std::move(watching),
      {"mini", "Show or hide mini window", true, false},
      {"mini_reset", std::string(floating::reach_of(backend).reset_text), true, false},
      {"", "", false, true},
      {"status", "Status: " + status_label(state.status), false, false},
      {"", "", false, true},
      {"quit", "Quit", true, false},
  };
}

TrayView tray_view(const TrayState& state, host::DisplayBackend backend) {
  return {tooltip_text(status_label(state.status)), menu_items(state, backend)};
}

TrayView start_view(host::DisplayBackend backend) { return tray_view({"offline", true, false, false, false}, backend); }

bool TrayUpdates::offer(TrayView view) {
  std::lock_guard lock(mu_);
  state_.pending = std::move(view);
  if (state_.scheduled || *state_.pending == state_.shown) return false;
  state_.scheduled = true;
  return true;
}

std::optional<TrayView> TrayUpdates::take() {
  std::lock_guard lock(mu_);
  state_.scheduled = false;
  std::optional<TrayView> next = std::exchange(state_.pending, std::nullopt);
  if (!next || *next == state_.shown) return std::nullopt;
  state_.shown = *next;
  return next;
}

Result<void> setup_tray(host::AppHandle& app) {
  g_app = &app;
  if (host::Windows* w = windows(app)) g_backend.store(w->display_backend());
  const TrayView start = start_view(g_backend.load());
  GtkWidget* menu = build_menu(start.items);
  auto folder = icon_folder();
  if (!folder.ok()) {
    gtk_widget_destroy(menu);
    return Err{folder.error()};
  }
  // The icon is named by its file: with a theme path, the status-icon fallback
  // (no StatusNotifierWatcher on the bus) reads the icon theme's search path
  // past its end.
  const std::string icon_file = *folder + "/quillory-companion.png";
  AppIndicator* indicator = app_indicator_new(std::string(kTrayId).c_str(), icon_file.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The indicator has no tooltip of its own; its title carries the text.
  app_indicator_set_title(indicator, start.title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_indicator.store(indicator);
  setup_window_close_to_tray(app);
  watch_tray_host(app);
  return {};
}

void setup_window_close_to_tray(host::AppHandle& app) {
  host::Windows* w = windows(app);
  if (w == nullptr || !w->exists(std::string(kMainWindow))) return;
  w->on_close_requested(std::string(kMainWindow), [&app] { handle_close_request(app); });
}

Result<void> update_tray_status(host::AppHandle& app, const TrayState& state) {
  (void)app;
  // Every report is logged as received: a burst shows only its newest, so a
  // line per rebuild would name the first status of a burst, not the last.
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, log_target())) {
    diagnostics::logging::info(
        log_target(), "Tray status updated: " + state.status + " watcher_active=" + bool_text(state.watcher_active) +
                          " validate_active=" + bool_text(state.session_ready && state.source_focused));
  }
  if (g_indicator.load() == nullptr) return {};
  if (!tray_updates().offer(tray_view(state, g_backend.load()))) return {};
  // The default context is the event loop's; adding a source to it is safe from any thread.
  g_timeout_add(kCoalesceMs, flush_tray, nullptr);
  return {};
}

void show_main_window(host::AppHandle& app) {
  host::Windows* w = windows(app);
  if (w == nullptr) return;
  w->show(std::string(kMainWindow));
  w->focus(std::string(kMainWindow));
}

bool claim_first_close_notice(host::AppHandle& app) {
  bool claimed = false;
  app_store::with_db(app, [&](db::Db& db) {
    auto current = db.settings().get_setting(kNoticeShownKey);
    if (current.ok() && current.value() && support::text::trim_unicode_whitespace(*current.value()) == "true") return;
    claimed = db.settings().set_setting(kNoticeShownKey, "true").ok();
  });
  return claimed;
}

void tray_notice_ack(host::AppHandle& app, bool quit) {
  host::Windows* w = windows(app);
  if (w == nullptr) return;
  if (quit) {
    w->exit(0);
  } else {
    put_away_main_window(*w);
  }
}

void handle_menu_event(host::AppHandle& app, std::string_view id) {
  // The mini window's switches may wait on the store and the event loop; each
  // click gets its own short-lived thread so the menu returns at once.
  auto detached = [](auto body) {
    try {
      support::start_thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
        diagnostics::logging::warn(log_target(),
                                   "tray action not started: kind=" + diagnostics::log_event::error_kind(e));
      }
    }
  };
  // The signed-out window leads to the sign-in.
  if (id == "show" || id == "sign_in") {
    show_main_window(app);
  } else if (id == "validate") {
    show_main_window(app);
    app.emit("tray:validate-requested", nullptr);
  } else if (id == "pause") {
    app.emit("tray:toggle-watching", nullptr);
  } else if (id == "mini") {
    detached([&app] {
      const bool on = floating::read_setting(app, floating::kEnabledKey) == std::optional<std::string>("1");
      // A store that cannot take the switch leaves the window as it is.
      if (!floating::set_enabled(app, !on).ok() &&
          diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
        diagnostics::logging::warn(log_target(), "mini window switch not stored");
      }
    });
  } else if (id == "mini_reset") {
    detached([&app] { floating::bring_back(app); });
  } else if (id == "quit") {
    if (host::Windows* w = windows(app)) w->exit(0);
  }
}

void handle_close_request(host::AppHandle& app) {
  host::Windows* w = windows(app);
  if (w == nullptr) return;
  // The notice is used up only when the page can show it; until then a close
  // hides the window like any later one.
  if (w->listening(std::string(kMainWindow), std::string(kFirstCloseEvent)) && claim_first_close_notice(app)) {
    w->show(std::string(kMainWindow));
    w->focus(std::string(kMainWindow));
    app.emit(std::string(kFirstCloseEvent), nullptr);
  } else {
    put_away_main_window(*w);
  }
}

host::Reply update_tray_status_command(const host::Call& call, std::string status, bool watcher_active,
                                       bool session_ready, bool source_focused, std::optional<bool> signed_in) {
  const TrayState state{std::move(status), watcher_active, signed_in.value_or(session_ready), session_ready,
                        source_focused};
  auto r = update_tray_status(call.app, state);
  if (!r.ok()) return Err{r.error()};
  return host::json();
}

host::Reply tray_notice_ack_command(const host::Call& call, bool quit) {
  tray_notice_ack(call.app, quit);
  return host::json();
}

}  // namespace app::tray
