#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/crash_signal.hpp"
#include "support/result.hpp"

// The fatal-error hook and the commands around the crash and session markers.
// A fatal error is an exception that reaches std::terminate, or one of the
// signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT.
namespace diagnostics::panic_handler {

// Where a failure was raised: std::source_location where the compiler
// provides it, else the same from the builtins it has (clang before 15,
// which builds the fuzz targets).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};
#endif

inline constexpr std::string_view kCrashMarker = "crash_marker";
inline constexpr std::string_view kSessionMarker = "session_open";
inline constexpr std::string_view kLegacyCrashLog = "crash.log";

// An exception that carries where it was raised, so that its crash marker
// names the source file and line.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, SourceLocation where = SourceLocation::current())
      : std::runtime_error(message), file_(where.file_name()), line_(where.line()) {}
  const char* file() const { return file_; }
  unsigned line() const { return line_; }

 private:
  const char* file_;
  unsigned line_;
};

// Installs the hook; the first thing the program does. Everything the signal
// handler needs (paths, the marker line of each signal) is prepared here, so
// that the handler itself only formats into a fixed buffer and writes.
void setup_panic_handler();

// Installs the signal handlers again if another handler has taken a fatal
// signal over since (the web engine's JavaScript runtime does when it
// starts); the replaced handler is called first and decides whether the
// signal is its own. Main thread; cheap when nothing changed.
void reinstall_signal_handlers();

// Ends the process as a fatal error: the crash marker, then abort.
[[noreturn]] void fatal(const std::string& message, SourceLocation where = SourceLocation::current());
// The same for an exception caught in flight: its message, or "Unknown panic".
void report_exception(const std::exception_ptr& error);

// The message of a caught exception: its text, or "Unknown panic".
std::string exception_message(const std::exception_ptr& error);

struct MarkerPaths {
  std::string crash;
  std::string session;
};
// Both marker paths in the application data directory, or
// "no app data dir: {}".
Result<MarkerPaths> marker_paths();

// Removes crash.log from `dir`, ignoring every error.
void remove_legacy_crash_log_at(const std::string& dir);

struct PreviousRunOutcome {
  std::string kind;
  std::string location;
  std::string app_version;
};
nlohmann::ordered_json to_json(const PreviousRunOutcome& outcome);

// Records a consumed crash in the crash journal (the store's writer, in the
// program) and answers whether it did; a failure leaves the marker in place.
using CrashJournal = std::function<bool(const crash_signal::CrashSignal&)>;
Result<std::optional<PreviousRunOutcome>> take_previous_run_outcome(const CrashJournal& journal);
Result<void> mark_session_clean();
Result<void> reopen_session_marker();

}  // namespace diagnostics::panic_handler
