#include <string>
#include <vector>

#include "app_dirs.hpp"
#include "debug_log.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  debug_log::init(app_dirs::app_data_dir(), args);
  logging::info(logging::ROOT_TARGET, "event=app.started");
  return 0;
}
