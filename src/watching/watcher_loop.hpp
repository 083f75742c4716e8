#pragma once

// What the Scrivener and Final Draft watcher loops share: their pacing, the
// way a failed read is judged (report at once, or retry under which policy),
// and the start of a loop's thread over a file-change instance. Used on the
// watcher threads and by their start-up code.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log_event.hpp"
#include "source_files/cloud_sync.hpp"
#include "source_files/source_guard.hpp"
#include "watching/file_changes.hpp"
#include "watching/watch_retry.hpp"

namespace host {
class AppHandle;
}

namespace watching {

using LoopClock = std::chrono::steady_clock;
using LoopInstant = LoopClock::time_point;

inline constexpr auto kPollInterval = std::chrono::milliseconds(500);
inline constexpr auto kStableFor = std::chrono::milliseconds(1500);

// Whether `quiet` whole seconds have passed since the last relevant
// notification; never when there was none.
bool quiet_for(const std::optional<LoopInstant>& last_event, LoopInstant now, std::chrono::seconds quiet);

inline constexpr std::string_view kSourceGoneMessage = "the watched source is no longer at its registered path";

// An info record under the watcher target, built only when admitted.
void log_info(const diagnostics::log_event::Line& line);

// Offers every path of `n` to the conflict watch and queues the conflict
// copies it has not seen; true when there was one.
bool take_conflict_copies(const file_changes::Notification& n, source_files::cloud_sync::ConflictWatch& seen,
                          std::vector<std::filesystem::path>& queued);

// The pause between two iterations: one poll interval, cut short when a
// notification arrives, so that a save is taken in when it happens and the
// quiet period counts from then rather than from the next poll.
void pause_until_notified(const file_changes::Inotify& changes);

// True when the path's metadata can be read (links followed).
bool has_metadata(const std::filesystem::path& path);

// A read that failed: reported at once (`policy` none), or retried under
// `policy` and reported with `code` once the schedule gives up.
struct ReadFailure {
  std::string code;
  std::string message;
  std::optional<watch_retry::RetryPolicy> policy;
};
ReadFailure classify_read_failure(const source_files::source_guard::ReadError& error);

// After a failed read of `key`: a final failure is reported at once, any
// other arms the retry schedule and is reported (as "permission_denied" or
// "source_unreadable", naming `reported_path`) only once the schedule gives
// up. True when a retry is due later.
struct RetryContext {
  host::AppHandle& app;
  watch_retry::RetrySchedule& retries;
  watch_retry::Jitter& jitter;
  std::uint64_t transition_epoch;
};
bool retry_or_report(const RetryContext& context, const std::string& key, std::string_view reported_path,
                     const source_files::source_guard::ReadError& error, LoopInstant now);

}  // namespace watching
