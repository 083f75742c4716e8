#include "host/acl.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
  startup::Options options;
  options.acl = host::product_acl();
  startup::run(argc, argv, std::move(options));
}
