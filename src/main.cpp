#include <malloc.h>

#include <cstdlib>

#include "app/startup.hpp"
#include "host/acl.hpp"

int main(int argc, char** argv) {
  // glibc gives each thread that allocates an arena of its own, up to eight
  // per core, and keeps what each one grew: the pools, the watchers and the
  // web engine's threads held dozens, a few MiB that only grew. Two are
  // enough for a program whose threads mostly wait. Set before any thread
  // starts; MALLOC_ARENA_MAX in the environment still decides when given.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  app::startup::Options options;
  options.acl = host::product_acl();
  app::startup::run(argc, argv, std::move(options));
}
