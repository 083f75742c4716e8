#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/logging.hpp"
#include "support/result.hpp"

// The opt-in plain-text debug log: off unless switched on for this launch by
// QUILLORY_COMPANION_DEBUG_LOG, --debug-log or the debug_log_enabled marker.
namespace diagnostics::debug_log {

inline constexpr std::string_view kEnvVar = "QUILLORY_COMPANION_DEBUG_LOG";
inline constexpr std::string_view kFlag = "--debug-log";
inline constexpr std::string_view kFileName = "debug.log";
inline constexpr std::string_view kMarkerName = "debug_log_enabled";
// The file's cap: a line that would take it past this first moves it to
// "debug.log.1" (replacing an older one), so neither file grows beyond it.
inline constexpr std::uint64_t kMaxBytes = 10ULL * 1024 * 1024;
// A message longer than this (after redaction and escaping) is cut there,
// with the number of bytes left out written after it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} * 1024;

// The environment switch: trimmed and lower-cased, one of 1, on, yes, true.
// A value that is not valid UTF-8 counts as unset.
bool env_switch_on(const char* value);

// Whether the log is on, given the environment value, the process arguments
// (program name included) and whether the marker exists.
bool switched_on(const char* env_value, std::span<const std::string> args, bool persisted);

// Decides once per process whether the log is on; when it is, installs the
// sink and writes the first line. Never fails.
void init(const std::optional<std::filesystem::path>& data_dir, std::span<const std::string> args);

// Appends one line; does nothing while the log is off. Never fails.
void write_line(std::string_view target, std::string_view level, std::string_view message);

// The log file of this launch, when the log is on.
std::optional<std::filesystem::path> log_path();

bool is_persisted_enabled(const std::optional<std::filesystem::path>& data_dir);
Result<void> set_persisted_enabled(const std::optional<std::filesystem::path>& data_dir, bool enabled);

class FileLogger final : public logging::Sink {
 public:
  bool enabled(logging::Level level, std::string_view target) const override;
  void log(const logging::Record& record) override;
  void flush() override {}
};

extern FileLogger LOGGER;

}  // namespace diagnostics::debug_log
