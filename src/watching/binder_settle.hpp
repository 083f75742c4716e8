#pragma once

// The binder step of the Scrivener watcher: once the bundle's .scrivx
// manifest has stood still for 1.5 s it is read and hashed, and new content
// is snapshotted and diffed against the last good binder; the differences go
// to the page as "scrivener:binder-changed". Missing, ambiguous or damaged
// manifests become "watcher:error" and the last good binder is kept. Runs on
// the watcher thread, which owns the state.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source_files/binder_watch.hpp"
#include "watching/fingerprint.hpp"
#include "watching/loop_clock.hpp"

namespace host {
class AppHandle;
}
namespace watching::watcher_epoch {
class WatcherEpoch;
}

namespace watching {

inline constexpr std::string_view kNotOneManifest = "the bundle does not contain exactly one .scrivx manifest";
inline constexpr std::string_view kBinderKept =
    "the .scrivx manifest could not be parsed; the last good binder is kept";

// Empty when the watcher thread starts.
struct BinderSettleState {
  using Instant = LoopInstant;
  // Set by the loop's intake when the manifest or the bundle is touched;
  // cleared when a step is done. While set, the loop settles again at
  // `next_look`.
  bool dirty = false;
  std::optional<std::pair<StatFingerprint, Instant>> manifest_stat;
  std::optional<std::string> last_manifest_hash;
  std::optional<std::vector<source_files::binder_watch::BinderEntry>> last_good;

  // The loop found Files/Data missing: nothing to settle.
  void drop_pending() {
    dirty = false;
    manifest_stat.reset();
  }
  // After a step that left the binder dirty: once the manifest has stood
  // still for 1.5 s, or, when it could not be looked at, `kLookAgain` from
  // `now`. None when the step is done.
  std::optional<Instant> next_look(Instant now) const {
    if (!dirty) return std::nullopt;
    return manifest_stat ? manifest_stat->second + kStableFor : now + kLookAgain;
  }
};

// One binder step at `now`. The epoch is read once and stamped on every
// event of the step.
void settle_scrivx(const std::filesystem::path& bundle, host::AppHandle& app, const watcher_epoch::WatcherEpoch& epoch,
                   BinderSettleState::Instant now, BinderSettleState& state);

}  // namespace watching
