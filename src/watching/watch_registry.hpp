#pragma once

// Starting, stopping and handing over the registered watchers, and the
// guards other commands use: whether a path is watched, and whether a source
// still exists (bounded, for sources on mounts that may hang). Starting and
// re-assigning take the account-transition lock, then the registry; stopping
// and listing take only the registry. Any thread; none of these may be
// called with the registry locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "state/core_state.hpp"
#include "support/result.hpp"
#include "watching/registry.hpp"
#include "watching/watcher_support.hpp"

namespace host {
class AppHandle;
}

namespace watching {

// The answer of `start_watching`: {"success": true, "cloud_sync_warning":
// the iCloud/OneDrive/Google Drive advisory or null}.
struct WatchResult {
  bool success = true;
  std::optional<std::string> cloud_sync_warning;
};
nlohmann::ordered_json to_json(const WatchResult& result);

// Starts and registers the watcher of `path` (a Final Draft file when its
// extension is .fdx in any case, else a Scrivener bundle) under the current
// transition epoch, which must be `owner_epoch` when one is given. A path
// already watched under the current epoch succeeds without a second watcher.
// After registering, the conflict-copy, Dropbox and network-volume
// advisories go out as "watcher:error". Errors: "Path does not exist: <p>",
// the watchers' start-up errors, the transition lock's errors, the
// registry's poisoned text, kOtherTransition. A watcher that cannot be
// registered is stopped before the error returns. Takes its locks itself.
Result<WatchResult> start_watching_inner_owned(host::AppHandle& app, state::CoreState& core, Registry& watchers,
                                               const std::string& path, std::optional<std::uint64_t> owner_epoch);

// Removes and stops the watcher of `path`: true when there was one. False,
// with the watcher left running, when `owner_epoch` names another owner.
// Takes only the registry lock, so a holder of the transition lock may call it.
Result<bool> stop_watching_inner_owned(Registry& watchers, const std::string& path,
                                       std::optional<std::uint64_t> owner_epoch);

// Hands the watcher of `path` from `previous_epoch` to `new_epoch`, which
// must be current; false when the path is not watched.
Result<bool> reassign_watcher_owner(const std::string& path, std::uint64_t previous_epoch, std::uint64_t new_epoch,
                                    state::CoreState& core, Registry& watchers);

struct NotWatched {
  // "not_watched: path is not a watched source"
  std::string text() const { return std::string(kNotWatched); }
};

// The derivation cache of the Scrivener bundle watched under exactly
// `path`, for a sync of it to share; none when no such bundle is watched (or
// the program keeps no registry). Takes the registry lock.
std::shared_ptr<parsers::scrivener::DerivationCache> derivation_cache(host::AppHandle& app, std::string_view path);
// The same for the screenplay watched under exactly `path`.
std::shared_ptr<ScreenplayCache> screenplay_cache(host::AppHandle& app, std::string_view path);

// With the registry locked by the caller.
Outcome<void, NotWatched> ensure_watched(const std::map<std::string, ProjectWatcher>& registry, std::string_view path);

inline constexpr std::string_view kSourceNotFound = "source not found";
inline constexpr std::string_view kSourceUnreachable = "source unreachable";

// A path ending in .fdx (any case) must be a regular file, anything else a
// folder, links followed; else "source not found".
Result<void> ensure_source_exists(const std::string& path);

// `ensure_source_exists` on a thread of its own, waited for at most 2 s
// ("source unreachable" after that). At most one probe runs per path: a
// caller arriving while one is in flight waits for the same answer.
Result<void> ensure_source_exists_bounded(const std::string& path);

namespace detail {
// `start_watching_inner_owned` with the watcher built by `start`; tests put
// an account transition between the build and the registration.
using Starter = std::function<Outcome<WatcherHandle, std::string>(host::AppHandle&, const std::string&, std::uint64_t)>;
Result<WatchResult> start_watching_with(host::AppHandle& app, state::CoreState& core, Registry& watchers,
                                        const std::string& path, std::optional<std::uint64_t> owner_epoch,
                                        const Starter& start);
// A path's kind decides the watcher: .fdx in any case, else a bundle.
Outcome<WatcherHandle, std::string> start_watcher(host::AppHandle& app, const std::string& path, std::uint64_t epoch);

using Probe = std::function<Result<void>(const std::string&)>;
Result<void> bounded_probe(const std::string& path, const Probe& probe, std::chrono::milliseconds limit);
}  // namespace detail

// The clean exit: removes every watcher, sends each its stop message and
// joins the threads that end before `deadline` (the rest are let go). The
// number of threads joined.
std::size_t stop_all_watchers(Registry& watchers, std::chrono::steady_clock::time_point deadline);

}  // namespace watching
