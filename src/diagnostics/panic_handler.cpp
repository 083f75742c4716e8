#include "diagnostics/panic_handler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "diagnostics/thread_signal_stack.hpp"
#include "support/app_dirs.hpp"
#include "support/build_info.hpp"

namespace diagnostics::panic_handler {

namespace {

// Prepared once by setup_panic_handler and only read afterwards, so the
// signal handler can use them without locks or allocation.
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kLineMax = 160;
char g_dir[kPathMax] = {};     // the application data directory, empty: none
char g_marker[kPathMax] = {};  // the crash marker inside it

struct SignalLine {
  int signo;
  int code;  // 0: any
  const char* message;
  char line[kLineMax];
  std::size_t length;
};

// The first entry matching the signal (and code) is used.
SignalLine g_lines[] = {
    {SIGFPE, FPE_INTOVF, "fatal signal SIGFPE: attempt to compute with overflow", {}, 0},
    {SIGFPE, 0, "fatal signal SIGFPE: attempt to divide by zero", {}, 0},
    {SIGSEGV, 0, "fatal signal SIGSEGV: invalid memory reference", {}, 0},
    {SIGBUS, 0, "fatal signal SIGBUS: bus error", {}, 0},
    {SIGILL, 0, "fatal signal SIGILL: illegal instruction", {}, 0},
    {SIGABRT, 0, "fatal signal SIGABRT: aborted", {}, 0},
};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe: mkdir for each missing parent, then open, write, close.
void write_marker_raw(const char* line, std::size_t length) {
  if (g_dir[0] == '\0') return;
  char partial[kPathMax];
  std::size_t n = 0;
  for (; g_dir[n] != '\0' && n + 1 < kPathMax; ++n) {
    partial[n] = g_dir[n];
    if (g_dir[n] == '/' && n > 0) {
      partial[n] = '\0';
      ::mkdir(partial, 0777);
      partial[n] = '/';
    }
  }
  partial[n] = '\0';
  ::mkdir(partial, support::app_dirs::kPrivateDirMode);
  const int fd = ::open(g_marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, support::app_dirs::kPrivateFileMode);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t w = ::write(fd, line + done, length - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// Set once the first fatal signal has written its marker: a second fault (on
// another thread, or the same one re-entering) must not rewrite it.
std::atomic_flag g_marked = ATOMIC_FLAG_INIT;

// The handler each signal had before ours replaced it at the second
// installation (the web engine's), called first; empty: none.
struct sigaction g_previous[NSIG] = {};
// Set while the previous handler runs, so that its call back into ours (it
// chains to the handler it replaced, our first one) ends the process.
volatile sig_atomic_t g_in_previous = 0;

void on_fatal_signal(int signo, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == on_fatal_signal;
}

// The previous handler is a function of its own.
bool has_previous(int signo) {
  const auto& p = g_previous[signo];
  if ((p.sa_flags & SA_SIGINFO) != 0) return p.sa_sigaction != nullptr && p.sa_sigaction != on_fatal_signal;
  return p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN && p.sa_handler != nullptr;
}

void call_previous(int signo, siginfo_t* info, void* context) {
  const auto& p = g_previous[signo];
  if ((p.sa_flags & SA_SIGINFO) != 0) {
    p.sa_sigaction(signo, info, context);
  } else {
    p.sa_handler(signo);
  }
}

// Writes the marker (once), restores the default action and raises the
// signal again: it is blocked while this handler runs, so the process ends
// with it as soon as the handler returns, whoever called the handler.
void record_and_end(int signo, const siginfo_t* info) {
  if (!g_marked.test_and_set()) {
    for (const auto& l : g_lines) {
      if (l.signo == signo && (l.code == 0 || (info != nullptr && info->si_code == l.code))) {
        write_marker_raw(l.line, l.length);
        break;
      }
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  ::raise(signo);
}

void on_fatal_signal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (g_in_previous == 0 && signo > 0 && signo < NSIG && has_previous(signo)) {
    // The web engine's handler sees its own faults first and recovers from
    // them; any other it hands back to us (or resets to the default action).
    g_in_previous = 1;
    call_previous(signo, info, context);
    g_in_previous = 0;
    struct sigaction now {};
    ::sigaction(signo, nullptr, &now);
    const bool ending = !is_ours(now);
    if (ending) record_and_end(signo, info);
    errno = saved_errno;
    return;
  }
  record_and_end(signo, info);
  errno = saved_errno;
}

void install_handlers(bool keep_previous) {
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // On the alternate stack, so an exhausted main-thread stack still leaves a marker.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) {
    struct sigaction old {};
    ::sigaction(s, &sa, &old);
    if (keep_previous && !is_ours(old)) g_previous[s] = old;
  }
}

void write_marker(const std::string& message, const char* file, unsigned line) {
  const std::string text = crash_signal::crash_marker_from_panic(message, file, line, support::build_info::kVersion);
  write_marker_raw(text.data(), text.size());
}

// The marker is written; abort must not overwrite it with its own.
[[noreturn]] void abort_quietly() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGABRT, &dfl, nullptr);
  std::abort();
}

[[noreturn]] void on_terminate() {
  report_exception(std::current_exception());
  abort_quietly();
}

void copy_into(char* dest, const std::string& src) {
  if (src.size() + 1 > kPathMax) {
    dest[0] = '\0';
    return;
  }
  std::memcpy(dest, src.c_str(), src.size() + 1);
}

}  // namespace

std::string exception_message(std::exception_ptr error) {
  if (!error) return "Unknown panic";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown panic";
  }
}

void report_panic(const std::string& message, const char* file, unsigned line) { write_marker(message, file, line); }

void fatal(const std::string& message, SourceLocation where) {
  write_marker(message, where.file_name(), where.line());
  abort_quietly();
}

void report_exception(std::exception_ptr error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Panic& p) {
      write_marker(p.what(), p.file(), p.line());
      return;
    } catch (...) {
    }
  }
  write_marker(exception_message(error), "", 0);
}

void setup_panic_handler() {
  if (auto dir = support::app_dirs::app_data_dir()) {
    copy_into(g_dir, dir->string());
    copy_into(g_marker, (*dir / kCrashMarker).string());
    if (g_marker[0] == '\0') g_dir[0] = '\0';
  }
  for (auto& l : g_lines) {
    const std::string text = crash_signal::crash_marker_from_panic(l.message, "", 0, support::build_info::kVersion);
    const std::size_t n = std::min(text.size(), kLineMax);
    std::memcpy(l.line, text.data(), n);
    l.length = n;
  }

  // Room to write the marker (and run a chained handler) when the main
  // thread's stack is exhausted.
  static char alt_stack[256 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  install_handlers(false);
  std::set_terminate(on_terminate);
  thread_signal_stack::enable();
}

void reinstall_signal_handlers() {
  for (int s : kSignals) {
    struct sigaction now {};
    ::sigaction(s, nullptr, &now);
    if (!is_ours(now)) {
      install_handlers(true);
      return;
    }
  }
}

Result<MarkerPaths> marker_paths() {
  auto dir = support::app_dirs::app_data_dir();
  if (!dir) return Err{"no app data dir: neither XDG_DATA_HOME nor HOME names a directory"};
  return MarkerPaths{(*dir / kCrashMarker).string(), (*dir / kSessionMarker).string()};
}

void remove_legacy_crash_log_at(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(dir) / kLegacyCrashLog, ignored);
}

nlohmann::ordered_json to_json(const PreviousRunOutcome& outcome) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = outcome.kind;
  j["location"] = outcome.location;
  j["app_version"] = outcome.app_version;
  return j;
}

Result<std::optional<PreviousRunOutcome>> take_previous_run_outcome(const CrashJournal& journal) {
  auto paths = marker_paths();
  if (!paths.ok()) return Err{paths.error()};
  auto signal = crash_signal::take_previous_run_outcome_at_with(paths->crash, paths->session,
                                                                std::to_string(::getpid()), journal);
  if (!signal.ok()) return Err{signal.error()};
  remove_legacy_crash_log_at(std::filesystem::path(paths->crash).parent_path().string());
  if (!signal.value()) return std::optional<PreviousRunOutcome>{};
  const auto& s = *signal.value();
  return std::optional<PreviousRunOutcome>(PreviousRunOutcome{s.kind, s.location, s.app_version});
}

Result<void> mark_session_clean() {
  auto paths = marker_paths();
  if (!paths.ok()) return Err{paths.error()};
  return crash_signal::clear_session_marker_at(paths->session);
}

Result<void> reopen_session_marker() {
  auto paths = marker_paths();
  if (!paths.ok()) return Err{paths.error()};
  return crash_signal::open_session_marker_at(paths->session, std::to_string(::getpid()));
}

}  // namespace diagnostics::panic_handler
