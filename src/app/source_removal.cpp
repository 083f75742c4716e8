#include "app/source_removal.hpp"

#include "watching/registry.hpp"

namespace source_removal {

namespace {

using RegistryPtr = std::shared_ptr<watching::Registry>;

Result<RegistryPtr> registry(host::AppHandle& app) {
  auto watchers = app.state<watching::Registry>();
  if (!watchers) return Err{"watcher registry is not managed"};
  return watchers;
}

}  // namespace

commands::sources::SourceRemovalHooks hooks() {
  commands::sources::SourceRemovalHooks out;
  // No sync parses in the background yet, so there is no generation to move.
  out.bump_parse_generation = [](const std::string&) {};
  out.stop_watcher = [](host::AppHandle& app, const std::string& path, std::uint64_t owner_epoch) -> Result<bool> {
    auto watchers = registry(app);
    if (!watchers) return Err{watchers.error()};
    auto locked = (*watchers)->lock();
    if (!locked) return Err{locked.error()};
    auto& entries = **locked;
    const auto it = entries.find(path);
    if (it == entries.end() || it->second.owner_epoch != owner_epoch) return false;
    entries.erase(it);
    return true;
  };
  out.start_watcher = [](host::AppHandle& app, const std::string& path, std::uint64_t owner_epoch) -> Result<void> {
    auto watchers = registry(app);
    if (!watchers) return Err{watchers.error()};
    auto locked = (*watchers)->lock();
    if (!locked) return Err{locked.error()};
    (**locked).insert_or_assign(path, state::ProjectWatcher{path, owner_epoch});
    return {};
  };
  return out;
}

}  // namespace source_removal
