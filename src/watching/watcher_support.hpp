#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "watching/file_changes.hpp"
#include "watching/registry.hpp"

namespace host {
class AppHandle;
}
namespace state {
class CoreState;
}

// The parts of source watching that the command table and the parsers use.
namespace watching {

// "watcher:error" to every window: {path, code, message, transition_epoch}.
// The one road by which a failure reaches the page's error catalogue; it
// writes no log record and an emitter error is dropped. Any thread.
void emit_failure(host::AppHandle& app, std::string_view path, std::string_view code, std::string_view message,
                  std::uint64_t transition_epoch);

inline constexpr std::string_view kConflictCopyMessage =
    "a cloud service produced a conflicting duplicate of a watched file; the duplicate is skipped";
inline constexpr std::string_view kUnsupportedPathMessage =
    "a file path could not be read as text, so it is not being watched";

// Reports each conflict copy in order and empties the list: "cloud_conflict"
// (after an info record naming its path id), or "unsupported_path" with an
// empty path when the path is not UTF-8.
void emit_new_conflicts(host::AppHandle& app, std::vector<std::filesystem::path>& conflicts,
                        std::uint64_t transition_epoch);

// Folders that the file-change layer could not watch while running (the
// per-user watch limit, or any other error): "source_unreadable" naming the
// folder and the reason. The layer hands out each folder once.
void emit_watch_failures(host::AppHandle& app, const std::vector<file_changes::WatchError>& failures,
                         std::uint64_t transition_epoch);

// One path segment percent-escaped byte by byte (A-Z a-z 0-9 - . _ ~ kept).
std::string escape_deep_link_component(std::string_view segment);
// Each "/"-separated segment escaped on its own.
std::string escape_deep_link_path(std::string_view path);
// Scrivener's item link for a document of a bundle.
std::string generate_scrivener_deep_link(std::string_view bundle_path, std::string_view uuid);

}  // namespace watching

namespace watching {

inline constexpr std::string_view kNotWatched = "not_watched: path is not a watched source";
inline constexpr std::string_view kOtherTransition = "watcher belongs to a different account transition";

// The owner epoch of the watcher registered under exactly `path`, when it is
// the current transition epoch.
Result<std::uint64_t> ensure_watched_owner_epoch(state::CoreState& state, Registry& watchers, std::string_view path);

}  // namespace watching
