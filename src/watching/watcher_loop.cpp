#include "watching/watcher_loop.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <array>
#include <thread>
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

void log_info(const diagnostics::log_event::Line& line) {
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, log_target()))
    diagnostics::logging::info(log_target(), line);
}

bool take_conflict_copies(const file_changes::Notification& n, source_files::cloud_sync::ConflictWatch& seen,
                          std::vector<std::filesystem::path>& queued) {
  bool found = false;
  for (const auto& path : n.paths) {
    if (!seen.observe(path)) continue;
    queued.push_back(path);
    found = true;
  }
  return found;
}

void pause_until_notified(const file_changes::Inotify& changes) {
  pollfd ready{changes.fd(), POLLIN, 0};
  const auto waited = ::poll(&ready, 1, static_cast<int>(kPollInterval.count()));
  // A descriptor in error stays "ready": pause the full interval instead of spinning.
  if (waited > 0 && (ready.revents & POLLIN) == 0) std::this_thread::sleep_for(kPollInterval);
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
  if (!code) return failure;
  for (auto final_code : kFinal) {
    if (*code == final_code) return {std::string(*code), failure.message, std::nullopt};
  }
  if (*code == "permission_denied") return {"permission_denied", failure.message, watch_retry::kPermissionPolicy};
  return failure;
}

bool retry_or_report(const RetryContext& context, const std::string& key, std::string_view reported_path,
                     const source_files::source_guard::ReadError& error, LoopInstant now) {
  const auto failure = classify_read_failure(error);
  if (failure.policy) {
    if (context.retries.arm(key, *failure.policy, now, context.jitter.next())) return true;
  } else {
    context.retries.remove(key);
  }
  emit_failure(context.app, reported_path, failure.code, failure.message, context.transition_epoch);
  return false;
}

}  // namespace watching
