#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/app_state.hpp"
#include "host/acl.hpp"
#include "host/shell.hpp"
#include "support/result.hpp"

// The program's start: the crash hook, the application and its shared state,
// the setup step in the first instance, and the session marker's removal at
// the final exit.
namespace app::startup {

struct Options {
  host::Acl acl;
  host::ShellOptions shell;
  // Commands added after the application's own (test programs).
  std::function<void(host::Dispatcher&)> extra_commands;
  // Runs at the end of a successful setup step (test programs).
  std::function<void(host::Shell&)> after_setup;
  // Builds the application's configuration (replaced only by tests).
  std::function<host::Config()> build_config;
};

// Does not return: the process ends with the loop's status once the session
// marker is removed, without tearing down what running threads may still use.
[[noreturn]] void run(int argc, char** argv, Options options);

// The text of an informational launch ("--help", "-h", "--version", "-V"
// among the arguments after the program name): printed, then the program
// ends without a window. Nothing for any other launch.
std::optional<std::string> information_request(std::span<const std::string> args);

// The setup steps that need no window: application data directory (or "."),
// the program's data, configuration and cache folders made private (folders
// 0700, files 0600, the web engine's storage among them), legacy crash log,
// database, offline-queue sweep, then the handle into the shared state.
// Returns the directory used.
std::string prepare_store(AppState& state);

// The setup step, on the main thread of the first instance. Fails only when
// the tray cannot be created.
Result<void> setup(host::Shell& shell, AppState& state, std::span<const std::string> args);

}  // namespace app::startup
