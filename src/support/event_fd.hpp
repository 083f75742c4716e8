#pragma once

// An eventfd as a wake-up a loop's poll can wait on: readable while anything
// posted to it has not been taken.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace support {

// Non-blocking and closed on exec; `flags` may add EFD_SEMAPHORE, for one
// take per post. Error: the system's, when it refuses an eventfd.
inline Outcome<UniqueFd, std::error_code> make_event_fd(int flags = 0) {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | flags));
  if (!fd.valid()) return std::error_code(errno, std::generic_category());
  return fd;
}

// Only a counter at its limit refuses a post, and it is readable then anyway.
inline void post_event(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Takes what was posted (one post, on a semaphore eventfd) without waiting;
// false when nothing was.
inline bool take_event(int fd) {
  std::uint64_t taken = 0;
  while (true) {
    if (::read(fd, &taken, sizeof taken) == sizeof taken) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace support
