#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

// The operations behind the debug-log commands of the web interface.
namespace diagnostics::debug_log {

// Whether the log is on for this launch.
bool debug_log_enabled();

// The log file's path as text; "debug log is not enabled for this launch" while off.
Result<std::string> debug_log_path();

bool debug_log_persisted_enabled(const std::optional<std::filesystem::path>& data_dir);

Result<void> set_debug_log_enabled(const std::optional<std::filesystem::path>& data_dir, bool enabled);

// Relays an allow-listed web-interface entry; refused entries are dropped silently.
void append_frontend_log(std::string_view level, std::string_view code, std::optional<std::int64_t> num);

}  // namespace diagnostics::debug_log
