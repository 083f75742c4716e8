#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

namespace detail {

// The process groups of the children still running, so that a test that
// crashes ends them first: left running they keep its output open, and the
// test runner waits for them until its time limit.
inline constexpr int kMaxLiveGroups = 64;
inline std::atomic<pid_t> live_groups[kMaxLiveGroups];

inline void remember_group(pid_t pid) {
  for (auto& slot : live_groups) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

inline void forget_group(pid_t pid) {
  for (auto& slot : live_groups) {
    pid_t it = pid;
    if (slot.compare_exchange_strong(it, 0)) return;
  }
}

inline void reap_and_die(int sig) {
  for (auto& slot : live_groups) {
    if (const pid_t pid = slot.load(); pid > 0) ::kill(-pid, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// On a fatal signal of the main thread, the children's groups are killed and
// the signal takes its course. A handler already there (a sanitizer's) stays.
inline void install_crash_reaper() {
  static const bool installed = [] {
    // Its own stack: a test that overflows its stack has none left to run on.
    static char stack[64 * 1024];
    stack_t alt{};
    alt.ss_sp = stack;
    alt.ss_size = sizeof stack;
    ::sigaltstack(&alt, nullptr);
    for (const int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
        continue;
      struct sigaction reap {};
      reap.sa_handler = reap_and_die;
      reap.sa_flags = SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&reap.sa_mask);
      ::sigaction(sig, &reap, nullptr);
    }
    return true;
  }();
  (void)installed;
}

}  // namespace detail

// A child process with pipes to its stdin and stdout, read line by line with
// generous time limits. Killed (whole process group) if still running at the end.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
               bool capture_stdout = true) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    if (capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_overrides) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    detail::install_crash_reaper();
    detail::remember_group(pid_);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
  ~ChildProcess() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    if (!exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    detail::forget_group(pid_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_line(const std::string& line) {
    std::string s = line + "\n";
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
      const auto n = ::write(in_, p, left);
      if (n <= 0) throw std::runtime_error("write to child failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line, or nothing at end of output or after the time limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        if (!buffer_.empty()) {
          std::string rest = std::move(buffer_);
          buffer_.clear();
          return rest;
        }
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Exit status, or -1 when it has not ended within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// A private session bus for one test, so that single-instance programs of
// parallel tests never meet.
class SessionBus {
 public:
  SessionBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}) {
    auto line = daemon_.read_line(std::chrono::seconds(20));
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = *line;
  }
  const std::string& address() const { return address_; }

 private:
  ChildProcess daemon_;
  std::string address_;
};

// A display of its own, for tests that need input focus or a clean screen.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1280x800x24")
      : server_({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, {}) {
    auto line = server_.read_line(std::chrono::seconds(30));
    if (!line || line->empty()) throw std::runtime_error("Xvfb gave no display");
    name_ = ":" + *line;
  }
  const std::string& name() const { return name_; }

 private:
  ChildProcess server_;
  std::string name_;
};

}  // namespace test_support
