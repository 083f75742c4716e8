#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "watching/registry.hpp"

namespace host {
class AppHandle;
}
namespace state {
class CoreState;
}

// The parts of source watching that the command table and the parsers use.
namespace watcher {

// "watcher:error" to every window: {path, code, message, transition_epoch}.
void emit_failure(host::AppHandle& app, std::string_view path, std::string_view code, std::string_view message,
                  std::uint64_t transition_epoch);

// One path segment percent-escaped byte by byte (A-Z a-z 0-9 - . _ ~ kept).
std::string escape_deep_link_component(std::string_view segment);
// Each "/"-separated segment escaped on its own.
std::string escape_deep_link_path(std::string_view path);
// Scrivener's item link for a document of a bundle.
std::string generate_scrivener_deep_link(std::string_view bundle_path, std::string_view uuid);

}  // namespace watcher

namespace commands::file_watcher {

inline constexpr std::string_view kNotWatched = "not_watched: path is not a watched source";
inline constexpr std::string_view kOtherTransition = "watcher belongs to a different account transition";

// The owner epoch of the watcher registered under exactly `path`, when it is
// the current transition epoch.
Result<std::uint64_t> ensure_watched_owner_epoch(state::CoreState& state, watching::Registry& watchers,
                                                 std::string_view path);

}  // namespace commands::file_watcher
