/*
 * Builds two captureless callbacks that look up the shared objects in the app handle on each call,
 * so a missing one fails that call and not the building of the hooks.
 */
#include "app/source_removal.hpp"

#include "watching/watch_registry.hpp"

namespace app::source_removal {

namespace {

// A null state becomes an error such as "core state is not managed", so a successful result can be
// dereferenced twice: once for the Result, once for the pointer.
template <class T>
Result<std::shared_ptr<T>> managed(host::AppHandle& app, std::string_view what) {
  auto found = app.state<T>();
  if (!found) return Err{std::string(what) + " is not managed"};
  return found;
}

}  // namespace

syncing::sources::SourceRemovalHooks hooks() {
  syncing::sources::SourceRemovalHooks out;
  out.stop_watcher = [](host::AppHandle& app, const std::string& path, std::uint64_t owner_epoch) -> Result<bool> {
    auto watchers = managed<watching::Registry>(app, "watcher registry");
    if (!watchers) return Err{watchers.error()};
    return watching::stop_watching_inner_owned(**watchers, path, owner_epoch);
  };
  out.start_watcher = [](host::AppHandle& app, const std::string& path, std::uint64_t owner_epoch) -> Result<void> {
    auto watchers = managed<watching::Registry>(app, "watcher registry");
    if (!watchers) return Err{watchers.error()};
    // Both lookups come before the start, so a missing core state returns with no watcher started.
    auto core = managed<state::CoreState>(app, "core state");
    if (!core) return Err{core.error()};
    auto started = watching::start_watching_inner_owned(app, **core, **watchers, path, owner_epoch);
    if (!started) return Err{started.error()};
    return {};
  };
  return out;
}

}  // namespace app::source_removal
