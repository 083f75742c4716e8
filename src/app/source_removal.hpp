#pragma once

// What removing a source does to source watching, wired for the registry
// commands.

#include "sync/registry_commands.hpp"

namespace app::source_removal {

// Stops and restarts the registered watcher of a path through the watcher
// registry managed beside the core state.
syncing::sources::SourceRemovalHooks hooks();

}  // namespace app::source_removal
