#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/acl.hpp"
#include "host/config.hpp"
#include "host/event_gate.hpp"
#include "host/gobject_ptr.hpp"
#include "host/router.hpp"
#include "host/windows.hpp"

// The windows of the program: one GtkApplication (single instance), one
// shared web context serving the embedded page, a webview per window with
// the bridge, and the events to each page.
namespace host {

struct ShellOptions {
  bool console_to_stdout = false;  // page console and policy errors on stdout
  std::string extra_user_script;   // injected after the bridge (tests)
  std::function<void(const std::string& window)> on_page_loaded;
};

// How the main view of the program draws its page: on the processor, without the
// GPU compositor. The page is a few panels of text; drawn so, its first frame
// reaches the screen sooner (no GL context or shaders to set up first) and the
// web process holds less memory. The benchmarks' trivial page uses it too, so
// both stand on the same engine settings.
void apply_render_settings(WebKitSettings* settings);

class Shell : public EventSink, public Desktop, public Windows {
 public:
  Shell(Config config, Acl acl, ShellOptions options = {});
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Router& router() { return router_; }
  AppHandle& app() { return app_; }
  const Config& config() const { return router_.config(); }

  // Runs once on the main thread after the main window exists, in the first
  // instance only (the place for the program's own start-up steps).
  void on_setup(std::function<void(Shell&)> setup) { setup_ = std::move(setup); }
  // Runs once on the main thread when the loop of the first instance has
  // ended (the final exit event), before a restart replaces the process.
  void on_exit(std::function<void()> exit) { exit_ = std::move(exit); }

  // Runs the event loop; returns the process exit status. A second launch
  // hands its arguments to the running instance and returns 0.
  int run(int argc, char** argv);

  // Registers the configured URL schemes with the desktop, off the main loop;
  // a failure is only logged.
  void register_url_schemes();

  // Main thread only. Creates the window, or presents it when it exists.
  void open_window(const WindowConfig& window);
  void open_window(const WindowConfig& window, const WindowExtras& extras);
  void close_window(const std::string& label);
  GtkWindow* window(const std::string& label) const;
  WebKitWebView* view(const std::string& label) const;
  // Shows, un-minimises and focuses the window.
  void present(const std::string& label);

  // EventSink (any thread).
  void deliver(const std::string& window, const std::string& event, const json& payload) override;
  // Desktop (any thread).
  void exit(int code) override;
  void restart() override;
  Reply choose_paths(const std::string& window, const DialogOptions& options) override;

  // Windows (any thread).
  bool exists(const std::string& label) override;
  void create(const WindowConfig& window, const WindowExtras& extras) override;
  void destroy(const std::string& label) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void minimize(const std::string& label) override;
  void reveal_minimized(const std::string& label) override;
  void focus(const std::string& label) override;
  std::optional<bool> is_focused(const std::string& label) override;
  bool listening(const std::string& label, const std::string& event) override;
  DisplayBackend display_backend() override;
  std::vector<MonitorInfo> monitors() override;
  std::optional<MonitorInfo> primary_monitor() override;
  std::optional<MonitorInfo> current_monitor(const std::string& label) override;
  std::optional<Point> outer_position(const std::string& label) override;
  void on_close_requested(const std::string& label, std::function<void()> handler) override;
  void on_moved(const std::string& label, std::function<void()> handler) override;

 private:
  struct Window {
    Shell* shell = nullptr;
    std::string label;
    GtkWindow* gtk = nullptr;
    WebKitWebView* view = nullptr;
    std::string frame_key;               // known only to the bridge in the top frame
    EventGate events;                    // held until the page is ready
    std::optional<Point> last_position;  // logical, from configure events
  };

  // A file chooser waiting for the writer (defined in shell.cpp).
  struct DialogJob;

  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer);
  static void on_startup(GApplication*, gpointer);
  // SIGTERM, SIGHUP or SIGINT (the desktop's logout, a closed terminal,
  // Ctrl-C): the same quit as the tray's, from the main loop.
  static gboolean on_quit_signal(gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_window_destroy(GtkWidget*, gpointer);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer);
  static void serve_asset(WebKitURISchemeRequest*, gpointer);
  static void on_dialog_response(GtkNativeDialog*, gint, gpointer);

  // Set-up steps of the application and of each window, in the order they run.
  void make_web_context();
  void register_app_scheme();
  GObjectPtr<WebKitUserContentManager> make_content_manager(Window& w);
  WebKitWebView* make_web_view(const WindowConfig& wc, WebKitUserContentManager* ucm);
  void connect_window(GtkWidget* gw, WebKitWebView* view, Window& w);

  void first_launch(const std::vector<std::string>& argv);
  void later_launch(const std::vector<std::string>& argv);
  bool from_own_page(WebKitWebView* view) const;
  // The page itself (any of its routes) at the app origin, or the development server.
  bool is_page_address(std::string_view uri) const;
  void deliver_on_main(const std::string& target, const std::string& event, const std::string& script);
  void run_script(Window& w, const std::string& script);
  void flush(Window& w);
  std::string page_address(const std::string& path) const;

  ShellOptions options_;
  AppHandle app_;
  Router router_;
  GObjectPtr<GtkApplication> gtk_app_;
  GObjectPtr<WebKitWebContext> context_;  // released before gtk_app_
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::function<void(Shell&)> setup_;
  std::function<void()> exit_;
  std::map<std::string, std::function<void()>> close_handlers_;  // main thread only
  std::map<std::string, std::function<void()>> move_handlers_;   // main thread only
  std::set<DialogJob*> open_dialogs_;                            // main thread only; jobs not yet answered
  bool started_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
  std::vector<std::string> argv_;
};

}  // namespace host
