// Start-up of the whole program to the first paint of its page, and the memory
// of the program with its web processes 10 s after start, beside the floor: a
// trivial WebKitGTK window (this program run with --trivial-window) that loads
// a small page. Both are timed the same way: from the exec to the moment the
// page's heading is in the window's accessibility tree, which the web process
// reports once the page has been laid out and painted. Run under a display and
// a session bus: xvfb-run -a dbus-run-session -- build/bench/bench_startup
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Measures a program from outside by spawning it as a child, either the companion or this same
// binary in its window mode. Each iteration makes a fresh home, starts a Run on it, observes the
// process, and removes the home only after the Run's scope has closed and its group has been
// killed. One benchmark polls the accessibility tree until the heading appears; the other waits
// and sums memory from /proc. Argument 0 selects the companion and 1 the window.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The heading text must equal the string has_heading compares with, or the floor would run into
// the 60 s limit.
int trivial_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Trivial");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 760);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html lang=en><body><main><h1>Quillory Companion</h1>"
                            "<p>A small page.</p><button>Sign in</button></main></body></html>",
                            "companion://localhost/");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// A started program in a process group of its own, with a fresh home; ended with its group.
class Run {
 public:
  Run(const std::vector<std::string>& argv, const fs::path& home) {
    std::map<std::string, std::string> env;
    // The environment goes through a map so that the overrides below replace inherited entries
    // instead of duplicating them. Splitting at the first '=' keeps a value that itself contains
    // '=' whole.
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
    // These arrays point into `strings` and `copy`, so both must be complete before pointers are
    // taken and must outlive the spawn.
    std::vector<char*> envp, args;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id, which is what lets the destructor signal the
    // whole group through -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Run() {
    // After a failed spawn pid_ is -1, and negating it would send the signal to process 1.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Depth-first search that stops at the first match; the depth limit bounds the walk. Errors are
// not collected: a null role or name simply counts as no match.
bool has_heading(AtspiAccessible* a, int depth) {
  if (depth > 30) return false;
  gchar* role = atspi_accessible_get_role_name(a, nullptr);
  const bool heading = role != nullptr && std::string(role) == "heading";
  g_free(role);
  if (heading) {
    gchar* name = atspi_accessible_get_name(a, nullptr);
    const bool ours = name != nullptr && std::string(name) == "Quillory Companion";
    g_free(name);
    if (ours) return true;
  }
  const int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (c == nullptr) continue;
    const bool found = has_heading(c, depth + 1);
    // Each child comes with a reference of its own, so it is released before the early return.
    g_object_unref(c);
    if (found) return true;
  }
  return false;
}

// Whether the page's heading of the program with this process id is painted.
bool painted(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  bool found = false;
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
      // Drops what libatspi has cached for the application, so that each poll sees the tree as it
      // is now.
      atspi_accessible_clear_cache(app);
      found = has_heading(app, 0);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// Proportional set size in kB of the process and every descendant.
long tree_pss_kb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or ')', hence the last
    // one. From "42 (a) b) S 7", close + 2 lands on 'S' and the parent read is 7. A process that
    // ended meanwhile gives an empty line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    pid_t ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> tree = {root};
  // Repeats until a pass adds nothing, because a child may have a lower pid than its parent. With
  // root 900, 50 under 900 and 40 under 50, the first pass adds 50 and the second 40.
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
      // Shared pages are divided among their users in this figure, so adding processes up does not
      // count them twice.
      if (key == "Pss:" && rollup >> kb) total += kb;
    }
  }
  return total;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> program(bool trivial) {
  if (trivial) return {self_path(), "--trivial-window"};
  // Two levels up from this binary: build/bench/bench_startup leads to build/quillory-companion.
  return {(fs::path(self_path()).parent_path().parent_path() / "quillory-companion").string()};
}

fs::path fresh_home() {
  std::string pattern = (fs::temp_directory_path() / "qc-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_StartToFirstPaint(benchmark::State& state) {
  const bool trivial = state.range(0) == 1;
  state.SetLabel(trivial ? "trivial WebKitGTK window (floor)" : "quillory-companion");
  for (auto _ : state) {
    const fs::path home = fresh_home();
    // Taken after the home exists, so creating it is not timed, while building the environment and
    // spawning are.
    const auto start = Clock::now();
    {
      Run run(program(trivial), home);
      while (!painted(run.pid())) {
        if (Clock::now() - start > std::chrono::seconds(60)) {
          state.SkipWithError("no first paint within 60 s");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Read while the Run is still alive, so killing and reaping it stay out of the time.
      // Resolution is limited by the 5 ms sleep plus one tree walk.
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    fs::remove_all(home);
  }
}
BENCHMARK(BM_StartToFirstPaint)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MemoryAfter10s(benchmark::State& state) {
  const bool trivial = state.range(0) == 1;
  state.SetLabel(trivial ? "trivial WebKitGTK window (floor)" : "quillory-companion");
  for (auto _ : state) {
    const fs::path home = fresh_home();
    {
      Run run(program(trivial), home);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      // The result is this counter; the benchmark's own time is mostly the fixed sleep.
      state.counters["pss_MiB"] = static_cast<double>(tree_pss_kb(run.pid())) / 1024.0;
    }
    fs::remove_all(home);
  }
}
BENCHMARK(BM_MemoryAfter10s)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come first: the spawned copy only shows the window and never starts benchmarks of its
  // own.
  if (argc > 1 && std::string(argv[1]) == "--trivial-window") return trivial_window();
  atspi_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  atspi_exit();
  return 0;
}
