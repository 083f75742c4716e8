#pragma once

// The watcher of one Final Draft screenplay. Writing applications save by
// replacing the file, so the thread watches the file's folder and picks out
// what concerns the file; once the file has been quiet for 2 s and its
// metadata has stood still for 1.5 s it is read and hashed, and new content
// goes to the page as "fdx:changes-detected". It also reports the file's
// disappearance and return, read failures and conflict copies beside it,
// and hands out health counters. Between its timed steps it sleeps until a
// notification or a stop message (looking for a lost folder every 500 ms).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "watching/loop_clock.hpp"
#include "watching/watcher_events.hpp"

namespace host {
class AppHandle;
}

namespace watching {

// The start of the error for a screenplay that is not there (the path follows).
inline constexpr std::string_view kFdxFileNotFound = "FDX file not found: ";

// Watches `file` under `owner_epoch`; the thread sends its events through
// `app`, which must outlive it, and reads the time from `clock`. Errors:
// "FDX file not found: <path>", "Expected .fdx extension: <path>", "Cannot
// determine parent directory", "Failed to create watcher: <reason>", "Failed
// to watch <folder>: <reason>", "failed to spawn thread"; nothing is left
// running after one.
Outcome<WatcherHandle, std::string> start_fdx_watcher(const std::filesystem::path& file, host::AppHandle& app,
                                                      std::uint64_t owner_epoch,
                                                      std::shared_ptr<LoopClock> clock = steady_loop_clock());

enum class PresenceTransition : std::uint8_t { None, Missing, Recovered };

// Missing: "watcher:error" ("drive_disconnected" when the file's volume is
// gone, else "moved_project") and then "fdx:source-missing"; Recovered:
// "fdx:source-recovered". Each with an info record. Any thread.
void emit_presence_transition(host::AppHandle& app, std::string_view path, PresenceTransition transition,
                              std::uint64_t transition_epoch);

}  // namespace watching
