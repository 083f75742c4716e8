/*
 * Thin entry points over the debug log, for its state, its path, its persisted switch and lines
 * from the webview. Changing the switch touches only the marker file, so this launch's log stays
 * as it was.
 */
#include "diagnostics/debug_log_commands.hpp"

#include "diagnostics/debug_log.hpp"
#include "diagnostics/log_event.hpp"
#include "support/text.hpp"

namespace diagnostics::debug_log {

bool debug_log_enabled() { return ::diagnostics::debug_log::log_path().has_value(); }

Result<std::string> debug_log_path() {
  const auto path = ::diagnostics::debug_log::log_path();
  if (!path) return Err{"debug log is not enabled for this launch"};
  // A native path may hold bytes that are not UTF-8.
  return support::text::utf8_lossy(path->native());
}

bool debug_log_persisted_enabled(const std::optional<std::filesystem::path>& data_dir) {
  return ::diagnostics::debug_log::is_persisted_enabled(data_dir);
}

Result<void> set_debug_log_enabled(const std::optional<std::filesystem::path>& data_dir, bool enabled) {
  return ::diagnostics::debug_log::set_persisted_enabled(data_dir, enabled);
}

// The level and text written are those frontend_line returns; when it returns nothing, the entry
// is dropped silently.
void append_frontend_log(std::string_view level, std::string_view code, std::optional<std::int64_t> num) {
  if (auto entry = log_event::frontend_line(level, code, num)) {
    ::diagnostics::debug_log::write_line("webview", entry->level, entry->line);
  }
}

}  // namespace diagnostics::debug_log
