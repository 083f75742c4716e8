#pragma once

// The registry of running source watchers: source path to watcher. The
// application shell holds it beside the core state; watching code reaches it
// through the application handle. Lock order: the account-transition guard
// first, then this registry.

#include <cstdint>
#include <map>
#include <string>

#include "support/poison_mutex.hpp"
#include "watching/watcher_events.hpp"

namespace watching {

// A running watcher in the registry: its handle (stop channel, thread, the
// epoch cell its events carry), the path it was registered under, and the
// account-transition epoch that owns it. `owner_epoch` and the handle's
// epoch cell change together.
struct ProjectWatcher {
  WatcherHandle handle;
  std::string path;
  std::uint64_t owner_epoch = 0;
};

// Keyed by the path exactly as the page passed it.
using Registry = support::poison::Mutex<std::map<std::string, ProjectWatcher>>;

}  // namespace watching
