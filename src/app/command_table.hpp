#pragma once

#include "host/dispatch.hpp"

// The application's commands as the page calls them. The program and the
// test driver both register from here, so every command that lands is
// reachable through both.
namespace app::command_table {

void register_all(host::Dispatcher& commands);
// The plugin commands the application itself answers ("plugin:...").
void register_plugins(host::Dispatcher& plugins);

}  // namespace app::command_table
