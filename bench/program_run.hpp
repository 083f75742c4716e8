#pragma once

// What the benchmarks that start the whole program share: a started process
// in a group of its own, ended with its group, and the refusals that keep a
// signed-out or seeded program from reaching any service but one on this
// machine. QC_BENCH_SERVICE_ORIGINS is the build's service addresses.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_support {

// A child process in a process group of its own, with the environment
// changed by `env`, stdin read from `in` and stdout written to `out` (both
// /dev/null when empty). Its group is killed at the end.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& in = {}, const std::filesystem::path& out = {}) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string in_path = in.empty() ? "/dev/null" : in.string();
    const std::string out_path = out.empty() ? "/dev/null" : out.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The exit status once it ended by itself within `limit`; -1 otherwise.
  int wait(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The folders a writer's login gives a program, made under `root`, and the
// environment that points the program at them.
inline std::map<std::string, std::string> fresh_home(const std::filesystem::path& root) {
  for (const char* d : {"home", "runtime", "data", "config", "cache"}) std::filesystem::create_directories(root / d);
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  return {{"HOME", (root / "home").string()},
          {"XDG_RUNTIME_DIR", (root / "runtime").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()}};
}

// The build folder of the running benchmark program (it sits in bench/).
inline std::filesystem::path build_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// Whether every service address the program was built with is on this
// machine, so that the program sends nothing elsewhere.
inline bool service_is_local() {
  std::istringstream origins(QC_BENCH_SERVICE_ORIGINS);
  for (std::string origin; origins >> origin;) {
    if (!origin.starts_with("http://127.0.0.1:")) return false;
  }
  return true;
}

// Skips the benchmark with the reason, and answers false, unless the program
// of `build` may be started here: local service addresses, a display and a
// session bus, and the test driver that seeds it.
inline bool program_may_start(benchmark::State& state, const std::filesystem::path& build, const std::string& name) {
  if (!service_is_local()) {
    state.SkipWithError("needs a build whose service addresses are http://127.0.0.1:<a port nothing answers on>");
    return false;
  }
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    state.SkipWithError(("needs a display and a session bus: xvfb-run -a dbus-run-session -- " + name).c_str());
    return false;
  }
  if (!std::filesystem::exists(build / "companion-test-driver")) {
    state.SkipWithError("needs the test driver of this build (QC_BUILD_TESTS)");
    return false;
  }
  return true;
}

}  // namespace bench_support
