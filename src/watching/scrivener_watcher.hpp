#pragma once

// The watcher of one Scrivener bundle: a thread that follows the bundle's
// Files/Data folder (recursively) and the bundle folder itself, waits until a
// save has been quiet for 5 s and each touched document has stood still for
// 1.5 s, and then reports the documents whose content changed in one
// "scrivener:changes-detected" per pass. It also settles binder edits,
// reports conflict copies, read failures, missing documents and the
// disappearance and return of the bundle, and hands out health counters.
// Between its timed steps it sleeps until a notification, a stop message or
// a wake-up from the presence rounds (which look for every bundle every 30 s
// on one thread); while the bundle is missing it looks for it every 500 ms.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/result.hpp"
#include "watching/loop_clock.hpp"
#include "watching/watcher_events.hpp"

namespace host {
class AppHandle;
}

namespace watching {

class PresenceRounds;

// Watches `bundle` under `owner_epoch`; the thread sends its events through
// `app`, which must outlive it, and reads the time from `clock`. It shares
// `derivations` with the syncs of the bundle (a fresh cache when none). It
// is looked for by `presence` (the program's rounds when none).
// Errors:
// "Files/Data directory not found in <bundle>", "Failed to create watcher:
// <reason>", "Failed to watch <folder>: <reason>", "failed to spawn thread";
// nothing is left running after one.
Outcome<WatcherHandle, std::string> start_scrivener_watcher(
    const std::filesystem::path& bundle, std::uint64_t owner_epoch, host::AppHandle& app,
    std::shared_ptr<LoopClock> clock = steady_loop_clock(),
    std::shared_ptr<parsers::scrivener::DerivationCache> derivations = nullptr, PresenceRounds* presence = nullptr);

}  // namespace watching
