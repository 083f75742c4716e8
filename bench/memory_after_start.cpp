// Memory of the whole program 10 s after its start, beside its floor, the
// trivial WebKitGTK page of bench_first_paint (--trivial-page: a view with the
// program's render settings, its page answered by a registered secure scheme
// like the program's), and the same program with its mini window switched on.
// Each repetition starts the three one after the other, each in a fresh home
// and runtime folder (the mini window's switch seeded by the test driver), so
// the figures pair up: the ratio to the floor and the mini window's cost are
// taken within one repetition, and their medians over the repetitions.
//
// Figures per run: the proportional set size (smaps_rollup's Pss) of the
// program's process and every process it started, by kind (main, web, network);
// the anonymous pages of the main and web processes (smaps_rollup's
// Anonymous: what each allocated, apart from the library code it maps);
// and the tree's resident pages counted once however many of its processes map
// them (from pagemap), which, unlike Pss, does not move with what else on the
// machine maps the same library pages. The build's four service addresses
// (QC_WEB_APP_ORIGIN, QC_API_ORIGIN, QC_RELEASE_ORIGIN, QC_ANALYTICS_ORIGIN)
// must point at a port of 127.0.0.1 where nothing answers, e.g. all four
// http://127.0.0.1:47893; a program named by QC_BENCH_PROGRAM must be such a
// build too. Run as root (pagemap's frame numbers), under a display and a
// session bus with the test driver of the same build:
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --
//     build/bench/bench_memory_after_start
// QC_BENCH_PAGES="name=DIR name=DIR …" adds, to each repetition, the trivial
// page's host answering with each built page of DIR instead (bench_first_paint
// --page=DIR; bench/floor_pages.sh builds and names them), each beside the
// same floor: name_resident_MiB, name_resident_ratio, name_web_anon_MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "program_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench_support::build_dir;
using bench_support::program_may_start;
using bench_support::ProgramRun;
using namespace std::chrono_literals;

constexpr auto kSettle = 10s;

// The process and every descendant.
std::set<pid_t> process_tree(pid_t root) {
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
  return tree;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A process's Pss and its anonymous pages (heaps, the script engine's and the
// drawing's buffers: what the page itself makes, apart from library code), in kB.
struct Rollup {
  long pss = 0, anonymous = 0;
};

Rollup rollup_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Rollup r;
  for (std::string key; rollup >> key;) {
    long kb = 0;
    if (key == "Pss:" && rollup >> kb) r.pss += kb;
    if (key == "Anonymous:" && rollup >> kb) r.anonymous += kb;
  }
  return r;
}

// Adds the frame numbers of every resident page of `pid` to `frames`; false
// when pagemap gives no frame numbers (not root).
bool add_resident_frames(pid_t pid, std::unordered_set<std::uint64_t>& frames) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream smaps(dir + "/smaps");
  std::uint64_t start = 0, end = 0;
  bool any_frame = false, any_present = false;
  std::vector<std::uint64_t> entries;
  for (std::string line; std::getline(smaps, line);) {
    // A range line starts "start-end perms …"; a field line "Name: value kB".
    const std::string first_word = line.substr(0, line.find(' '));
    if (first_word.find(':') == std::string::npos) {
      if (std::sscanf(first_word.c_str(), "%lx-%lx", &start, &end) != 2) start = end = 0;
      continue;
    }
    long rss = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &rss) != 1 || rss == 0) continue;
    // Only ranges with something resident, read from pagemap in one go.
    const std::uint64_t first = start / page, count = (end - start) / page;
    entries.resize(count);
    const ssize_t got = ::pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                                static_cast<off_t>(first * sizeof(std::uint64_t)));
    for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(std::uint64_t)); ++i) {
      const std::uint64_t v = entries[i];
      if ((v >> 63 & 1) == 0) continue;  // not present (swapped pages are not resident)
      any_present = true;
      const std::uint64_t frame = v & ((1ULL << 55) - 1);
      if (frame != 0) any_frame = true;
      frames.insert(frame);
    }
  }
  ::close(pagemap);
  return any_frame || !any_present;
}

// One run's figures, in MiB.
struct Memory {
  double pss = 0, main_pss = 0, web_pss = 0, network_pss = 0, resident = 0;
  double main_anonymous = 0, web_anonymous = 0;
  int web_processes = 0;
  bool frames = true;
};

Memory measure(pid_t root) {
  Memory m;
  std::unordered_set<std::uint64_t> frames;
  for (pid_t pid : process_tree(root)) {
    const Rollup r = rollup_kb(pid);
    const double pss = static_cast<double>(r.pss) / 1024.0, anonymous = static_cast<double>(r.anonymous) / 1024.0;
    const std::string name = comm_of(pid);
    m.pss += pss;
    if (pid == root) {
      m.main_pss += pss;
      m.main_anonymous += anonymous;
    } else if (name.starts_with("WebKitWebProces")) {
      m.web_pss += pss;
      m.web_anonymous += anonymous;
      ++m.web_processes;
    } else if (name.starts_with("WebKitNetworkPr")) {
      m.network_pss += pss;
    }
    if (!add_resident_frames(pid, frames)) m.frames = false;
  }
  m.resident = static_cast<double>(frames.size()) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  return m;
}

// A fresh home and runtime folder for one run, removed after it.
class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "qc-bench-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    env_ = bench_support::fresh_home(root_);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::map<std::string, std::string>& env() const { return env_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::map<std::string, std::string> env_;
};

// The program measured: this build's, or another build's (a before/after
// pair) named by QC_BENCH_PROGRAM, whose store this build's driver must read.
fs::path program_path() {
  const char* other = std::getenv("QC_BENCH_PROGRAM");
  return other != nullptr ? fs::path(other) : build_dir() / "quillory-companion";
}

// The mini window is switched on in `home`'s store, as the writer leaves it;
// false when the driver did not say so.
bool switch_mini_window_on(const Home& home) {
  const fs::path in = home.root() / "driver.in", out = home.root() / "driver.out";
  std::ofstream(in) << R"({"id":1,"cmd":"set_floating_window","args":{"enabled":true}})" << '\n';
  {
    ProgramRun driver({(build_dir() / "companion-test-driver").string()}, home.env(), in, out);
    driver.wait(60s);
  }
  // Its reply, among the events the command sent.
  std::ifstream answer(out);
  for (std::string line; std::getline(answer, line);) {
    if (line.starts_with(R"({"id":1,"ok")")) return true;
  }
  return false;
}

// An unlocked keyring on the bus for the whole measurement, in a home of its
// own, so that the program's first look for a stored sign-in finds it
// instead of having the bus start one in the user's real home.
class Keyring {
 public:
  Keyring() {
    const fs::path password = home_.root() / "password";
    std::ofstream(password) << "bench-session-password";
    daemon_.emplace(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
        home_.env(), password);
    // Up once the name is taken on the bus.
    for (int i = 0; i < 100 && !up(); ++i) std::this_thread::sleep_for(100ms);
  }
  bool up() {
    const fs::path out = home_.root() / "owner";
    ProgramRun ask({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                   home_.env(), {}, out);
    ask.wait(10s);
    std::ifstream in(out);
    const std::string reply{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return reply.find("boolean true") != std::string::npos;
  }

 private:
  Home home_;
  std::optional<ProgramRun> daemon_;
};

enum class Subject { kFloor, kPage, kProgram, kProgramWithMini };

// The pages named by QC_BENCH_PAGES, as name and folder.
std::vector<std::pair<std::string, std::string>> extra_pages() {
  std::vector<std::pair<std::string, std::string>> pages;
  const char* list = std::getenv("QC_BENCH_PAGES");
  std::istringstream words(list != nullptr ? list : "");
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) pages.emplace_back(word.substr(0, equals), word.substr(equals + 1));
  }
  return pages;
}

std::optional<Memory> after_start(Subject subject, const std::string& page_dir = {}) {
  Home home;
  if (subject == Subject::kProgramWithMini && !switch_mini_window_on(home)) return std::nullopt;
  const std::string host = (build_dir() / "bench" / "bench_first_paint").string();
  const std::vector<std::string> argv = subject == Subject::kFloor ? std::vector<std::string>{host, "--trivial-page"}
                                        : subject == Subject::kPage
                                            ? std::vector<std::string>{host, "--trivial-page", "--page=" + page_dir}
                                            : std::vector<std::string>{program_path().string()};
  ProgramRun run(argv, home.env(), {},
                 std::getenv("QC_BENCH_KEEP_OUTPUT") != nullptr ? "/tmp/qc-bench-memory.log" : "");
  if (run.pid() <= 0) return std::nullopt;
  std::this_thread::sleep_for(kSettle);
  Memory m = measure(run.pid());
  // A program that ended early, or never started its web process, measured nothing.
  if (m.web_processes == 0) return std::nullopt;
  ::kill(-run.pid(), SIGTERM);
  run.wait(3s);
  return m;
}

void BM_MemoryAfter10s(benchmark::State& state) {
  if (!program_may_start(state, build_dir(), "bench_memory_after_start")) return;
  Keyring keyring;
  if (!keyring.up()) {
    state.SkipWithError("gnome-keyring-daemon did not come up on the bus");
    return;
  }
  for (auto _ : state) {
    const auto floor = after_start(Subject::kFloor);
    const auto program = after_start(Subject::kProgram);
    const auto mini = after_start(Subject::kProgramWithMini);
    if (!floor || !program || !mini) {
      state.SkipWithError(!floor     ? "the trivial page ended early or started no web process"
                          : !program ? "the program ended early or started no web process"
                                     : "the program with its mini window ended early or started no web process");
      return;
    }
    if (!floor->frames || !program->frames || !mini->frames) {
      state.SkipWithError("pagemap gives no frame numbers: run as root");
      return;
    }
    for (const auto& [name, dir] : extra_pages()) {
      const auto page = after_start(Subject::kPage, dir);
      if (!page || !page->frames) {
        state.SkipWithError("a page of QC_BENCH_PAGES ended early or was not measured");
        return;
      }
      state.counters[name + "_resident_MiB"] = page->resident;
      state.counters[name + "_resident_ratio"] = page->resident / floor->resident;
      state.counters[name + "_web_anon_MiB"] = page->web_anonymous;
      state.counters[name + "_main_anon_MiB"] = page->main_anonymous;
    }
    state.counters["floor_pss_MiB"] = floor->pss;
    state.counters["pss_MiB"] = program->pss;
    state.counters["pss_ratio"] = program->pss / floor->pss;
    state.counters["floor_main_MiB"] = floor->main_pss;
    state.counters["main_MiB"] = program->main_pss;
    state.counters["floor_web_MiB"] = floor->web_pss;
    state.counters["web_MiB"] = program->web_pss;
    state.counters["floor_main_anon_MiB"] = floor->main_anonymous;
    state.counters["main_anon_MiB"] = program->main_anonymous;
    state.counters["floor_web_anon_MiB"] = floor->web_anonymous;
    state.counters["web_anon_MiB"] = program->web_anonymous;
    state.counters["floor_net_MiB"] = floor->network_pss;
    state.counters["net_MiB"] = program->network_pss;
    state.counters["floor_resident_MiB"] = floor->resident;
    state.counters["resident_MiB"] = program->resident;
    state.counters["resident_ratio"] = program->resident / floor->resident;
    state.counters["mini_pss_MiB"] = mini->pss;
    state.counters["mini_added_pss_MiB"] = mini->pss - program->pss;
    state.counters["mini_added_resident_MiB"] = mini->resident - program->resident;
    state.counters["mini_web_processes"] = mini->web_processes;
  }
}
BENCHMARK(BM_MemoryAfter10s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Five repetitions unless told otherwise: a before/after comparison
// alternates the two builds one repetition at a time
// (--benchmark_repetitions=1), so that what else runs on the machine
// meanwhile falls on both alike.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char five[] = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, five);  // a later flag of the caller's wins
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
