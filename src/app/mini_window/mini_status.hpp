#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::floating {

// The status the web interface publishes for the mini view. Only the record
// lives here so that the shared state can hold it; its reader, writer and
// limits belong to the mini window module.
struct MiniStatus {
  std::optional<std::string> state;
  std::optional<std::uint32_t> open_count;
  std::vector<std::string> kinds;

  bool operator==(const MiniStatus&) const = default;
};

}  // namespace app::floating
