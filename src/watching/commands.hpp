#pragma once

// The command bodies of source watching, and of the parser commands, which
// read only watched sources. Each runs on the thread its table row names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "watching/registry.hpp"

namespace watching {

using CorePtr = std::shared_ptr<state::CoreState>;
using RegistryPtr = std::shared_ptr<Registry>;

// Starts and registers a watcher on the blocking pool; its WatchResult.
host::Reply start_watching(const host::Call& call, std::string path, std::optional<std::uint64_t> owner_epoch,
                           CorePtr core, RegistryPtr watchers);
// Stops a registered watcher: true when one was stopped.
host::Reply stop_watching(const host::Call& call, const std::string& path, std::optional<std::uint64_t> owner_epoch,
                          const RegistryPtr& watchers);
// Hands a watcher to the current epoch: true, or false when not watched.
host::Reply reassign_watcher_owner(const host::Call& call, const std::string& path, std::uint64_t previous_owner_epoch,
                                   std::uint64_t new_owner_epoch, const CorePtr& core, const RegistryPtr& watchers);
// Opens a watched source (or one of its documents) in its own application;
// null once the opener has started.
host::Reply open_in_native_app(const host::Call& call, const std::string& bundle_path, const std::string& uuid,
                               const RegistryPtr& watchers);
// The watched paths, in the registry's order.
host::Reply get_watched_paths(const host::Call& call, const RegistryPtr& watchers);
// Scrivener's item link of a document; a screenplay's path as it is.
host::Reply generate_deep_link(const host::Call& call, const std::string& bundle_path, const std::string& uuid);
// The cloud-folder advisory of a path, or null.
host::Reply check_cloud_sync(const host::Call& call, const std::string& path);

// Parse a watched source on the blocking pool. Failures go to the page as
// "watcher:error" under the watcher's owner epoch, and answer with their text.
host::Reply parse_fdx_file(const host::Call& call, const std::string& path, const CorePtr& core,
                           const RegistryPtr& watchers);
host::Reply parse_scrivener_project(const host::Call& call, const std::string& path, const CorePtr& core,
                                    const RegistryPtr& watchers);

}  // namespace watching
