#include "app/startup.hpp"
#include "host/acl.hpp"

int main(int argc, char** argv) {
  app::startup::Options options;
  options.acl = host::product_acl();
  app::startup::run(argc, argv, std::move(options));
}
