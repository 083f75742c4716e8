#pragma once

// Waiting on a file another process writes: woken by inotify on the file's
// folder each time something there is written, created or moved in, rather
// than reading it again on a timer.

#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "helpers/temp_dir.hpp"
#include "support/unique_fd.hpp"

namespace test_support {

// The file's text once `done` holds for it, or its text when `limit` passes
// first. The folder must exist; the file need not yet.
inline std::string wait_for_file(const std::filesystem::path& file, const std::function<bool(const std::string&)>& done,
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  const support::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const bool watching = watch.valid() && ::inotify_add_watch(watch.get(), file.parent_path().c_str(),
                                                             IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Read after the watch is in place, so a write in between still wakes us.
  for (std::string text = read_file(file);; text = read_file(file)) {
    if (done(text)) return text;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!watching || left <= 0) return text;
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char events[4096];
    while (::read(watch.get(), events, sizeof events) > 0) {
    }
  }
}

}  // namespace test_support
