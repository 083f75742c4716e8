#include <string>
#include <vector>

#include "app_dirs.hpp"
#include "command_table.hpp"
#include "debug_log.hpp"
#include "host/acl.hpp"
#include "host/config.hpp"
#include "host/shell.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  debug_log::init(app_dirs::app_data_dir(), args);
  logging::info(logging::ROOT_TARGET, "event=app.started");

  host::Shell shell(host::build_config(), host::product_acl());
  command_table::register_all(shell.router().commands());
  shell.on_setup([](host::Shell& s) { s.register_url_schemes(); });
  return shell.run(argc, argv);
}
