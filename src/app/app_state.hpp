#pragma once

// The program's long-lived shared objects: the core state (transition epoch,
// database) extended with the shell's own parts. Lock order: the transition
// guard first, then the watcher registry or the database, each released
// before the guard; the mini status mutex alone.

#include <memory>
#include <optional>

#include "app/mini_window/mini_status.hpp"
#include "app/source_removal.hpp"
#include "host/app_handle.hpp"
#include "state/core_state.hpp"
#include "watching/registry.hpp"

namespace app {

class AppState : public state::CoreState {
 public:
  using CoreState::CoreState;

  support::poison::Mutex<std::optional<floating::MiniStatus>> last_mini_status;
  watching::Registry watchers;
};

// Installs the state under its own type and, sharing its lifetime, under the
// types the lower subsystems ask for: the core state and the watcher registry;
// with them the source registry's hooks into watching.
inline void manage(host::AppHandle& app, const std::shared_ptr<AppState>& state) {
  app.manage<AppState>(state);
  app.manage<state::CoreState>(std::shared_ptr<state::CoreState>(state, state.get()));
  app.manage<watching::Registry>(std::shared_ptr<watching::Registry>(state, &state->watchers));
  app.manage<syncing::sources::SourceRemovalHooks>(
      std::make_shared<syncing::sources::SourceRemovalHooks>(source_removal::hooks()));
}

}  // namespace app
