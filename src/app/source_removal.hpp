#pragma once

// What removing a source does to source watching and the sync engine, wired
// for the registry commands.

#include "sync/registry_commands.hpp"

namespace source_removal {

// Stops and restarts the registered watcher of a path through the watcher
// registry managed beside the core state.
commands::sources::SourceRemovalHooks hooks();

}  // namespace source_removal
