#include "app/command_table.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
  app::startup::Options options;
  options.acl = app::command_table::acl();
  app::startup::run(argc, argv, std::move(options));
}
