#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/acl.hpp"
#include "host/config.hpp"
#include "host/dispatch.hpp"

namespace host {

// Which events each window's page listens to ("plugin:event|listen"). A
// page cannot make the program keep without end what it asks to listen to:
// each window holds at most kPerEvent listeners of one event and kPerWindow
// in all. Any thread.
class EventHub {
 public:
  static constexpr std::size_t kPerEvent = 64;
  static constexpr std::size_t kPerWindow = 1024;

  // The new listener's id. Errors: "too many listeners for this event",
  // "too many listeners in this window".
  Result<std::uint32_t> listen(const std::string& window, const std::string& event);
  void unlisten(const std::string& window, std::uint32_t id);
  bool listening(const std::string& window, const std::string& event) const;
  // A window's page went away (closed or reloaded).
  void forget(const std::string& window);

 private:
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::string, std::map<std::uint32_t, std::string>> by_window_;
};

struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

// Services that only a program with windows has. Called from worker threads.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // Blocks until the writer has chosen (a path, a list of paths) or cancelled (null).
  virtual Reply choose_paths(const std::string& window, const DialogOptions& options) = 0;
};

// One call from a page: permission check, then the framework's own plugin
// commands or the application's command table.
class Router {
 public:
  Router(Config config, Acl acl, AppHandle& app, Desktop* desktop);

  // The application's commands; filled before the first call arrives.
  Dispatcher& commands() { return commands_; }
  // Plugin commands ("plugin:...") answered from above the host.
  Dispatcher& plugins() { return plugins_; }
  EventHub& events() { return events_; }
  const Config& config() const { return config_; }
  const Acl& acl() const { return acl_; }

  // URLs of the registered schemes this instance was started with.
  void set_current_deep_links(std::vector<std::string> urls);
  // A later launch's arguments: delivers its URLs of the registered schemes
  // as "deep-link://new-url"; false when there were none.
  bool deliver_deep_links(const std::vector<std::string>& argv);

  // `local`: the calling page is the embedded one.
  void handle(Request request, bool local);

 private:
  void register_plugins();

  Config config_;
  Acl acl_;
  AppHandle& app_;
  Desktop* desktop_;
  Dispatcher plugins_;
  Dispatcher commands_;
  EventHub events_;
  std::mutex deep_mu_;
  std::optional<std::vector<std::string>> current_links_;
};

// The arguments that are URLs of one of `schemes` ("quillory:...").
std::vector<std::string> deep_link_urls(const std::vector<std::string>& argv, const std::vector<std::string>& schemes);

// Event names: letters, digits, '-', '/', ':' and '_', 1 to kMaxEventName of them.
inline constexpr std::size_t kMaxEventName = 128;
bool valid_event_name(std::string_view name);

}  // namespace host
