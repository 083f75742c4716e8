// Memory of the whole program 10 s after its start: the proportional set size
// (PSS) of the program and every process it started (its web processes),
// beside the floor, the trivial WebKitGTK page of bench_first_paint
// (--trivial-page). Start-up to first paint is bench_first_paint's.
// Run under a display and a session bus:
//   xvfb-run -a dbus-run-session -- build/bench/bench_memory_after_start
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A started program in a process group of its own, with a fresh home; ended with its group.
class Run {
 public:
  Run(const std::vector<std::string>& argv, const fs::path& home) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Run() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Proportional set size in kB of the process and every descendant.
long tree_pss_kb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    pid_t ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.count(ppid) != 0 && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (pid_t pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string key; rollup >> key;) {
      long kb = 0;
      if (key == "Pss:" && rollup >> kb) total += kb;
    }
  }
  return total;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> program(bool trivial) {
  const fs::path bench = fs::path(self_path()).parent_path();
  if (trivial) return {(bench / "bench_first_paint").string(), "--trivial-page"};
  return {(bench.parent_path() / "quillory-companion").string()};
}

fs::path fresh_home() {
  std::string pattern = (fs::temp_directory_path() / "qc-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_MemoryAfter10s(benchmark::State& state) {
  const bool trivial = state.range(0) == 1;
  state.SetLabel(trivial ? "trivial WebKitGTK page (floor)" : "quillory-companion");
  for (auto _ : state) {
    const fs::path home = fresh_home();
    {
      Run run(program(trivial), home);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      state.counters["pss_MiB"] = static_cast<double>(tree_pss_kb(run.pid())) / 1024.0;
    }
    fs::remove_all(home);
  }
}
BENCHMARK(BM_MemoryAfter10s)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
