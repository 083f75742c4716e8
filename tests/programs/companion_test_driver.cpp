// Speaks JSON lines to the real permission check and dispatcher, without a
// window. Input: {"id", "window", "cmd", "args"} per line. Output per line:
// {"id", "ok"} or {"id", "err"} for each reply, {"event", "window", "payload"}
// for each event. Ends once input has closed and every reply is written.
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "diagnostics/debug_log.hpp"
#include "diagnostics/panic_handler.hpp"
#include "helpers/test_commands.hpp"
#include "host/config.hpp"
#include "host/router.hpp"
#include "support/app_dirs.hpp"
#include "updates/commands.hpp"
#include "watching/watch_registry.hpp"

namespace {

using host::json;

class Output : public host::EventSink {
 public:
  void line(const json& j) { text(j.dump(-1, ' ', false, json::error_handler_t::replace)); }
  void text(const std::string& line) {
    std::lock_guard lock(mu_);
    std::cout << line << '\n' << std::flush;
  }
  void deliver(const std::string& window, const std::string& event, const json& payload) override {
    json j = json::object();
    j["event"] = event;
    j["window"] = window;
    j["payload"] = payload;
    line(j);
  }

 private:
  std::mutex mu_;
};

#if QC_SELF_UPDATE
// The release settings, pointed at a test's loopback release server when the
// environment names one.
updates::Settings update_settings() {
  auto s = updates::release_settings();
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  if (auto origin = env("QC_TEST_RELEASE_ORIGIN")) s.release_origin = *origin;
  if (auto key = env("QC_TEST_UPDATE_PUBKEY")) s.public_key = *key;
  if (auto ca = env("QC_TEST_RELEASE_CA")) s.trust.test_ca_file = *ca;
  if (auto target = env("QC_TEST_INSTALL_PATH")) s.install_path = *target;
  return s;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  diagnostics::panic_handler::setup_panic_handler();
  std::ios::sync_with_stdio(false);
  // Reading input must not flush the output: replies are written from other
  // threads under Output's lock, and an untied flush would race with them.
  std::cin.tie(nullptr);
  // The program's setup steps that need no window.
  const std::vector<std::string> args(argv, argv + argc);
  diagnostics::debug_log::init(support::app_dirs::app_data_dir(), args);
  auto state = std::make_shared<app::AppState>();
  app::startup::prepare_store(*state);

  Output out;
  host::AppHandle app(out);
  app::manage(app, state);
  host::Router router(host::build_config(), test_commands::acl(), app, nullptr);
#if QC_SELF_UPDATE
  updates::updater::manage(app, update_settings());
#endif
  app::command_table::register_all(router.commands());
  app::command_table::register_plugins(router.plugins());
  test_commands::register_all(router.commands());

  std::mutex mu;
  std::condition_variable cv;
  std::size_t outstanding = 0;

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = host::parse_bridge_message(text);
    if (!parsed.ok()) {
      out.line(json{{"id", nullptr}, {"err", parsed.error()}});
      continue;
    }
    json& in = parsed.value();
    if (!in.is_object() || !in.contains("cmd") || !in["cmd"].is_string()) {
      json j = json::object();
      j["id"] = in.is_object() && in.contains("id") ? in["id"] : json();
      j["err"] = "driver: each line must be an object with a string \"cmd\"";
      out.line(j);
      continue;
    }
    json id = in.contains("id") ? in["id"] : json();
    {
      std::lock_guard lock(mu);
      ++outstanding;
    }
    host::Request req;
    req.name = in["cmd"].get<std::string>();
    if (auto args = in.find("args"); args != in.end()) {
      req.payload.value = std::move(*args);
    } else {
      req.payload.value = json::object();
    }
    req.window = in.contains("window") && in["window"].is_string() ? in["window"].get<std::string>() : "main";
    req.respond = [&, id](host::Reply reply) {
      // A reply written as text goes out as it is, as the window's bridge
      // sends it: a tree of a large project's answer would dwarf the program.
      if (reply.ok() && std::holds_alternative<host::JsonText>(reply.value())) {
        out.text("{\"id\":" + json(id).dump() + "," + host::answer_text(reply).substr(1));
      } else {
        json j = json::object();
        j["id"] = id;
        if (reply.ok()) {
          j["ok"] = host::reply_value(std::move(reply.value()));
        } else {
          j["err"] = reply.error();
        }
        out.line(j);
      }
      std::lock_guard lock(mu);
      --outstanding;
      cv.notify_all();
    };
    router.handle(std::move(req), true);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outstanding == 0; });
  // Watchers send through `app`, which ends with this scope.
  watching::stop_all_watchers(state->watchers, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  return 0;
}
