// The program's windows with the test commands added and a control channel:
// each stdin line {"id", "window", "js"} runs `js` as the body of an async
// function in that window's page and prints {"id", "ok"} or {"id", "err"};
// {"id", "open": "mini"} opens the mini window; {"id", "close": label} asks the
// window to close as its close button does. Prints {"loaded": label} when a
// page has loaded. Ends when stdin closes.
//
// With QC_TEST_ANALYTICS set to a loopback origin, that origin stands in for
// the analytics service: the policy admits it and the page's requests to the
// configured analytics origin go there instead.
//
// With QC_TEST_MAIN_PAGE set, the main window loads that page address (below
// the app origin) instead of the application's own, so a test of the native
// side can run without the page's own reactions to the host's events.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "app/startup.hpp"
#include "helpers/test_commands.hpp"
#include "host/config.hpp"
#include "host/deployment.hpp"
#include "host/shell.hpp"

namespace {

using host::json;

void print(const json& j) { std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush; }

struct Control {
  host::Shell* shell;
  GDataInputStream* in;
};

void run_js(host::Shell& shell, const json& id, const std::string& label, const std::string& body) {
  WebKitWebView* view = shell.view(label);
  if (view == nullptr) {
    print({{"id", id}, {"err", "no window " + label}});
    return;
  }
  auto* held_id = new json(id);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<json> id(static_cast<json*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        if (value == nullptr) {
          print({{"id", *id}, {"err", error != nullptr ? error->message : "failed"}});
          g_clear_error(&error);
          return;
        }
        json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          gchar* text = jsc_value_to_json(value, 0);
          if (text != nullptr) out = json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        print({{"id", *id}, {"ok", out}});
      },
      held_id);
}

void read_next(Control* c);

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Control*>(data);
  gsize len = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &len, nullptr);
  if (line == nullptr) {
    c->shell->exit(0);
    return;
  }
  json in = json::parse(line, nullptr, false);
  g_free(line);
  if (in.is_object()) {
    const json id = in.value("id", json());
    if (in.contains("open")) {
      host::WindowConfig w;
      w.label = in["open"].get<std::string>();
      w.path = "index.html?view=mini";
      w.title = "Quillory";
      w.width = 300;
      w.height = 96;
      c->shell->open_window(w);
      print({{"id", id}, {"ok", true}});
    } else if (in.contains("close")) {
      GtkWindow* w = c->shell->window(in["close"].get<std::string>());
      if (w != nullptr) gtk_window_close(w);
      print({{"id", id}, {"ok", w != nullptr}});
    } else if (in.contains("js")) {
      run_js(*c->shell, id, in.value("window", std::string("main")), in["js"].get<std::string>());
    }
  }
  read_next(c);
}

void read_next(Control* c) { g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c); }

// Sends the page's analytics to `standin` in place of the configured service.
void route_analytics_to(app::startup::Options& options, const std::string& standin) {
  options.build_config = [standin, base = options.build_config] {
    host::Config c = base ? base() : host::build_config();
    using namespace host::deployment;
    c.csp_production = host::production_policy(kWebAppOrigin, kApiOrigin, kReleaseOrigin,
                                               std::string(kAnalyticsOrigin) + " " + standin);
    return c;
  };
  const json from = std::string(host::deployment::kAnalyticsOrigin) + "/";
  const json to = standin + "/";
  options.shell.extra_user_script = "(() => { const from = " + from.dump() + ", to = " + to.dump() +
                                    ", send = window.fetch.bind(window);"
                                    " window.fetch = (input, init) => send(typeof input === 'string' &&"
                                    " input.startsWith(from) ? to + input.slice(from.length) : input, init); })();";
}

// Loads `path` in the main window in place of the application's page.
void load_main_page(app::startup::Options& options, const std::string& path) {
  options.build_config = [path, base = options.build_config] {
    host::Config c = base ? base() : host::build_config();
    c.main_window.path = path;
    return c;
  };
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own start-up, with the test commands and the control channel added.
  static Control control{nullptr, g_data_input_stream_new(g_unix_input_stream_new(0, FALSE))};
  app::startup::Options options;
  options.acl = test_commands::acl();
  options.shell.console_to_stdout = true;
  options.shell.on_page_loaded = [](const std::string& label) { print({{"loaded", label}}); };
  options.extra_commands = [](host::Dispatcher& d) { test_commands::register_all(d); };
  options.after_setup = [](host::Shell& s) {
    control.shell = &s;
    read_next(&control);
  };
  if (const char* page = std::getenv("QC_TEST_MAIN_PAGE"); page != nullptr && page[0] != '\0') {
    load_main_page(options, page);
  }
  if (const char* standin = std::getenv("QC_TEST_ANALYTICS"); standin != nullptr && standin[0] != '\0') {
    route_analytics_to(options, standin);
  }
  app::startup::run(argc, argv, std::move(options));
}
