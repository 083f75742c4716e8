/*
 * Runs the mini window: opens and closes it by a stored setting, places it where it was left, and
 * passes the latest published status to it. The setting and the position live in the settings
 * store, the status in AppState under its own mutex. A move starts a timer; once the moves stop,
 * the position is read on the main loop and written by a background task. Publishing stores the
 * status before emitting it, so a window opened later can still ask for it.
 */
#include "app/mini_window/floating.hpp"

#include <glib.h>

#include <memory>

#include "app/app_state.hpp"
#include "app/app_store.hpp"
#include "host/config.hpp"
#include "store/db_settings.hpp"

namespace app::floating {

namespace {

// The window's position save, main thread only: the one pending timer, and a
// count of moves so that a timer which no longer holds the latest move writes
// nothing.
struct SaveTimer {
  guint source = 0;
  std::uint64_t generation = 0;
};

SaveTimer& save_timer() {
  static SaveTimer timer;
  return timer;
}

// Travels with one timer. The app pointer is borrowed, so the AppHandle must outlive a pending
// timer.
struct PendingSave {
  host::AppHandle* app;
  std::uint64_t generation;
};

// Cuts after n characters, not bytes, so valid UTF-8 is not split inside a sequence: each byte
// that is not a continuation byte starts a character. With n = 1, "aé" counts the a, meets the
// first byte of é with the count already at 1, and returns "a".
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// A null pointer (field absent) and a JSON null both leave the optional empty. kinds comes by
// reference because it is required in both shapes that read_mini_status accepts.
Result<MiniStatus> from_parts(const host::json* state, const host::json* open_count, const host::json& kinds) {
  MiniStatus out;
  if (state != nullptr && !state->is_null()) {
    auto s = host::args::to_string(*state);
    if (!s.ok()) return Err{s.error()};
    out.state = std::move(s).value();
  }
  if (open_count != nullptr && !open_count->is_null()) {
    auto n = host::args::to_u32(*open_count);
    if (!n.ok()) return Err{n.error()};
    out.open_count = *n;
  }
  auto k = host::args::to_strings(kinds);
  if (!k.ok()) return Err{k.error()};
  out.kinds = std::move(k).value();
  return out;
}

}  // namespace

// Accepts two shapes: an array of exactly state, openCount and kinds, or an object with those
// names. Only the object can carry a scope, so a four-element array is refused with "invalid
// length 4".
Result<MiniStatus> read_mini_status(const host::json& v) {
  if (v.is_array()) {
    if (v.size() != 3)
      return Err{"invalid length " + std::to_string(v.size()) + ", expected struct MiniStatus with 3 elements"};
    return from_parts(&v[0], &v[1], v[2]);
  }
  if (!v.is_object()) return Err{host::args::invalid_type(v, "struct MiniStatus")};
  const auto kinds = v.find("kinds");
  // Checked before the types of the other fields: {"state": 5} reports the missing kinds, not the
  // wrong state.
  if (kinds == v.end()) return Err{"missing field `kinds`"};
  const auto state = v.find("state");
  const auto open_count = v.find("openCount");
  auto out = from_parts(state == v.end() ? nullptr : &*state, open_count == v.end() ? nullptr : &*open_count, *kinds);
  const auto scope = v.find("scope");
  if (!out.ok() || scope == v.end() || scope->is_null()) return out;
  auto s = host::args::to_string(*scope);
  if (!s.ok()) return Err{s.error()};
  out->scope = std::move(s).value();
  return out;
}

// Writes state and openCount as null when unset but leaves scope out altogether. read_mini_status
// takes both forms as empty, so an unset field stays unset when read back.
host::json to_json(const MiniStatus& status) {
  host::json j = host::json::object();
  j["state"] = status.state ? host::json(*status.state) : host::json();
  j["openCount"] = status.open_count ? host::json(*status.open_count) : host::json();
  j["kinds"] = status.kinds;
  if (status.scope) j["scope"] = *status.scope;
  return j;
}

MiniStatus limited(MiniStatus status) {
  if (status.state) status.state = first_chars(*status.state, kMaxChars);
  if (status.scope) status.scope = first_chars(*status.scope, kMaxChars);
  if (status.kinds.size() > kMaxKinds) status.kinds.resize(kMaxKinds);
  for (auto& k : status.kinds) k = first_chars(k, kMaxChars);
  return status;
}

floating_geometry::Area area_of(const host::MonitorInfo& m) {
  floating_geometry::Area a;
  a.name = floating_geometry::monitor_name(m.name, m.x, m.y);
  a.scale_factor = m.scale_factor;
  a.x = m.work_x;
  a.y = m.work_y;
  // A negative size becomes 0 first; cast directly, -1 would turn into 4294967295.
  a.width = static_cast<std::uint32_t>(std::max(m.work_width, 0));
  a.height = static_cast<std::uint32_t>(std::max(m.work_height, 0));
  return a;
}

Reach reach_of(host::DisplayBackend backend) {
  switch (backend) {
    case host::DisplayBackend::x11: return {true, "Bring back the mini window"};
    case host::DisplayBackend::wayland:
    case host::DisplayBackend::other: return {false, "Reopen the mini window"};
  }
  return {false, "Reopen the mini window"};
}

Reach reach_of(host::AppHandle& app) {
  host::Windows* w = app.windows();
  return reach_of(w != nullptr ? w->display_backend() : host::DisplayBackend::x11);
}

host::WindowConfig window_config() {
  host::WindowConfig w;
  w.label = std::string(kMiniWindow);
  w.path = "index.html?view=mini";
  w.title = "Quillory";
  w.width = static_cast<int>(kWidth);
  w.height = static_cast<int>(kHeight);
  w.resizable = false;
  w.decorations = true;
  w.visible = true;
  w.focused = false;
  return w;
}

host::WindowExtras window_extras(std::optional<host::Point> position) {
  host::WindowExtras e;
  e.minimizable = false;
  e.maximizable = false;
  e.closable = false;
  e.always_on_top = true;
  e.all_workspaces = true;
  e.skip_taskbar = true;
  e.accept_focus = false;
  e.position = position;
  return e;
}

// A missing store or a failed read gives nullopt, so callers treat it like a setting without a
// value: the window counts as switched off, and no saved position is used.
std::optional<std::string> read_setting(host::AppHandle& app, std::string_view key) {
  std::optional<std::string> out;
  app_store::with_db(app, [&](db::Db& db) {
    if (auto value = db.settings().get_setting(key); value.ok()) out = value.value();
  });
  return out;
}

// Only a failed write is an error. With no store the callback does not run, failed stays empty and
// the call succeeds, so set_enabled can still open or close the window.
Result<void> write_setting(host::AppHandle& app, std::string_view key, std::string_view value) {
  std::optional<db::Error> failed;
  app_store::with_db(app, [&](db::Db& db) {
    if (auto stored = db.settings().set_setting(key, value); !stored) failed = stored.error();
  });
  if (failed) return Err{failed->display()};
  return {};
}

namespace {

// The window's logical top-left corner: where it was left, or the default corner.
std::optional<host::Point> placement(host::AppHandle& app, host::Windows& windows) {
  std::optional<floating_geometry::SavedPosition> saved;
  if (auto text = read_setting(app, kPositionKey)) saved = floating_geometry::read_saved_position(*text);
  std::vector<floating_geometry::Area> areas;
  for (const auto& m : windows.monitors()) areas.push_back(area_of(m));
  std::optional<std::string> primary;
  if (auto p = windows.primary_monitor()) primary = area_of(*p).name;
  const auto placed = floating_geometry::place(saved, areas, primary, kWidth, kHeight, host::kMainWindowSize.width);
  if (!placed) return std::nullopt;
  // The builder takes logical pixels.
  const double s = floating_geometry::scale_of(areas, placed->name);
  // Dividing by the chosen monitor's scale gives logical pixels, rounded to the nearest: at scale
  // 2 an x of 301 becomes 150.5 and then 151.
  return host::Point{static_cast<int>(std::lround(placed->x / s)), static_cast<int>(std::lround(placed->y / s))};
}

}  // namespace

void open(host::AppHandle& app) {
  host::Windows* w = app.windows();
  if (w == nullptr || w->exists(std::string(kMiniWindow))) return;
  const std::optional<host::Point> position = reach_of(w->display_backend()).places_itself ? placement(app, *w)
                                                                                           : std::nullopt;
  w->create(window_config(), window_extras(position));
  w->on_moved(std::string(kMiniWindow), [&app] { schedule_save(app); });
}

void close(host::AppHandle& app) {
  if (host::Windows* w = app.windows()) w->destroy(std::string(kMiniWindow));
}

Result<void> set_enabled(host::AppHandle& app, bool enabled) {
  // Stored first: if the write fails, the window stays as it was and no event goes out, so the
  // page and the stored setting still agree.
  if (auto stored = write_setting(app, kEnabledKey, enabled ? "1" : "0"); !stored.ok()) return stored;
  if (enabled) {
    open(app);
  } else {
    close(app);
  }
  app.emit("mini:setting-changed", enabled);
  return {};
}

// Uses write_setting, close and open directly, since set_enabled would return at a failed write
// without opening the window.
void bring_back(host::AppHandle& app) {
  // The writer asked for the window where it can be seen: it comes back even
  // when the store cannot remember that. Where the desktop places it, the
  // position stored on another display is kept for that display.
  if (reach_of(app).places_itself) (void)write_setting(app, kPositionKey, "");
  // Destroyed before the new one is built, so the result is always a fresh
  // window in the default corner.
  close(app);
  (void)write_setting(app, kEnabledKey, "1");
  open(app);
  app.emit("mini:setting-changed", true);
}

void reopen_if_enabled(host::AppHandle& app) {
  if (read_setting(app, kEnabledKey) == std::optional<std::string>("1")) open(app);
}

std::optional<floating_geometry::SavedPosition> current_position(host::Windows& windows) {
  const auto monitor = windows.current_monitor(std::string(kMiniWindow));
  const auto outer = windows.outer_position(std::string(kMiniWindow));
  if (!monitor || !outer) return std::nullopt;
  const auto area = area_of(*monitor);
  // Measured from the corner of the work area and divided by the scale: with the corner at 100 and
  // scale 2, an outer x of 500 is stored as 200.
  return floating_geometry::SavedPosition{area.name, (outer->x - area.x) / area.scale_factor,
                                          (outer->y - area.y) / area.scale_factor};
}

void schedule_save(host::AppHandle& app) {
  SaveTimer& timer = save_timer();
  const std::uint64_t generation = ++timer.generation;
  // One timer for the whole burst: each move restarts it.
  if (timer.source != 0) g_source_remove(timer.source);
  // Removing a timer also runs the last argument below, so a replaced timer frees its PendingSave.
  // Ten moves in quick succession leave one timer and one write.
  timer.source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kSaveDelayMs,
      [](gpointer data) -> gboolean {
        const auto* pending = static_cast<PendingSave*>(data);
        SaveTimer& timer = save_timer();
        // Cleared before any return, because each return here removes the source; a later move
        // would otherwise try to remove an id that is gone.
        timer.source = 0;
        if (timer.generation != pending->generation) return G_SOURCE_REMOVE;
        host::AppHandle& app = *pending->app;
        host::Windows* w = app.windows();
        if (w == nullptr) return G_SOURCE_REMOVE;
        // The window is asked here, on the main loop; only the finished text goes to the
        // background task, which also borrows app.
        if (auto pos = current_position(*w)) {
          // The store may be busy with a long transaction; the loop must not wait for it.
          app.runtime().spawn([&app, text = floating_geometry::write_saved_position(*pos)] {
            (void)write_setting(app, kPositionKey, text);
          });
        }
        return G_SOURCE_REMOVE;
      },
      std::make_unique<PendingSave>(PendingSave{&app, generation}).release(),
      // The source owns the pending save from here and drops it with itself.
      [](gpointer data) { const std::unique_ptr<PendingSave> owned(static_cast<PendingSave*>(data)); });
}

void mini_open_main(host::AppHandle& app) {
  host::Windows* w = app.windows();
  if (w == nullptr) return;
  const std::string main(kMainWindow);
  // Shown and unminimized before it is focused, since a hidden or minimized window cannot take the
  // focus.
  w->show(main);
  w->unminimize(main);
  w->focus(main);
}

std::optional<MiniStatus> mini_get_status(host::AppHandle& app) {
  auto st = app.state<AppState>();
  if (!st) return std::nullopt;
  auto locked = st->last_mini_status.lock();
  if (!locked.ok()) return std::nullopt;
  // Copied while the lock is held. Also empty when nothing has been published yet.
  return *locked.value();
}

void publish_mini_status(host::AppHandle& app, MiniStatus status) {
  status = limited(std::move(status));
  if (auto st = app.state<AppState>()) {
    if (auto locked = st->last_mini_status.lock(); locked.ok()) *locked.value() = status;
  }
  // Sent after the block above has released the mutex, and sent even when the state is missing or
  // the mutex is poisoned.
  app.emit_to(std::string(kMiniWindow), "mini:status", to_json(status));
}

host::Reply set_floating_window_command(const host::Call& call, bool enabled) {
  return host::null_or(set_enabled(call.app, enabled));
}

host::Reply get_floating_window_command(const host::Call& call) {
  return host::json(read_setting(call.app, kEnabledKey) == std::optional<std::string>("1"));
}

host::Reply publish_mini_status_command(const host::Call& call, MiniStatus status) {
  publish_mini_status(call.app, std::move(status));
  return host::json();
}

host::Reply mini_get_status_command(const host::Call& call) {
  auto s = mini_get_status(call.app);
  return s ? to_json(*s) : host::json();
}

host::Reply mini_open_main_command(const host::Call& call) {
  mini_open_main(call.app);
  return host::json();
}

}  // namespace app::floating
