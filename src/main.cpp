#include <string>
#include <vector>

#include "app_dirs.hpp"
#include "command_table.hpp"
#include "debug_log.hpp"
#include "host/acl.hpp"
#include "host/config.hpp"
#include "host/desktop_entry.hpp"
#include "host/shell.hpp"
#include "log_event.hpp"
#include "logging.hpp"

namespace {

// The program's own start-up steps, once the main window exists.
void setup(host::Shell& shell) {
  const auto schemes = shell.config().deep_link_schemes;
  // Registration runs helper programs; keep it off the main loop.
  shell.app().runtime().spawn([schemes] {
    auto r = desktop_entry::register_url_schemes(schemes);
    if (!r.ok() && logging::enabled(logging::Level::Warn)) {
      logging::warn(logging::ROOT_TARGET, "deep link registration failed: kind=" + log_event::error_kind_of(r.error()));
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  debug_log::init(app_dirs::app_data_dir(), args);
  logging::info(logging::ROOT_TARGET, "event=app.started");

  host::Shell shell(host::build_config(), host::product_acl());
  command_table::register_all(shell.router().commands());
  shell.on_setup(setup);
  return shell.run(argc, argv);
}
