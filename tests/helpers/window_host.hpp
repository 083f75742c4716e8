#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"

// The window test host (companion-test-window) driven by JSON lines, in a
// data directory and session bus of the test's own.
namespace test_support {

using nlohmann::json;

inline std::map<std::string, std::string> isolated_env(const test_support::TempDir& dir, const std::string& bus) {
  return {{"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"HOME", (dir / "home").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"},
          {"LSAN_OPTIONS", "suppressions=" + std::string(QC_SOURCE_DIR) + "/tests/helpers/lsan-third-party.supp"}};
}

inline std::map<std::string, std::string> with_display(std::map<std::string, std::string> env,
                                                       const std::string& display) {
  if (!display.empty()) env["DISPLAY"] = display;
  return env;
}

// The window test host, driven by JSON lines.
class Host {
 public:
  Host(const test_support::TempDir& dir, const test_support::SessionBus& bus, std::string display = "",
       const std::map<std::string, std::string>& extra_env = {})
      : env_(with_extra(with_display(isolated_env(dir, bus.address()), display), extra_env)),
        child_({std::string(QC_BINARY_DIR) + "/companion-test-window"}, env_) {}

  // The next JSON line matching `pred` (page console lines are skipped).
  json wait_for(const std::function<bool(const json&)>& pred) {
    for (;;) {
      auto line = child_.read_line(std::chrono::seconds(60));
      if (!line) return json();
      json j = json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.is_object() && pred(j)) return j;
    }
  }
  bool wait_loaded(const std::string& label) {
    return !wait_for([&](const json& j) { return j.value("loaded", "") == label; }).is_null();
  }
  // Runs `body` as an async function in the window's page; its reply line.
  json js(const std::string& body, const std::string& window = "main") {
    const int id = next_++;
    child_.write_line(json{{"id", id}, {"window", window}, {"js", body}}.dump());
    return wait_for([&](const json& j) { return j.contains("id") && j["id"] == id; });
  }
  // Runs `body` without waiting for its answer (the page may go away).
  void send(const std::string& body) {
    child_.write_line(json{{"id", next_++}, {"window", "main"}, {"js", body}}.dump());
  }
  json open(const std::string& label) { return control("open", label); }
  // Asks the window to close, as its close button does.
  json close(const std::string& label) { return control("close", label); }
  const std::map<std::string, std::string>& env() const { return env_; }
  pid_t pid() const { return child_.pid(); }
  // Exit status, or -1 when it has not ended within `limit`.
  int exit_status_within(std::chrono::milliseconds limit) { return child_.wait(limit); }
  int exit_status() { return child_.wait(std::chrono::seconds(60)); }
  // Ends the program the normal way (its control channel closes); its exit status.
  int quit() {
    child_.close_stdin();
    return exit_status();
  }
  // Ends the program and its web processes at once, as SIGKILL or a power cut would.
  void kill_now() {
    ::kill(-child_.pid(), SIGKILL);
    child_.wait(std::chrono::seconds(30));
  }

 private:
  static std::map<std::string, std::string> with_extra(std::map<std::string, std::string> env,
                                                       const std::map<std::string, std::string>& extra) {
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  json control(const std::string& op, const std::string& label) {
    const int id = next_++;
    child_.write_line(json{{"id", id}, {op, label}}.dump());
    return wait_for([&](const json& j) { return j.contains("id") && j["id"] == id; });
  }

  std::map<std::string, std::string> env_;
  ChildProcess child_;
  int next_ = 1;
};

// The page's answer to invoke(cmd, args): {"ok": value} or {"err": text}.
inline std::string invoke(const std::string& cmd, const json& args) {
  return "try { return { ok: await window.__QUILLORY_HOST__.invoke(" + json(cmd).dump() + ", " + args.dump() +
         ") }; } catch (e) { return { err: e }; }";
}

}  // namespace test_support
