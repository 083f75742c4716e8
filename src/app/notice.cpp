/*
 * Decides whether a count of new findings becomes a desktop notification, and keeps the switch,
 * the sent times and the hashes of findings already notified in the settings store. A request
 * passes the switch, then the focus and timing rules in decide, then the show function; a shown
 * notification adds its time to the stored list that later decisions read. The seen list is
 * separate: notify_new_findings never consults it, so filtering with notice_unseen and recording
 * with notice_mark_seen are the caller's steps. Results leave the store callbacks through captured
 * locals, whose initial values stand when there is no store.
 */
#include "app/notice.hpp"

#include <libnotify/notify.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/app_store.hpp"
#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "host/gobject_ptr.hpp"
#include "host/windows.hpp"
#include "store/db_settings.hpp"
#include "support/sha256.hpp"

namespace app::notice {

namespace {

// In a function, so nothing calls into logging before main.
const std::string& log_target() {
  static const std::string target = diagnostics::logging::target("notice");
  return target;
}

// Readers of g_started go through mark_started first, so call_once also orders its single write
// before their reads.
std::once_flag g_started_once;
std::chrono::steady_clock::time_point g_started;

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_now() const override {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
  }
  std::uint64_t seconds_since_start() const override {
    // If nothing has marked the start yet, this first reading does, so it returns 0 and the start
    // grace begins here.
    mark_started();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_started);
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
  }
};

// The subtraction is unsigned and would wrap if the clock had been set back. A time in the future
// gets age 0, so it counts as just sent until the clock passes it.
std::uint64_t age(std::uint64_t now, std::uint64_t at) { return now > at ? now - at : 0; }

// The stored JSON array under `key` when every element is accepted; else empty.
template <class T, class Accept>
std::vector<T> load_list(db::Db& db, std::string_view key, Accept accept) {
  auto stored = db.settings().get_setting(key);
  if (!stored.ok() || !stored.value()) return {};
  const auto j = nlohmann::json::parse(*stored.value(), nullptr, false);
  if (!j.is_array()) return {};
  std::vector<T> out;
  for (const auto& e : j) {
    // One element of the wrong type discards the whole list, including those already collected.
    if (!accept(e)) return {};
    out.push_back(e.get<T>());
  }
  return out;
}

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both callers use the same cut: of 6,000 keys, the last 1,000 are neither returned by
// notice_unseen nor stored by notice_mark_seen.
std::vector<std::string> first_keys(const std::vector<std::string>& keys) {
  return {keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), kKeysPerCall))};
}

}  // namespace

std::string_view name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Sent: return "sent";
    case Outcome::Seen: return "seen";
    case Outcome::Held: return "held";
    case Outcome::Dropped: return "dropped";
    case Outcome::Unavailable: return "unavailable";
  }
  return "held";
}

std::string_view name(Enable enable) {
  switch (enable) {
    case Enable::On: return "on";
    case Enable::Off: return "off";
    case Enable::Denied: return "denied";
    case Enable::Unavailable: return "unavailable";
  }
  return "off";
}

void mark_started() {
  std::call_once(g_started_once, [] { g_started = std::chrono::steady_clock::now(); });
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::optional<ShowError> show_desktop_notification(const std::string& title, const std::string& body) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { notify_init("Quillory Companion"); });
  const auto n = host::adopt(notify_notification_new(title.c_str(), body.c_str(), nullptr));
  g_autoptr(GError) error = nullptr;
  if (notify_notification_show(n.get(), &error) != FALSE) return std::nullopt;
  // The kind is the last part of the bus error's name ("ServiceUnknown").
  if (error == nullptr) return ShowError{"Other"};
  // This is null for an error that did not come from a remote bus peer; otherwise the caller owns
  // the string, which g_autofree releases.
  g_autofree gchar* remote = g_dbus_error_get_remote_error(error);
  if (remote == nullptr) return ShowError{"Other"};
  const std::string_view full(remote);
  // Without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  return ShowError{std::string(full.substr(full.rfind('.') + 1))};
}

std::string body_text(std::uint32_t count) {
  if (count == 1) return "Quillory found 1 thing to look at.";
  return "Quillory found " + std::to_string(count) + " things to look at.";
}

// The seen list stores these digits in place of the keys. Changing the length, the digit case or
// the hash would stop stored entries from matching, and findings already marked would count as
// unseen again.
std::string hash_key(std::string_view key) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto digest = support::hash::sha256(key);
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string seen_key(const db::Db& db) { return db.scoped_setting_key(kSeenWord); }

std::vector<std::string> load_strings(db::Db& db, std::string_view key) {
  return load_list<std::string>(db, key, [](const nlohmann::json& e) { return e.is_string(); });
}

std::vector<std::uint64_t> load_times(db::Db& db, std::string_view key) {
  // The parser types non-negative integers as unsigned, so a -5 or 1.5 in the array makes the
  // result empty.
  return load_list<std::uint64_t>(db, key, [](const nlohmann::json& e) { return e.is_number_unsigned(); });
}

// Off is the answer for a missing store, a failed read, an absent value and any text other than
// "1".
bool is_enabled(host::AppHandle& app) {
  bool on = false;
  app_store::with_db(app, [&](db::Db& db) {
    auto v = db.settings().get_setting(kEnabledKey);
    on = v.ok() && v.value() && *v.value() == "1";
  });
  return on;
}

// The order of the checks decides which outcome is reported. With sent ages of 300, 50,000, 60,000
// and 70,000 seconds, the cap of 4 gives Dropped although the first is also under the 600-second
// spacing; without the last one the answer is Held. The limits are exclusive: an age of exactly
// 600 no longer holds a notice back, and one of 86,400 no longer counts towards the cap.
std::optional<Outcome> decide(bool focused, std::uint64_t elapsed, std::uint64_t now,
                              const std::vector<std::uint64_t>& sent) {
  if (focused) return Outcome::Seen;
  if (elapsed < kStartGraceS) return Outcome::Held;
  std::size_t recent = 0;
  bool too_soon = false;
  for (const auto at : sent) {
    const auto a = age(now, at);
    if (a < kDayS) {
      ++recent;
      if (a < kSpacingS) too_soon = true;
    }
  }
  if (recent >= kDailyCap) return Outcome::Dropped;
  if (too_soon) return Outcome::Held;
  return std::nullopt;
}

std::vector<std::string> unseen(const std::vector<std::string>& keys, const std::vector<std::string>& seen) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (std::find(seen.begin(), seen.end(), hash_key(k)) == seen.end()) out.push_back(k);
  }
  return out;
}

// Switching either way empties the seen list of the current scope, so findings marked earlier
// count as unseen afterwards. The inner call is the store helper in app_store, not this function.
Result<void> with_db(host::AppHandle& app, bool enabled) {
  std::optional<db::Error> failed;
  app_store::with_db(app, [&](db::Db& db) {
    auto stored = db.transaction([&]() -> db::StoreResult<void> {
      if (auto r = db.settings().set_setting(kEnabledKey, enabled ? "1" : "0"); !r) return r;
      return db.settings().delete_setting(seen_key(db));
    });
    if (!stored) failed = stored.error();
  });
  if (failed) return Err{failed->display()};
  return {};
}

Outcome notify_new_findings(host::AppHandle& app, std::uint32_t count, const Clock& clock, const Show& show) {
  if (count == 0) return Outcome::Held;
  if (!is_enabled(app)) return Outcome::Held;
  bool focused = false;
  // Without windows, or when the focus cannot be told, the main window counts as not focused and
  // the timing rules decide.
  if (host::Windows* w = app.windows()) focused = w->is_focused("main").value_or(false);
  // Read once, so that decide, the pruning below and the new entry all measure from the same
  // second.
  const std::uint64_t now = clock.unix_now();
  const std::uint64_t elapsed = clock.seconds_since_start();
  std::vector<std::uint64_t> sent;
  app_store::with_db(app, [&](db::Db& db) { sent = load_times(db, kSentAtKey); });
  if (auto outcome = decide(focused, elapsed, now, sent)) return *outcome;

  if (auto failure = show(std::string(kTitle), body_text(count))) {
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
      diagnostics::logging::warn(log_target(),
                                 "notification not shown: kind=" + diagnostics::log_event::error_kind(*failure));
    }
    // A failed show turns the switch off, so later calls stop at is_enabled until it is turned on
    // again. Unlike with_db, this leaves the seen list alone, and Unavailable is returned whether
    // or not the write succeeds.
    app_store::with_db(app, [](db::Db& db) { (void)db.settings().set_setting(kEnabledKey, "0"); });
    app.emit("notice:setting-changed", name(Enable::Unavailable));
    return Outcome::Unavailable;
  }
  // Times a day old or more no longer affect decide, so they are dropped here. Since decide let
  // this call through, at most 3 recent times remain, and the stored list has at most 4 with the
  // new one.
  nlohmann::json kept = nlohmann::json::array();
  for (const auto at : sent) {
    if (age(now, at) < kDayS) kept.push_back(at);
  }
  kept.push_back(now);
  app_store::with_db(app, [&](db::Db& db) { (void)db.settings().set_setting(kSentAtKey, compact(kept)); });
  return Outcome::Sent;
}

// Without a store the result is empty, so no key is reported as unseen.
std::vector<std::string> notice_unseen(host::AppHandle& app, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  app_store::with_db(app, [&](db::Db& db) { out = unseen(first_keys(keys), load_strings(db, seen_key(db))); });
  return out;
}

Result<void> notice_mark_seen(host::AppHandle& app, const std::vector<std::string>& keys) {
  std::optional<db::Error> failed;
  app_store::with_db(app, [&](db::Db& db) {
    // Read and written under the write lock: another process marking at the
    // same time must not write back a list without these keys, or we without its.
    auto stored = db.transaction_with("BEGIN IMMEDIATE", [&]() -> db::StoreResult<void> {
      const std::string key = seen_key(db);
      auto seen = load_strings(db, key);
      for (const auto& k : first_keys(keys)) {
        auto h = hash_key(k);
        // The search covers hashes added earlier in this loop, so a repeated key is stored once. A
        // hash already present keeps its place and is not moved to the end.
        if (std::find(seen.begin(), seen.end(), h) == seen.end()) seen.push_back(std::move(h));
      }
      // New hashes go to the back, so trimming removes the oldest: 2,000 stored plus 5 new ones
      // loses the first 5.
      if (seen.size() > kSeenMax) seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(kSeenMax));
      return db.settings().set_setting(key, compact(seen));
    });
    if (!stored) failed = stored.error();
  });
  if (failed) return Err{failed->display()};
  return {};
}

Result<Enable> set_notifications(host::AppHandle& app, bool enabled) {
  // The store step comes first, so listeners never hear of a state that failed to be written.
  if (auto stored = with_db(app, enabled); !stored.ok()) return Err{stored.error()};
  const Enable answer = enabled ? Enable::On : Enable::Off;
  app.emit("notice:setting-changed", name(answer));
  return answer;
}

host::Reply notify_new_findings_command(const host::Call& call, std::uint32_t count) {
  // The real clock and libnotify are supplied here; notify_new_findings itself works with whatever
  // clock and show function it is given.
  return host::json(name(notify_new_findings(call.app, count, system_clock(), show_desktop_notification)));
}

host::Reply notice_unseen_command(const host::Call& call, const std::vector<std::string>& keys) {
  return host::json(notice_unseen(call.app, keys));
}

host::Reply notice_mark_seen_command(const host::Call& call, const std::vector<std::string>& keys) {
  return host::null_or(notice_mark_seen(call.app, keys));
}

host::Reply set_notifications_command(const host::Call& call, bool enabled) {
  auto answer = set_notifications(call.app, enabled);
  if (!answer.ok()) return Err{answer.error()};
  // The reply is the same word, "on" or "off", that the event carried.
  return host::json(name(*answer));
}

host::Reply get_notifications_command(const host::Call& call) { return host::json(is_enabled(call.app)); }

}  // namespace app::notice
