#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "store/db.hpp"
#include "support/result.hpp"

// Desktop notices for new findings: one notification saying how many there
// are, within a start grace, a spacing and a daily cap; the per-account list
// of findings already notified; the on/off switch.
namespace app::notice {

enum class Outcome { Sent, Seen, Held, Dropped, Unavailable };
enum class Enable { On, Off, Denied, Unavailable };
std::string_view name(Outcome outcome);
std::string_view name(Enable enable);

inline constexpr std::string_view kEnabledKey = "notifications";
inline constexpr std::string_view kSentAtKey = "notice_sent_at";
inline constexpr std::string_view kSeenWord = "notified_findings";
inline constexpr std::uint64_t kStartGraceS = 60;
inline constexpr std::uint64_t kSpacingS = 600;
inline constexpr std::uint64_t kDayS = 86'400;
inline constexpr std::size_t kDailyCap = 4;
inline constexpr std::size_t kKeysPerCall = 5'000;
inline constexpr std::size_t kSeenMax = 2'000;
inline constexpr std::string_view kTitle = "Quillory";

// Where the timing rules read the time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Whole Unix seconds; 0 before 1970.
  virtual std::uint64_t unix_now() const = 0;
  // Whole seconds since the start instant (setting it now if unset).
  virtual std::uint64_t seconds_since_start() const = 0;
};
// The system clock and the process start instant STARTED.
const Clock& system_clock();
// The start instant, set once (the start-up step); later calls keep the first.
void mark_started();

// A failure of the notification facility; its kind goes to the log.
struct ShowError {
  std::string kind;
  std::string debug_rendering() const { return kind; }
};
// Shows one notification at once; the failure, if it could not.
using Show = std::function<std::optional<ShowError>(const std::string& title, const std::string& body)>;
// Through the desktop's notification service (libnotify).
std::optional<ShowError> show_desktop_notification(const std::string& title, const std::string& body);

// "Quillory found 1 thing to look at." / "Quillory found {} things to look at."
std::string body_text(std::uint32_t count);
// First 8 bytes of the key's SHA-256 as 16 lower-case hex digits.
std::string hash_key(std::string_view key);
// `notified_findings`, behind "acct:{scope}:" while the handle holds a scope.
std::string seen_key(const db::Db& db);
// The stored JSON array under `key`; empty when absent, unreadable or of
// another shape.
std::vector<std::string> load_strings(db::Db& db, std::string_view key);
std::vector<std::uint64_t> load_times(db::Db& db, std::string_view key);

bool is_enabled(host::AppHandle& app);
// The timing rules after the switch and the count have passed; nothing means
// "show it".
std::optional<Outcome> decide(bool focused, std::uint64_t elapsed, std::uint64_t now,
                              const std::vector<std::uint64_t>& sent);
// The keys whose hash is not in `seen`, in order, repeats kept.
std::vector<std::string> unseen(const std::vector<std::string>& keys, const std::vector<std::string>& seen);
// The store step of set_notifications: the switch and the emptied seen list,
// in one transaction. Success without a store (the program runs on without
// one); the store's error text when the write failed.
[[nodiscard]] Result<void> with_db(host::AppHandle& app, bool enabled);

Outcome notify_new_findings(host::AppHandle& app, std::uint32_t count, const Clock& clock, const Show& show);
std::vector<std::string> notice_unseen(host::AppHandle& app, const std::vector<std::string>& keys);
// Success once the hashes are stored, or without a store; otherwise the
// store's error text (a write lock held elsewhere past the busy timeout).
[[nodiscard]] Result<void> notice_mark_seen(host::AppHandle& app, const std::vector<std::string>& keys);
// The switch's new state once stored (or without a store), announced as
// "notice:setting-changed"; on a store failure its error text and no event.
[[nodiscard]] Result<Enable> set_notifications(host::AppHandle& app, bool enabled);

// Command handlers, in the shape host::command takes.
host::Reply notify_new_findings_command(const host::Call& call, std::uint32_t count);                // count
host::Reply notice_unseen_command(const host::Call& call, const std::vector<std::string>& keys);     // keys
host::Reply notice_mark_seen_command(const host::Call& call, const std::vector<std::string>& keys);  // keys
host::Reply set_notifications_command(const host::Call& call, bool enabled);                         // enabled; async
host::Reply get_notifications_command(const host::Call& call);

}  // namespace app::notice
