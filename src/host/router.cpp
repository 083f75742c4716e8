/*
 * Answers the calls a page makes: the name's prefix picks the plugin or the application table, the
 * access list is asked, and only then is the command dispatched. The constructor fills the plugin
 * table with handlers, many of which capture the router to reach its config, listeners, deep links
 * and desktop. Listeners and deep links have a mutex each, so neither waits for the other. Deep
 * links reach a page in two ways: stored for one that asks, and emitted for one that already
 * listens.
 */
#include "host/router.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "host/desktop_entry.hpp"
#include "support/text.hpp"

namespace host {

// Both limits are checked before an id is taken, so a refused call uses up no number. With 64
// listeners of one event the next is refused, though other events still fit. Ids come from one
// counter shared by all windows.
Result<std::uint32_t> EventHub::listen(const std::string& window, const std::string& event) {
  std::lock_guard lock(mu_);
  auto& mine = by_window_[window];
  if (mine.size() >= kPerWindow) return Err{"too many listeners in this window"};
  const auto same = std::count_if(mine.begin(), mine.end(), [&](const auto& entry) { return entry.second == event; });
  if (static_cast<std::size_t>(same) >= kPerEvent) return Err{"too many listeners for this event"};
  const auto id = next_++;
  mine[id] = event;
  return id;
}

// Looks the window up with find, so an unknown one gains no empty entry. An id that belongs to
// another window is absent from this map and removes nothing.
void EventHub::unlisten(const std::string& window, std::uint32_t id) {
  std::lock_guard lock(mu_);
  const auto it = by_window_.find(window);
  if (it != by_window_.end()) it->second.erase(id);
}

bool EventHub::listening(const std::string& window, const std::string& event) const {
  std::lock_guard lock(mu_);
  const auto it = by_window_.find(window);
  if (it == by_window_.end()) return false;
  for (const auto& [_, name] : it->second) {
    if (name == event) return true;
  }
  return false;
}

// The counter is not reset here, so a late unlisten from the old page does not hit a listener of
// the new one, short of the counter wrapping.
void EventHub::forget(const std::string& window) {
  std::lock_guard lock(mu_);
  by_window_.erase(window);
}

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only the part before the first colon is lowered and compared, so the configured schemes must be
// lower case. "QUILLORY:a:b" matches "quillory" and is returned as it was written.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& argv, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : argv) {
    const auto colon = a.find(':');
    if (colon == std::string::npos) continue;
    const auto scheme = support::text::ascii_lower(a.substr(0, colon));
    for (const auto& s : schemes) {
      // The URLs are later sent to the page as JSON, which must be UTF-8, so an argument with
      // other bytes is left out.
      if (scheme == s && support::text::is_valid_utf8(a)) out.push_back(a);
    }
  }
  return out;
}

// The app and the desktop are borrowed and must outlive the router; the desktop may be null.
// Handlers keep this pointer, so the router must stay at its address.
Router::Router(Config config, Acl acl, AppHandle& app, Desktop* desktop)
    : config_(std::move(config)), acl_(std::move(acl)), app_(app), desktop_(desktop) {
  register_plugins();
}

void Router::set_current_deep_links(std::vector<std::string> urls) {
  std::lock_guard lock(deep_mu_);
  // An empty list is stored as no value, so the page is told null and not an empty array.
  if (urls.empty()) {
    current_links_.reset();
  } else {
    current_links_ = std::move(urls);
  }
}

bool Router::deliver_deep_links(const std::vector<std::string>& argv) {
  auto urls = deep_link_urls(argv, config_.deep_link_schemes);
  if (urls.empty()) return false;
  // Stored before the event goes out, so a page that reacts by asking for the current links gets
  // these. A launch without URLs returns earlier and leaves the previous links in place.
  set_current_deep_links(urls);
  app_.emit("deep-link://new-url", urls);
  return true;
}

void Router::handle(Request request, bool local) {
  const bool plugin = request.name.starts_with("plugin:");
  const auto& table = plugin ? plugins_ : commands_;
  // The check is also told whether the table knows the name. "plugin:app|name" is looked up among
  // the plugins, a name without the prefix among the application's commands.
  if (auto refusal = acl_.check(request.name, request.window, local, table.handles(request.name))) {
    request.respond(Err{*refusal});
    return;
  }
  if (!table.dispatch(app_, request)) request.respond(Err{not_found(request.name)});
}

namespace {

// Null gives the defaults, a missing or null field keeps its own, and the first field of a wrong
// type ends the reading with its error.
Result<DialogOptions> read_dialog_options(const json& v) {
  DialogOptions o;
  if (v.is_null()) return o;
  if (!v.is_object()) return Err{args::invalid_type(v, "struct OpenDialogOptions")};
  // Both helpers return an error text, or nothing to go on, and write to the target only after a
  // successful conversion. The value is const, so indexing cannot add a missing key and contains
  // must come first.
  auto flag = [&](const char* key, bool& out) -> std::optional<std::string> {
    if (!v.contains(key) || v[key].is_null()) return std::nullopt;
    auto b = args::to_bool(v[key]);
    if (!b.ok()) return b.error();
    out = *b;
    return std::nullopt;
  };
  auto text_field = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    if (!v.contains(key) || v[key].is_null()) return std::nullopt;
    auto s = args::to_string(v[key]);
    if (!s.ok()) return s.error();
    out = *s;
    return std::nullopt;
  };
  if (auto e = flag("directory", o.directory)) return Err{*e};
  if (auto e = flag("multiple", o.multiple)) return Err{*e};
  if (auto e = text_field("title", o.title)) return Err{*e};
  if (auto e = text_field("defaultPath", o.default_path)) return Err{*e};
  if (v.contains("filters") && !v["filters"].is_null()) {
    const auto& fs = v["filters"];
    if (!fs.is_array()) return Err{args::invalid_type(fs, "a sequence")};
    for (const auto& f : fs) {
      if (!f.is_object()) return Err{args::invalid_type(f, "struct DialogFilter")};
      // A missing member is passed on as null, so the same converter judges it as any other value.
      auto name = args::to_string(f.value("name", json()));
      if (!name.ok()) return Err{name.error()};
      auto exts = args::to_strings(f.value("extensions", json()));
      if (!exts.ok()) return Err{exts.error()};
      o.filters.emplace_back(*name, *exts);
    }
  }
  return o;
}

constexpr const char* kNoWindow = "not available without a window";

}  // namespace

// Each entry joins a name, a mode, a handler and the argument readers. The readers stand in the
// order of the handler's parameters after the call, so change both together. Names such as string
// and optional here are readers from args, not the std types.
void Router::register_plugins() {
  using namespace args;
  auto& p = plugins_;

  p.add(command(
      "plugin:event|listen", Mode::Sync,
      [this](const Call& c, const std::string& event) -> Reply {
        if (!valid_event_name(event)) return Err{"invalid event name"};
        auto id = events_.listen(c.window, event);
        if (!id.ok()) return Err{id.error()};
        return json(*id);
      },
      string("event")));
  p.add(command(
      "plugin:event|unlisten", Mode::Sync,
      [this](const Call& c, const std::string&, std::uint32_t id) -> Reply {
        // The id alone picks the listener, within the calling window; the event name is read but
        // not consulted.
        events_.unlisten(c.window, id);
        return json();
      },
      string("event"), u32("eventId")));
  p.add(command(
      "plugin:event|emit", Mode::Sync,
      [](const Call& c, const std::string& event, const std::optional<json>& payload) -> Reply {
        if (!valid_event_name(event)) return Err{"invalid event name"};
        c.app.emit(event, payload.value_or(json()));
        return json();
      },
      string("event"), optional(value("payload"))));
  p.add(command(
      "plugin:event|emit_to", Mode::Sync,
      [](const Call& c, const std::string& target, const std::string& event,
         const std::optional<json>& payload) -> Reply {
        if (!valid_event_name(event)) return Err{"invalid event name"};
        c.app.emit_to(target, event, payload.value_or(json()));
        return json();
      },
      string("target"), string("event"), optional(value("payload"))));

  p.add(command("plugin:app|version", Mode::Sync, [this](const Call&) -> Reply { return json(config_.version); }));
  p.add(command("plugin:app|name", Mode::Sync, [this](const Call&) -> Reply { return json(config_.product_name); }));
  p.add(
      command("plugin:app|identifier", Mode::Sync, [this](const Call&) -> Reply { return json(config_.identifier); }));

  p.add(command(
      "plugin:shell|open", Mode::Async,
      [this](const Call&, const std::string& path, const std::optional<std::string>& with) -> Reply {
        if (with) return Err{"opening with a chosen program is not supported"};
        // Either rule is enough: the address is refused only when both the product domain check
        // and the web app origin check say no.
        if (!url_open_allowed(path, config_.product_domain) && !url_on_origin(path, config_.web_app_origin)) {
          return Err{"url not allowed to be opened: " + path};
        }
        // A browser that quits within this time did not open the page: the
        // sign-in then offers its link at once instead of after its wait.
        constexpr std::chrono::milliseconds kBrowserWatch{1500};
        if (auto opened = desktop_entry::open_with_default_handler(path, kBrowserWatch); !opened) {
          return Err{opened.error()};
        }
        return json();
      },
      string("path"), optional(string("with"))));

  p.add(command("plugin:deep-link|get_current", Mode::Sync, [this](const Call&) -> Reply {
    // Held while the list is copied into the reply, since a later launch may replace it meanwhile.
    // Reading does not clear it, so a reloaded page gets the same links.
    std::lock_guard lock(deep_mu_);
    if (!current_links_) return json();
    return json(*current_links_);
  }));

  // Async because the handler blocks until the chooser is answered. The chooser runs on the main
  // thread, and the shell refuses a wait made from there.
  p.add(command(
      "plugin:dialog|open", Mode::Async,
      [this](const Call& c, const std::optional<DialogOptions>& options) -> Reply {
        if (desktop_ == nullptr) return Err{kNoWindow};
        return desktop_->choose_paths(c.window, options.value_or(DialogOptions{}));
      },
      optional(record<DialogOptions>("options", read_dialog_options))));

  p.add(command("plugin:autostart|is_enabled", Mode::Sync,
                [](const Call&) -> Reply { return json(desktop_entry::autostart_enabled()); }));
  p.add(command("plugin:autostart|enable", Mode::Sync, [](const Call&) -> Reply {
    auto r = desktop_entry::enable_autostart();
    if (!r.ok()) return Err{r.error()};
    return json();
  }));
  p.add(command("plugin:autostart|disable", Mode::Sync, [](const Call&) -> Reply {
    auto r = desktop_entry::disable_autostart();
    if (!r.ok()) return Err{r.error()};
    return json();
  }));

  p.add(command(
      "plugin:process|exit", Mode::Sync,
      [this](const Call&, std::optional<std::int64_t> code) -> Reply {
        if (desktop_ == nullptr) return Err{kNoWindow};
        // This only asks the event loop to quit, so the handler still returns its null reply.
        // Without a code the program ends with 0.
        desktop_->exit(static_cast<int>(code.value_or(0)));
        return json();
      },
      optional(i64("code"))));
  p.add(command("plugin:process|restart", Mode::Sync, [this](const Call&) -> Reply {
    if (desktop_ == nullptr) return Err{kNoWindow};
    // As with exit, the loop is asked to end first; the shell starts the program anew after the
    // loop has returned.
    desktop_->restart();
    return json();
  }));
}

}  // namespace host
