// libFuzzer target for crash markers: any marker file reads as a signal
// whose every field passes the journal's checks (or as none when its first
// line is blank), and a marker written for any failure reads back as what
// was written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/crash_signal.hpp"

namespace {

bool is_digest(std::string_view d) {
  if (d.size() != 16) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check(const diagnostics::crash_signal::CrashSignal& s) {
  if (!diagnostics::crash_signal::is_crash_kind(s.kind)) __builtin_trap();
  if (s.location != diagnostics::crash_signal::kUnknown && !diagnostics::crash_signal::valid_location(s.location))
    __builtin_trap();
  if (s.app_version != diagnostics::crash_signal::kUnknown &&
      !diagnostics::crash_signal::valid_app_version(s.app_version))
    __builtin_trap();
  if (!is_digest(s.digest)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto read = diagnostics::crash_signal::parse_marker(text)) check(*read);

  // The input as a failure: its first third the source file, the rest the message.
  const std::string_view file = text.substr(0, text.size() / 3);
  const std::string_view message = text.substr(file.size());
  const unsigned line = size > 0 ? data[0] * 37u : 0;
  const auto marker = diagnostics::crash_signal::crash_marker_from_panic(message, file, line, "0.1.24");
  const auto read = diagnostics::crash_signal::parse_marker(marker);
  if (!read) __builtin_trap();
  check(*read);
  if (read->kind != diagnostics::crash_signal::classify(message) ||
      read->location != diagnostics::crash_signal::location_text(file, line) || read->app_version != "0.1.24") {
    __builtin_trap();
  }
  return 0;
}
