#include "command_table.hpp"

namespace command_table {

void register_all(host::Dispatcher& commands) {
  (void)commands;  // the command rows arrive with their owning modules
}

}  // namespace command_table
