#pragma once

#include "host/acl.hpp"
#include "host/dispatch.hpp"

// The application's commands as the page calls them. The program and the
// test driver both register from here, so every command that lands is
// reachable through both.
namespace app::command_table {

void register_all(host::Dispatcher& commands);
// The plugin commands the application itself answers ("plugin:...").
void register_plugins(host::Dispatcher& plugins);
// Who may call what: the framework's grants and each command of
// `register_all` from the windows its row names.
host::Acl acl();

}  // namespace app::command_table
