#pragma once

#include "host/dispatch.hpp"

// The application's commands as the page calls them. The program and the
// test driver both register from here, so every command that lands is
// reachable through both.
namespace command_table {

void register_all(host::Dispatcher& commands);

}  // namespace command_table
