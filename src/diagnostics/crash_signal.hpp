#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

// The two files by which a run that ended badly is noticed at the next start:
// the crash marker (one line written by the fatal-error hook) and the session
// marker (this run's process id, removed on the normal exit path).
namespace diagnostics::crash_signal {

inline constexpr std::string_view kAbnormalExit = "abnormal_exit";
// The windowing layer's use of an object it had already destroyed.
inline constexpr std::string_view kEventLoopDestroyedState = "event_loop_destroyed_state";
inline constexpr std::string_view kUnknown = "unknown";

// Every crash kind, in the crash journal's order: the one list that the
// classifier, the marker reader and the store's journal check against.
inline constexpr std::array<std::string_view, 10> kCrashKinds = {"index_out_of_bounds", "unwrap_none",
                                                                 "unwrap_err",          "arithmetic_overflow",
                                                                 "divide_by_zero",      "assertion_failed",
                                                                 "borrow_error",        kEventLoopDestroyedState,
                                                                 kAbnormalExit,         "other"};
inline constexpr std::string_view kZeroDigest = "0000000000000000";

struct CrashSignal {
  std::string kind;
  std::string location;
  std::string app_version;
  std::string digest;
  bool operator==(const CrashSignal&) const = default;
};

// One of the ten crash kinds.
bool is_crash_kind(std::string_view kind);
// The kind a failure message stands for; never abnormal_exit.
std::string_view classify(std::string_view message);
// The failing file's name reduced to safe characters, ":" and the line, or "unknown".
std::string location_text(std::string_view file, unsigned line);
// kind, tab, location, tab, version, tab, 16-digit digest, line feed.
std::string crash_marker_from_panic(std::string_view message, std::string_view file, unsigned line,
                                    std::string_view version);

// Field checks of a marker line read back (the crash journal's own rules).
bool valid_location(std::string_view location);
bool valid_app_version(std::string_view version);
// A marker line's first line parsed with each field's fallback; none when blank.
std::optional<CrashSignal> parse_marker(std::string_view content);

Result<void> open_session_marker_at(const std::string& path, std::string_view contents);
Result<void> clear_session_marker_at(const std::string& path);

// Reads both markers, hands a found signal to `record` (which stores it in the
// crash journal and answers whether it did), removes the crash marker unless
// recording failed, and leaves the session marker holding `pid`. A failed
// recording is not reported: the marker is read again at the next start.
Result<std::optional<CrashSignal>> take_previous_run_outcome_at_with(
    const std::string& crash_path, const std::string& session_path, const std::string& pid,
    const std::function<bool(const CrashSignal&)>& record);

}  // namespace diagnostics::crash_signal
