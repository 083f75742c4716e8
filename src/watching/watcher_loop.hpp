#pragma once

// What the Scrivener and Final Draft watcher loops share: the quiet test,
// their wait, the way a failed read is judged (report at once, or retry under
// which policy). Used on the watcher threads and by their start-up code.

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
#include "watching/loop_clock.hpp"
#include "watching/watch_retry.hpp"
#include "watching/watcher_events.hpp"

namespace host {
class AppHandle;
}

namespace watching {

// Whether `quiet` whole seconds have passed since the last relevant
// notification; never when there was none.
bool quiet_for(const std::optional<LoopInstant>& last_event, LoopInstant now, std::chrono::seconds quiet);

// When a loop that has a last event wakes next: at the end of the quiet
// period, and once that has passed, when its last settle pass asked to look
// again (`pass_due`; `kLookAgain` from now when it named no instant). None
// without a last event.
std::optional<LoopInstant> settle_wake(const std::optional<LoopInstant>& last_event, std::chrono::seconds quiet,
                                       std::optional<LoopInstant> pass_due, LoopInstant now);

inline constexpr std::string_view kSourceGoneMessage = "the watched source is no longer at its registered path";

// An info record under the watcher target, built only when admitted.
void log_info(const diagnostics::log_event::Line& line);

// Offers every path of `n` to the conflict watch and queues the conflict
// copies it has not seen; true when there was one.
bool take_conflict_copies(const file_changes::Notification& n, source_files::cloud_sync::ConflictWatch& seen,
                          std::vector<std::filesystem::path>& queued);

// The pause between two iterations: until a notification or a stop message
// arrives, or `deadline` (the loop's next timed step) is due; without one the
// loop sleeps until an event. A save is taken in when it happens, so the
// quiet period counts from then. `also` is one more descriptor to wake on
// (-1 for none).
void wait_for_work(LoopClock& clock, const file_changes::Inotify& changes, const StopReceiver& stop,
                   std::optional<LoopInstant> deadline, int also = -1);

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
// up. The instant the retry is due, when there is one.
struct RetryContext {
  host::AppHandle& app;
  watch_retry::RetrySchedule& retries;
  watch_retry::Jitter& jitter;
  std::uint64_t transition_epoch;
};
std::optional<LoopInstant> retry_or_report(const RetryContext& context, const std::string& key,
                                           std::string_view reported_path,
                                           const source_files::source_guard::ReadError& error, LoopInstant now);

}  // namespace watching
