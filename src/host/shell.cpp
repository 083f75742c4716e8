#include "host/shell.hpp"

#include <malloc.h>

#include <glib-unix.h>
#include <libsoup/soup.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <unistd.h>

#include <chrono>
#include <future>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "diagnostics/panic_handler.hpp"
#include "host/assets.hpp"
#include "host/bridge_script.hpp"
#include "host/default_icon.hpp"
#include "host/desktop_entry.hpp"
#include "host/main_thread.hpp"
#include "support/app_dirs.hpp"
#include "support/json_text.hpp"

namespace host {

namespace {

// How often the web process's memory is checked against the engine's limit.
constexpr double kMemoryCheckSeconds = 300;

// The display's window behind a GTK window; nullptr before it is realized.
GdkWindow* gdk_window_of(GtkWindow* w) { return w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr; }

MonitorInfo monitor_info(GdkMonitor* m) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(m);
  if (model != nullptr) info.name = model;
  const int scale = gdk_monitor_get_scale_factor(m);
  info.scale_factor = scale;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  info.x = g.x * scale;
  info.y = g.y * scale;
  info.work_x = wa.x * scale;
  info.work_y = wa.y * scale;
  info.work_width = wa.width * scale;
  info.work_height = wa.height * scale;
  return info;
}

// A pending reply to the page. Its reference is dropped on the main thread,
// where the web engine lives.
struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const noexcept { webkit_script_message_reply_unref(reply); }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

// A list of file names owned together with its elements.
struct NameListFree {
  void operator()(GSList* names) const noexcept { g_slist_free_full(names, g_free); }
};

// The default icon of every window that sets none of its own, at each size the
// window manager may pick from. The images wrap the executable's own bytes.
void set_default_icon() {
  GList* icons = nullptr;
  for (const IconImage& image : default_icon_images()) {
    icons = g_list_append(icons, gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.size,
                                                          image.size, image.size * 4, nullptr, nullptr));
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// The work area of the monitor a new window opens on (the primary, else the
// first), logical pixels; 0 by 0 when there is no monitor.
WindowSize work_area_of_new_window() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

// A window of the application as the config and the extras describe it, no
// larger than the screen it opens on; not yet shown.
GtkWidget* make_app_window(GtkApplication* app, const WindowConfig& config, const WindowExtras& extras) {
  const WindowConfig wc = fit_to_work_area(config, work_area_of_new_window());
  GtkWidget* gw = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(gw), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gw), wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(gw), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(gw), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(gw), wc.decorations);
  gtk_window_set_focus_on_map(GTK_WINDOW(gw), wc.focused && extras.accept_focus);
  gtk_window_set_accept_focus(GTK_WINDOW(gw), extras.accept_focus);
  gtk_window_set_deletable(GTK_WINDOW(gw), extras.closable);
  gtk_window_set_keep_above(GTK_WINDOW(gw), extras.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gw), extras.skip_taskbar);
  if (extras.all_workspaces) gtk_window_stick(GTK_WINDOW(gw));
  if (extras.position) gtk_window_move(GTK_WINDOW(gw), extras.position->x, extras.position->y);
  return gw;
}

// Minimised before the show, so a hidden window is mapped minimised and never
// flashes on the screen.
void show_minimized(GtkWindow* w) {
  gtk_window_iconify(w);
  gtk_widget_show(GTK_WIDGET(w));
}

// Only the window manager's actions the window allows (all of them needs no call).
void limit_window_functions(GtkWidget* gw, const WindowConfig& wc, const WindowExtras& extras) {
  if (extras.minimizable && extras.maximizable && extras.closable && wc.resizable) return;
  gtk_widget_realize(gw);
  int functions = GDK_FUNC_MOVE;
  if (wc.resizable) functions |= GDK_FUNC_RESIZE;
  if (extras.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (extras.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (extras.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(gw), static_cast<GdkWMFunction>(functions));
}

}  // namespace

struct Shell::DialogJob {
  Shell* shell = nullptr;
  std::promise<Reply> result;
  bool multiple = false;
  GObjectPtr<GtkFileChooserNative> dialog;
};

// The chooser's answer. From its connection on, the handler owns the job and,
// through it, the dialog.
void Shell::on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  const std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  if (job->shell->open_dialogs_.erase(job.get()) == 0) return;  // answered at shutdown
  json result;
  if (response == GTK_RESPONSE_ACCEPT) {
    const std::unique_ptr<GSList, NameListFree> files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    json list = json::array();
    for (GSList* f = files.get(); f != nullptr; f = f->next) list.push_back(static_cast<const char*>(f->data));
    if (job->multiple) {
      result = list;
    } else if (!list.empty()) {
      result = list[0];
    }
  }
  job->result.set_value(result);
}

void apply_render_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

Shell::Shell(Config config, Acl acl, ShellOptions options)
    : options_(std::move(options)), app_(*this), router_(std::move(config), std::move(acl), app_, this) {
  app_.set_windows(this);
}

Shell::~Shell() = default;

int Shell::run(int argc, char** argv) {
  argv_.assign(argv, argv + argc);
  gtk_app_ = adopt(gtk_application_new(config().identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(gtk_app_.get(), "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gtk_app_.get(), "command-line", G_CALLBACK(on_command_line), this);
  // GLib's own handler only wakes the loop; the quit runs there, so the
  // session ends as a "Quit" does and the next start sees a clean exit.
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(signo, on_quit_signal, this);
  int status = g_application_run(G_APPLICATION(gtk_app_.get()), argc, argv);
  if (!started_) return status;  // handed over to the running instance
  status = exit_code_;
  if (exit_) exit_();

  // A chooser still open when the loop ended never answers; release its waiter.
  for (auto* job : open_dialogs_) job->result.set_value(Err{"the program is closing"});
  open_dialogs_.clear();

  if (restart_) {
    // Make sure the bus has let go of our name before the new image asks for
    // it: replies on one connection come in order, so once this call returns
    // the release sent at shutdown has been processed.
    if (g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // Only waited for: the answer itself says nothing we act on.
      [[maybe_unused]] g_autoptr(GVariant) released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", config().identifier.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    return 1;  // exec failed
  }
  return status;
}

gboolean Shell::on_quit_signal(gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Info)) {
    diagnostics::logging::info(diagnostics::logging::kRootTarget, "event=app.quit_signal");
  }
  self->exit_code_ = 0;
  g_application_quit(G_APPLICATION(self->gtk_app_.get()));
  return G_SOURCE_CONTINUE;
}

void Shell::on_startup(GApplication*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  set_default_icon();
  self->make_web_context();
  self->register_app_scheme();
}

void Shell::make_web_context() {
  g_autoptr(WebKitWebsiteDataManager) manager = nullptr;
  if (auto dir = support::app_dirs::app_data_dir()) {
    // The web engine's storage (the page's local storage, a pending sign-in
    // among it) and its cache live inside the private data folder.
    (void)support::app_dirs::create_private_dir(*dir);
    manager = webkit_website_data_manager_new("base-data-directory", (*dir / "webview").c_str(), "base-cache-directory",
                                              (*dir / "webview-cache").c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new(nullptr);
  }
  // The engine checks its web process's memory against the limit by reading
  // the process's whole memory map (/proc/self/smaps: some 40 ms of kernel
  // time for this page's ~1,900 mappings), every 30 s by default. The page
  // stays far below the limit's first threshold (a third of up to 3 GB);
  // checked every five minutes, a page that grows past it is still relieved,
  // and the desktop's own memory pressure still reaches the process at once.
  g_autoptr(WebKitMemoryPressureSettings) pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
  context_ = adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                   "memory-pressure-settings", pressure, nullptr)));
}

void Shell::register_app_scheme() {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Secure, so the page may use crypto.subtle and the clipboard; CORS-enabled
  // (never local) so its module scripts load.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

int Shell::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  int argc = 0;
  g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
  const std::vector<std::string> args(argv, argv + argc);
  if (!self->started_ && !g_application_command_line_get_is_remote(command_line)) {
    self->started_ = true;
    self->first_launch(args);
  } else {
    self->later_launch(args);
  }
  return 0;
}

void Shell::first_launch(const std::vector<std::string>& argv) {
  router_.set_current_deep_links(deep_link_urls(argv, config().deep_link_schemes));
  open_window(config().main_window);
  if (setup_) setup_(*this);
}

void Shell::later_launch(const std::vector<std::string>& argv) {
  router_.deliver_deep_links(argv);
  present(config().main_window.label);
}

void Shell::register_url_schemes() {
  app_.runtime().spawn([schemes = config().deep_link_schemes] {
    auto r = desktop_entry::register_url_schemes(schemes);
    if (!r.ok() && diagnostics::logging::enabled(diagnostics::logging::Level::Warn)) {
      diagnostics::logging::warn(diagnostics::logging::kRootTarget,
                                 "deep link registration failed: kind=" +
                                     diagnostics::log_event::error_kind_of(r.error()));
    }
  });
}

std::string Shell::page_address(const std::string& path) const {
  if (config().dev_server) return config().dev_address + path;
  return std::string(kAppOrigin) + "/" + path;
}

bool Shell::from_own_page(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  if (config().dev_server) return u.starts_with(config().dev_address);
  return u.starts_with(std::string(kAppOrigin) + "/");
}

bool Shell::is_page_address(std::string_view uri) const {
  if (config().dev_server) return uri.starts_with(config().dev_address);
  const std::string own(kAppOrigin);
  if (!uri.starts_with(own) || uri.size() == own.size() || uri[own.size()] != '/') return false;
  // A document may only be the page (any of its routes): an embedded image or
  // text file as a document would run without the page's policy.
  std::string_view path = uri.substr(own.size());
  path = path.substr(0, path.find_first_of("?#"));
  return is_page_path(path);
}

void Shell::open_window(const WindowConfig& wc) {
  if (windows_.contains(wc.label)) {
    present(wc.label);
    return;
  }
  open_window(wc, WindowExtras{});
}

void Shell::open_window(const WindowConfig& wc, const WindowExtras& extras) {
  if (windows_.contains(wc.label)) return;
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = wc.label;
  g_autofree gchar* key = g_uuid_string_random();
  w->frame_key = key;

  GtkWidget* gw = make_app_window(gtk_app_.get(), wc, extras);
  const auto ucm = make_content_manager(*w);
  WebKitWebView* view = make_web_view(wc, ucm.get());
  connect_window(gw, view, *w);
  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(view));
  // A fixed-size window takes its size from its content.
  if (!wc.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), wc.width, wc.height);
  limit_window_functions(gw, wc, extras);

  w->gtk = GTK_WINDOW(gw);
  w->view = view;
  windows_[wc.label] = std::move(w);
  webkit_web_view_load_uri(view, page_address(wc.path).c_str());
  if (wc.visible) {
    gtk_widget_show_all(gw);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
}

// The bridge: its message handler, its script with the window's key, and the
// options' extra script after it.
GObjectPtr<WebKitUserContentManager> Shell::make_content_manager(Window& w) {
  auto ucm = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "ipc", nullptr);
  g_signal_connect(ucm.get(), "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message), &w);
  auto add_script = [&ucm](const char* source) {
    g_autoptr(WebKitUserScript) s = webkit_user_script_new(
        source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), s);
  };
  add_script(bridge_script(w.frame_key).c_str());
  if (!options_.extra_user_script.empty()) add_script(options_.extra_user_script.c_str());
  return ucm;
}

// Floating: the window takes it over when it is added. A later window's view
// is related to the main one, so both share one web process instead of
// starting a second. Every view is built with its settings already made: a
// related view whose drawing changes after it is built takes the shared web
// process down, and one left on the engine's default drawing puts that
// process in compositing mode (about 40 MB more).
WebKitWebView* Shell::make_web_view(const WindowConfig& wc, WebKitUserContentManager* ucm) {
  WebKitWebView* main_view = view(config().main_window.label);
  const bool related = main_view != nullptr && wc.label != config().main_window.label;
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  apply_render_settings(settings);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
  return WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view, "settings", settings,
                                                "user-content-manager", ucm, nullptr)
                                 : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings",
                                                settings, "user-content-manager", ucm, nullptr));
}

void Shell::connect_window(GtkWidget* gw, WebKitWebView* view, Window& w) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(gw, "destroy", G_CALLBACK(on_window_destroy), &w);
  g_signal_connect(gw, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(gw, "configure-event", G_CALLBACK(on_configure_event), &w);
}

void Shell::close_window(const std::string& label) {
  if (auto* w = window(label)) gtk_widget_destroy(GTK_WIDGET(w));
}

GtkWindow* Shell::window(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->gtk;
}

WebKitWebView* Shell::view(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

void Shell::present(const std::string& label) {
  GtkWindow* w = window(label);
  if (w == nullptr) return;
  // On Wayland a window cannot take itself out of the minimised state, and
  // without a launcher's token the compositor may refuse it the focus: one
  // that is not the active window is mapped afresh, which the compositor
  // always shows.
  if (display_backend() == DisplayBackend::wayland && gtk_widget_get_visible(GTK_WIDGET(w)) &&
      !gtk_window_is_active(w)) {
    gtk_widget_hide(GTK_WIDGET(w));
  }
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

gboolean Shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto it = w->shell->close_handlers_.find(w->label);
  if (it == w->shell->close_handlers_.end()) return FALSE;
  auto handler = it->second;  // may replace itself
  handler();
  return TRUE;
}

gboolean Shell::on_configure_event(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const Point now{event->x, event->y};
  // The first report is where the window was put, not a move.
  const bool moved = w->last_position && (w->last_position->x != now.x || w->last_position->y != now.y);
  w->last_position = now;
  if (moved) {
    const auto it = w->shell->move_handlers_.find(w->label);
    if (it != w->shell->move_handlers_.end()) {
      auto handler = it->second;
      handler();
    }
  }
  return FALSE;
}

void Shell::on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Shell* self = w->shell;
  const std::string label = w->label;
  self->router_.events().forget(label);
  self->move_handlers_.erase(label);
  self->close_handlers_.erase(label);
  self->windows_.erase(label);
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* w = static_cast<Window*>(data);
  Shell* self = w->shell;
  diagnostics::panic_handler::reinstall_signal_handlers();

  // Replies may come from any thread; the page is answered on the main one.
  // The answer is copied into the request, so it carries the two references
  // bare; the main-thread step takes them back and drops them there.
  WebKitScriptMessageReply* pending = webkit_script_message_reply_ref(reply);
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto answer = [pending, js](Reply r) {
    on_main([pending, js, text = answer_text(std::move(r))] {
      const GObjectPtr<JSCContext> owned_js(js);
      const ScriptReplyPtr owned_reply(pending);
      // Read with its length, the answer (ASCII JSON: everything above 0x7E
      // is escaped) becomes the engine's one-byte string at once; read as a C
      // string it would first be widened into a buffer twice its size.
      g_autoptr(GBytes) bytes = g_bytes_new_static(text.data(), text.size());
      g_autoptr(JSCValue) v = jsc_value_new_string_from_bytes(js, bytes);
      webkit_script_message_reply_return_value(pending, v);
    });
  };

  Result<json> parsed = Err{"malformed bridge message"};
  if (jsc_value_is_string(value)) {
    g_autofree gchar* text = jsc_value_to_string(value);
    parsed = parse_bridge_message(text);
  }
  if (!parsed.ok()) {
    answer(Err{parsed.error()});
    return TRUE;
  }
  json& message = parsed.value();
  // The page's own: the window shows the page and the message comes from its
  // top frame, whose bridge alone knows the key.
  const auto key = message.is_object() ? message.find("key") : message.end();
  const bool top_frame = key != message.end() && key->is_string() && key->get_ref<const std::string&>() == w->frame_key;
  const bool local = top_frame && self->from_own_page(w->view);
  const auto ready = message.is_object() ? message.find("ready") : message.end();
  if (ready != message.end() && ready->is_boolean() && ready->get<bool>()) {
    if (local) self->flush(*w);
    answer(json());
    return TRUE;
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(Err{"malformed bridge message"});
    return TRUE;
  }
  Request req;
  req.name = message["cmd"].get<std::string>();
  if (message.contains("bytes")) {
    req.payload.value.reset();
  } else if (auto args = message.find("args"); args != message.end()) {
    req.payload.value = std::move(*args);
  } else {
    req.payload.value = json::object();
  }
  req.window = w->label;
  req.respond = answer;
  self->router_.handle(std::move(req), local);
  return TRUE;
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* w = static_cast<Window*>(data);
  Shell* self = w->shell;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u(uri != nullptr ? uri : "");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->is_page_address(u)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The webview never leaves the page. A link the writer clicked that the
  // desktop may open goes to the default browser instead.
  if (webkit_navigation_action_is_user_gesture(action) && url_open_allowed(u, self->config().product_domain)) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Shell* self = w->shell;
  // The web engine's runtime takes the fatal signals over as it starts; the
  // crash hook goes back on top (and calls it first).
  diagnostics::panic_handler::reinstall_signal_handlers();
  if (event == WEBKIT_LOAD_STARTED) {
    // A new document: its listeners and readiness start afresh.
    w->events.close();
    self->router_.events().forget(w->label);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (self->options_.on_page_loaded) self->options_.on_page_loaded(w->label);
    // What opening the window and loading its page allocated and freed again
    // (the icon's property data, the page's resources on their way to the
    // engine) goes back to the system instead of staying free in the arenas:
    // about half a MiB, for one walk over them per page load.
    malloc_trim(0);
  }
}

void Shell::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_asset(path != nullptr && path[0] == '/' ? path : "/");
  if (!asset) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  g_autoptr(GBytes) bytes = g_bytes_new(asset->body.data(), asset->body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse)
      response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The response takes these over.
  // Every answer, not only the page's: whatever becomes a document runs under the policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", content_policy(self->config()).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void Shell::deliver(const std::string& target, const std::string& event, const json& payload) {
  std::string script = "window.__QUILLORY_HOST__&&window.__QUILLORY_HOST__.__emit(" +
                       support::json_text::dump(json(event)) + "," + support::json_text::dump(payload) + ");";
  on_main([this, target, event, script = std::move(script)] { deliver_on_main(target, event, script); });
}

void Shell::deliver_on_main(const std::string& target, const std::string& event, const std::string& script) {
  for (auto& [label, w] : windows_) {
    if (target != "*" && target != label) continue;
    if (w->events.pass(event, script) && router_.events().listening(label, event)) run_script(*w, script);
  }
}

void Shell::flush(Window& w) {
  for (auto& e : w.events.open()) {
    if (router_.events().listening(w.label, e.name)) run_script(w, e.script);
  }
}

void Shell::run_script(Window& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool Shell::exists(const std::string& label) {
  return on_main_wait([this, label] { return windows_.contains(label); }, false);
}

void Shell::create(const WindowConfig& window, const WindowExtras& extras) {
  on_main([this, window, extras] { open_window(window, extras); });
}

void Shell::destroy(const std::string& label) {
  on_main([this, label] { close_window(label); });
}

void Shell::show(const std::string& label) {
  on_main([this, label] {
    if (GtkWindow* w = window(label)) gtk_widget_show(GTK_WIDGET(w));
  });
}

void Shell::hide(const std::string& label) {
  on_main([this, label] {
    if (GtkWindow* w = window(label)) gtk_widget_hide(GTK_WIDGET(w));
  });
}

void Shell::unminimize(const std::string& label) {
  on_main([this, label] {
    if (GtkWindow* w = window(label)) gtk_window_deiconify(w);
  });
}

void Shell::minimize(const std::string& label) {
  on_main([this, label] {
    if (GtkWindow* w = window(label)) show_minimized(w);
  });
}

void Shell::reveal_minimized(const std::string& label) {
  on_main([this, label] {
    GtkWindow* w = window(label);
    if (w != nullptr && !gtk_widget_get_visible(GTK_WIDGET(w))) show_minimized(w);
  });
}

void Shell::focus(const std::string& label) {
  on_main([this, label] {
    if (GtkWindow* w = window(label)) gtk_window_present(w);
  });
}

std::optional<bool> Shell::is_focused(const std::string& label) {
  return on_main_wait(
      [this, label]() -> std::optional<bool> {
        GtkWindow* w = window(label);
        if (w == nullptr) return std::nullopt;
        return gtk_window_is_active(w) != FALSE;
      },
      std::optional<bool>{});
}

bool Shell::listening(const std::string& label, const std::string& event) {
  return router_.events().listening(label, event);
}

DisplayBackend Shell::display_backend() {
  return on_main_wait(
      [] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return DisplayBackend::other;
#ifdef GDK_WINDOWING_X11
        if (GDK_IS_X11_DISPLAY(display)) return DisplayBackend::x11;
#endif
#ifdef GDK_WINDOWING_WAYLAND
        if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayBackend::wayland;
#endif
        return DisplayBackend::other;
      },
      DisplayBackend::other);
}

std::vector<MonitorInfo> Shell::monitors() {
  return on_main_wait(
      [] {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
          if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
        }
        return out;
      },
      std::vector<MonitorInfo>{});
}

std::optional<MonitorInfo> Shell::primary_monitor() {
  return on_main_wait(
      []() -> std::optional<MonitorInfo> {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* m = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
        if (m == nullptr) return std::nullopt;
        return monitor_info(m);
      },
      std::optional<MonitorInfo>{});
}

std::optional<MonitorInfo> Shell::current_monitor(const std::string& label) {
  return on_main_wait(
      [this, label]() -> std::optional<MonitorInfo> {
        GdkWindow* gdk = gdk_window_of(window(label));
        if (gdk == nullptr) return std::nullopt;
        GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        if (m == nullptr) return std::nullopt;
        return monitor_info(m);
      },
      std::optional<MonitorInfo>{});
}

std::optional<Point> Shell::outer_position(const std::string& label) {
  return on_main_wait(
      [this, label]() -> std::optional<Point> {
        GdkWindow* gdk = gdk_window_of(window(label));
        if (gdk == nullptr) return std::nullopt;
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        const int scale = gdk_window_get_scale_factor(gdk);
        return Point{frame.x * scale, frame.y * scale};
      },
      std::optional<Point>{});
}

void Shell::on_close_requested(const std::string& label, std::function<void()> handler) {
  on_main([this, label, handler = std::move(handler)] { close_handlers_[label] = handler; });
}

void Shell::on_moved(const std::string& label, std::function<void()> handler) {
  on_main([this, label, handler = std::move(handler)] { move_handlers_[label] = handler; });
}

void Shell::exit(int code) {
  on_main([this, code] {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(gtk_app_.get()));
  });
}

void Shell::restart() {
  on_main([this] {
    restart_ = true;
    g_application_quit(G_APPLICATION(gtk_app_.get()));
  });
}

Reply Shell::choose_paths(const std::string& label, const DialogOptions& options) {
  if (g_main_context_is_owner(g_main_context_default())) return Err{"the chooser cannot wait on the main thread"};
  auto job = std::make_unique<DialogJob>();
  job->shell = this;
  job->multiple = options.multiple;
  auto future = job->result.get_future();
  on_main([this, label, options, job = std::move(job)]() mutable {
    const char* title = options.title ? options.title->c_str()
                                      : (options.directory ? "Choose a folder" : "Choose a file");
    job->dialog = adopt(gtk_file_chooser_native_new(
        title, window(label), options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Open", "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.default_path) {
      if (g_file_test(options.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
      }
    }
    for (const auto& [name, extensions] : options.filters) {
      // Floating: the chooser takes it over.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* dialog = GTK_NATIVE_DIALOG(job->dialog.get());
    open_dialogs_.insert(job.get());
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job.release());
    gtk_native_dialog_show(dialog);
  });
  return future.get();
}

}  // namespace host
