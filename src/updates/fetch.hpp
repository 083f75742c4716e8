#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

// HTTPS GETs for the updater over libcurl: HTTPS only (a redirect to any other
// scheme is refused), peer and host verification on, a byte cap per answer.
// Blocking; call from a worker thread, never the event loop.
namespace updates {

struct Trust {
  // Set by tests only, to trust their throwaway CA instead of the system
  // store; nothing in the program sets it.
  std::optional<std::filesystem::path> test_ca_file;
};

struct Sink {
  // Once, before the first chunk: the announced length, when there is one.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  // Each chunk in order; an error stops the transfer and is its answer.
  std::function<Result<void>(std::string_view)> on_chunk;
};

// Whether the text parses as a URL with the https scheme and a host.
bool is_https_url(const std::string& url);

// Streams the body of a successful (2xx) answer into `sink`. Errors:
// "refused a non-https address", "update server answered with status {n}",
// "update answer exceeds {n} bytes", "update request failed: {reason}", or
// the sink's own error.
[[nodiscard]] Result<void> https_get(const std::string& url, const Trust& trust, std::uint64_t max_bytes,
                                     const Sink& sink);

// The whole body as text, under the same rules.
[[nodiscard]] Result<std::string> https_get_text(const std::string& url, const Trust& trust, std::uint64_t max_bytes);

}  // namespace updates
