/*
 * Keeps a map from source path to running watcher, each entry tagged with the account transition
 * epoch that owns it. A start looks the path up, builds the watcher with no lock held, then takes
 * both locks again and looks once more before registering; a stop removes the entry, and a
 * hand-over rewrites its epoch. Wherever both locks are taken, the transition lock comes first,
 * because mixed orders could deadlock. The remaining functions lend out caches of watched entries,
 * check that a source is present and empty the map at exit.
 */
#include "watching/watch_registry.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"
#include "source_files/cloud_sync.hpp"
#include "support/bounded_probe.hpp"
#include "support/source_kind.hpp"
#include "watching/fdx_watcher.hpp"
#include "watching/scrivener_watcher.hpp"
#include "watching/volume_probe.hpp"
#include "watching/watcher_support.hpp"

namespace watching {

namespace {

namespace fs = std::filesystem;

// cloud_sync travels back in the WatchResult, while send_advisories sends the other three as
// failures. network_volume holds only the phrase that ends the sentence built there, such as
// "network drive".
struct Advisories {
  std::optional<std::string> cloud_sync;
  std::optional<std::string> conflict_copies;
  std::optional<std::string> dropbox;
  std::optional<std::string> network_volume;
};

Advisories probe_advisories(const std::string& path) {
  return {source_files::cloud_sync::detect_cloud_sync(path), source_files::cloud_sync::detect_conflict_copies(path),
          source_files::cloud_sync::detect_dropbox_advisory(path), volume_probe::network_volume_reason(path)};
}

// The answer for a path that is registered already: success under the
// current epoch, refused under another.
Result<WatchResult> already_watched(const ProjectWatcher& entry, std::uint64_t current, const Advisories& advisories) {
  // An entry owned by epoch 4 is refused when the current epoch is 5, even though its watcher is
  // still running.
  if (entry.owner_epoch != current) return Err{std::string(kOtherTransition)};
  return WatchResult{true, advisories.cloud_sync};
}

void send_advisories(host::AppHandle& app, const std::string& path, const Advisories& advisories, std::uint64_t epoch) {
  if (advisories.conflict_copies) emit_failure(app, path, "cloud_conflict", *advisories.conflict_copies, epoch);
  if (advisories.dropbox) emit_failure(app, path, "cloud_sync_advisory", *advisories.dropbox, epoch);
  if (advisories.network_volume) {
    emit_failure(app, path, "network_volume", "the watched project is on a " + *advisories.network_volume, epoch);
  }
}

}  // namespace

nlohmann::ordered_json to_json(const WatchResult& result) {
  // The warning key is present even when there is no warning: a default-built ordered_json is
  // null, so a reader meets null and not a missing field.
  return {{"success", result.success},
          {"cloud_sync_warning",
           result.cloud_sync_warning ? nlohmann::ordered_json(*result.cloud_sync_warning) : nlohmann::ordered_json()}};
}

Result<WatchResult> start_watching_inner_owned(host::AppHandle& app, state::CoreState& core, Registry& watchers,
                                               const std::string& path, std::optional<std::uint64_t> owner_epoch) {
  return detail::start_watching_with(app, core, watchers, path, owner_epoch, detail::start_watcher);
}

namespace detail {

Outcome<WatcherHandle, std::string> start_watcher(host::AppHandle& app, const std::string& path, std::uint64_t epoch) {
  switch (support::kind_of(path)) {
    case support::SourceKind::FinalDraft: return start_fdx_watcher(path, app, epoch);
    case support::SourceKind::Scrivener:
    case support::SourceKind::None: break;
  }
  return start_scrivener_watcher(path, epoch, app);
}

Result<WatchResult> start_watching_with(host::AppHandle& app, state::CoreState& core, Registry& watchers,
                                        const std::string& path, std::optional<std::uint64_t> owner_epoch,
                                        const Starter& start) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{"Path does not exist: " + path};
  // Probed before the locks are taken, so that reading the mount table holds up no other command.
  // Each successful return below uses this one result.
  const Advisories advisories = probe_advisories(path);

  std::uint64_t epoch = 0;
  {
    auto transition = core.lock_account_transition(owner_epoch);
    if (!transition.ok()) return Err{transition.error()};
    auto registry = watchers.lock();
    if (!registry.ok()) return Err{registry.error()};
    if (const auto it = registry.value()->find(path); it != registry.value()->end()) {
      // A repeated start sends no advisory events; its caller gets just the cloud warning in the
      // result.
      return already_watched(it->second, transition->epoch(), advisories);
    }
    // Copied out because the guards end with this block. The second lock asks for exactly this
    // epoch, even when the caller gave none.
    epoch = transition->epoch();
  }

  // Built with no lock held: other commands need not wait for it.
  auto handle = start(app, path, epoch);
  if (!handle.ok()) return Err{handle.error()};
  // From here on the handle owns a watcher that no registry entry refers to, so a failure must
  // stop it before returning. stop consumes the handle, so abandon may run only once.
  auto abandon = [&](std::string error) -> Result<WatchResult> {
    std::move(handle).value().stop();
    return Err{std::move(error)};
  };

  {
    // An account transition that began meanwhile makes this start stale.
    auto transition = core.lock_account_transition(epoch);
    if (!transition.ok()) return abandon(transition.error());
    auto registry = watchers.lock();
    if (!registry.ok()) return abandon(registry.error());
    // The registry was free during the build, so the path is looked up again. If two starts both
    // missed it the first time, the second to arrive here stops its own watcher and answers from
    // the other's entry.
    if (const auto it = registry.value()->find(path); it != registry.value()->end()) {
      // A concurrent start won the race.
      std::move(handle).value().stop();
      return already_watched(it->second, transition->epoch(), advisories);
    }
    // The key cannot exist yet, since the lookup above ran under the same registry lock. The entry
    // takes over the handle, so abandon must not be called after this.
    registry.value()->emplace(path, ProjectWatcher{std::move(handle).value(), path, transition->epoch()});
  }

  // Both guards have been released, so sending events blocks no other command, and the watcher is
  // registered before its first advisory goes out.
  send_advisories(app, path, advisories, epoch);
  return WatchResult{true, advisories.cloud_sync};
}

}  // namespace detail

Result<bool> stop_watching_inner_owned(Registry& watchers, const std::string& path,
                                       std::optional<std::uint64_t> owner_epoch) {
  auto registry = watchers.lock();
  if (!registry.ok()) return Err{registry.error()};
  auto& map = *registry.value();
  const auto it = map.find(path);
  if (it == map.end()) return false;
  // A caller without an epoch stops the watcher whoever owns it. With one, a late stop for epoch 4
  // leaves an entry of epoch 5 alone.
  if (owner_epoch && *owner_epoch != it->second.owner_epoch) return false;
  // Moved out first because erase destroys the entry. The registry guard lasts to the end of the
  // function, so no other watcher can be registered for this path until stop returns.
  auto entry = std::move(it->second);
  map.erase(it);
  std::move(entry.handle).stop();
  return true;
}

Result<bool> reassign_watcher_owner(const std::string& path, std::uint64_t previous_epoch, std::uint64_t new_epoch,
                                    state::CoreState& core, Registry& watchers) {
  auto transition = core.lock_account_transition(new_epoch);
  if (!transition.ok()) return Err{transition.error()};
  auto registry = watchers.lock();
  if (!registry.ok()) return Err{registry.error()};
  const auto it = registry.value()->find(path);
  if (it == registry.value()->end()) return false;
  auto& entry = it->second;
  // Accepting new_epoch as well lets a repeated hand-over succeed: going from 4 to 5, an entry at
  // 4 or 5 ends at 5, and one at 3 is refused unchanged.
  if (entry.owner_epoch != new_epoch && entry.owner_epoch != previous_epoch) {
    return Err{std::string(kOtherTransition)};
  }
  entry.owner_epoch = new_epoch;
  // The epoch is kept twice, in the entry and in the handle. Both change under the same locks, so
  // the next holder finds them equal.
  entry.handle.epoch().store(new_epoch);
  return true;
}

namespace {

// The handle of the watcher of exactly `path`, read under the registry lock.
template <class Read>
auto from_handle(host::AppHandle& app, std::string_view path, Read read)
    -> decltype(read(std::declval<const WatcherHandle&>())) {
  const auto watchers = app.state<Registry>();
  if (!watchers) return nullptr;
  auto registry = watchers->lock();
  if (!registry.ok()) return nullptr;
  const auto it = registry.value()->find(std::string(path));
  if (it == registry.value()->end()) return nullptr;
  // The returned shared_ptr shares ownership, so the cache outlives the lock and even the removal
  // of its watcher.
  return read(it->second.handle);
}

}  // namespace

std::shared_ptr<parsers::scrivener::DerivationCache> derivation_cache(host::AppHandle& app, std::string_view path) {
  return from_handle(app, path, [](const WatcherHandle& handle) { return handle.derivations(); });
}

std::shared_ptr<ScreenplayCache> screenplay_cache(host::AppHandle& app, std::string_view path) {
  return from_handle(app, path, [](const WatcherHandle& handle) { return handle.screenplay(); });
}

Outcome<void, NotWatched> ensure_watched(const std::map<std::string, ProjectWatcher>& registry, std::string_view path) {
  if (registry.find(std::string(path)) == registry.end()) return NotWatched{};
  return {};
}

Result<void> ensure_source_exists(const std::string& path) {
  // Zeroed so that st_mode has a defined value when stat fails; a mode of 0 is neither a folder
  // nor a regular file.
  struct stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  const bool expected_kind = support::is_folder(support::kind_of(path)) ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!found || !expected_kind) return Err{std::string(kSourceNotFound)};
  return {};
}

namespace detail {

Result<void> bounded_probe(const std::string& path, const Probe& probe, std::chrono::milliseconds limit) {
  // An empty optional from run becomes kSourceUnreachable, while an answer that did arrive, errors
  // included, passes through unchanged.
  return support::bounded_probe::run<Result<void>>(path, probe, limit).value_or(Err{std::string(kSourceUnreachable)});
}

}  // namespace detail

Result<void> ensure_source_exists_bounded(const std::string& path) {
  return detail::bounded_probe(path, ensure_source_exists, std::chrono::seconds(2));
}

std::size_t stop_all_watchers(Registry& watchers, std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, ProjectWatcher> taken;
  // A poisoned registry still holds watchers worth stopping, so the poison
  // test of `lock` is skipped; a holder that never lets go is waited out.
  for (;;) {
    if (auto registry = watchers.try_acquire()) {
      // Leaves an empty map behind and drops the lock at the break, so the stops and joins below
      // do not hold the registry.
      taken = std::exchange(**registry, {});
      break;
    }
    // Tested after the attempt, so even a deadline already past gets one try. Returning 0 here
    // leaves the watchers registered and running.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Every stop message first, so the threads wind down side by side.
  std::vector<WatcherHandle> handles;
  handles.reserve(taken.size());
  for (auto& [_, entry] : taken) handles.push_back(std::move(entry.handle));
  std::size_t joined = 0;
  for (auto& handle : handles) handle.send_stop();
  // The joins share one deadline, so the waits do not add up per watcher. With three watchers of
  // which one is still busy at the deadline, the result is 2.
  for (auto& handle : handles) joined += std::move(handle).stop_and_join(deadline) ? 1 : 0;
  return joined;
}

}  // namespace watching
