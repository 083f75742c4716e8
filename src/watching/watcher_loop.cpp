/*
 * Holds the timing and failure decisions of a watcher loop. settle_wake computes a deadline of the
 * kind wait_for_work sleeps to, and quiet_for tests the same quiet period. A failed read goes to
 * retry_or_report, which lets classify_read_failure choose a policy and then either returns the
 * next due instant or emits the failure. Lasting state, such as the retry schedule and the
 * conflict watch, is passed in by the caller.
 */
#include "watching/watcher_loop.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <utility>

#include "diagnostics/logging.hpp"
#include "watching/watcher_events.hpp"
#include "watching/watcher_support.hpp"

namespace watching {

bool quiet_for(const std::optional<LoopInstant>& last_event, LoopInstant now, std::chrono::seconds quiet) {
  if (!last_event) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_event) >= quiet;
}

std::optional<LoopInstant> settle_wake(const std::optional<LoopInstant>& last_event, std::chrono::seconds quiet,
                                       std::optional<LoopInstant> pass_due, LoopInstant now) {
  if (!last_event) return std::nullopt;
  const LoopInstant quiet_ends = *last_event + quiet;
  // With the last event at 10 s and a quiet period of 2 s, the answer at 11 s is 12 s. At exactly
  // 12 s quiet_for already holds, so the strict comparison moves on to the pass's instant.
  if (now < quiet_ends) return quiet_ends;
  return pass_due.value_or(now + kLookAgain);
}

void log_info(const diagnostics::log_event::Line& line) {
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, log_target()))
    diagnostics::logging::info(log_target(), line);
}

bool take_conflict_copies(const file_changes::Notification& n, source_files::cloud_sync::ConflictWatch& seen,
                          std::vector<std::filesystem::path>& queued) {
  bool found = false;
  for (const auto& path : n.paths) {
    // A path the watch turns down is skipped; `queued` is only appended to, so copies from earlier
    // notifications stay in it.
    if (!seen.observe(path)) continue;
    queued.push_back(path);
    found = true;
  }
  return found;
}

void wait_for_work(LoopClock& clock, const file_changes::Inotify& changes, const StopReceiver& stop,
                   std::optional<LoopInstant> deadline, int also) {
  const std::array<int, 3> fds{changes.fd(), stop.fd(), also};
  clock.wait(fds, deadline);
}

bool has_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

ReadFailure classify_read_failure(const source_files::source_guard::ReadError& error) {
  // Refusals that another attempt cannot change.
  static constexpr std::array<std::string_view, 4> kFinal = {"source_too_large", "invalid_source_segment",
                                                             "source_path_not_confined", "cloud_placeholder"};
  const auto code = source_files::source_guard::source_read_failure_code(error);
  ReadFailure failure{"source_unreadable", error.message(), watch_retry::kDefaultPolicy};
  // No code, or one not matched below, keeps "source_unreadable" with the default policy.
  if (!code) return failure;
  for (auto final_code : kFinal) {
    if (*code == final_code) return {std::string(*code), failure.message, std::nullopt};
  }
  if (*code == "permission_denied") return {"permission_denied", failure.message, watch_retry::kPermissionPolicy};
  return failure;
}

std::optional<LoopInstant> retry_or_report(const RetryContext& context, const std::string& key,
                                           std::string_view reported_path,
                                           const source_files::source_guard::ReadError& error, LoopInstant now) {
  const auto failure = classify_read_failure(error);
  if (failure.policy) {
    // While arm gives an instant nothing is reported; an empty result falls through to the report
    // below.
    if (auto due = context.retries.arm(key, *failure.policy, now, context.jitter.next())) return due;
  } else {
    // A final failure removes the key, so no earlier retry stays scheduled for it.
    context.retries.remove(key);
  }
  emit_failure(context.app, reported_path, failure.code, failure.message, context.transition_epoch);
  return std::nullopt;
}

}  // namespace watching
