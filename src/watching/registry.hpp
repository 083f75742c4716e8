#pragma once

// The registry of running source watchers: source path to watcher. The
// application shell holds it beside the core state; watching code reaches it
// through the application handle.

#include <cstdint>
#include <map>
#include <string>

#include "support/poison_mutex.hpp"

namespace state {

// A running watcher in the registry. The watcher loops add their handle
// (stop channel, thread, shared epoch); the registry only stores entries.
struct ProjectWatcher {
  std::string path;
  std::uint64_t owner_epoch = 0;
};

}  // namespace state

namespace watching {

using Registry = poison::Mutex<std::map<std::string, state::ProjectWatcher>>;

}  // namespace watching
