// The watcher loops against their designed floors, on real folders under
// real inotify.
//
// Save to event: the time from the last write of a save to its
// "…changes-detected" (floor: 5 s quiet + 1.5 s stable for a bundle, 2 s +
// 1.5 s for a screenplay).
//
// Idle cost in this process: 0 (the floor) or 20 watched sources at rest for
// 60 s, as CPU time of this process and its voluntary context switches (a
// sleeping thread's wake-ups), with the inotify watches held.
//
// Idle cost of the whole program: the release build beside this program,
// started offline with a fresh home, signed in to an account whose 20
// sources it restores and watches, beside the same program restoring an
// account without sources; the CPU time of the program's own process over
// 60 s once start-up is over, with the share of WebKit's memory-pressure
// poller shown apart (its cost moves from run to run by about as much as 20
// idle watchers cost). The build's four service addresses
// (QC_WEB_APP_ORIGIN, QC_API_ORIGIN, QC_RELEASE_ORIGIN, QC_ANALYTICS_ORIGIN)
// must point at a port of 127.0.0.1 where nothing answers, e.g. all four
// http://127.0.0.1:47893 in a Release build in build-release/, and it needs a
// display, a session bus and the test driver of the same build:
//   xvfb-run -a dbus-run-session -- build-release/bench/bench_watcher_latency
// It is skipped without them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/app_handle.hpp"
#include "program_run.hpp"
#include "watching/fdx_watcher.hpp"
#include "watching/scrivener_watcher.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench_support::build_dir;
using bench_support::program_may_start;
using bench_support::ProgramRun;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIdle = 60s;

// An amount measured over kIdle, per minute.
double per_minute(double amount) { return amount * 60.0 / static_cast<double>(kIdle.count()); }

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts events of one name and remembers when the last arrived.
class Arrivals : public host::EventSink {
 public:
  explicit Arrivals(std::string name) : name_(std::move(name)) {}
  void deliver(const std::string&, const std::string& event, const nlohmann::ordered_json&) override {
    if (event != name_) return;
    std::lock_guard lock(mu_);
    ++count_;
    last_ = Clock::now();
    cv_.notify_all();
  }
  // The arrival time of event number `n` (1-based), waiting up to `limit`.
  std::optional<Clock::time_point> wait(int n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return count_ >= n; })) return std::nullopt;
    return last_;
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  Clock::time_point last_;
};

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qc-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

fs::path make_bundle(const fs::path& at, int documents) {
  for (int i = 0; i < documents; ++i) {
    write_file(at / "Files" / "Data" / ("DOC-" + std::to_string(i)) / "content.rtf", "{\\rtf1 scene}");
  }
  write_file(at / "Book.scrivx", "<ScrivenerProject/>");
  return at;
}

// The sources of the idle measurements: `count` / 2 bundles of 200 documents
// and as many screenplays, each in a folder of its own.
struct Sources {
  std::vector<fs::path> paths;
  long folders = 0;
};
Sources make_sources(const fs::path& root, int count) {
  Sources out;
  for (int i = 0; i < count / 2; ++i) {
    out.paths.push_back(make_bundle(root / ("Book" + std::to_string(i) + ".scriv"), 200));
    out.folders += 1 + 1 + 200;  // the bundle, Files/Data and its documents
    const auto script = root / ("Script" + std::to_string(i)) / "Pilot.fdx";
    write_file(script, "<FinalDraft/>");
    out.paths.push_back(script);
    out.folders += 1;  // the screenplay's folder
  }
  return out;
}

// One save per iteration; the time reported is last write → event.
void save_to_event(benchmark::State& state, bool screenplay) {
  Scratch scratch;
  Arrivals arrivals(screenplay ? "fdx:changes-detected" : "scrivener:changes-detected");
  host::AppHandle app(arrivals);
  const fs::path source = screenplay ? scratch.root / "Pilot.fdx" : make_bundle(scratch.root / "Book.scriv", 3);
  const fs::path saved = screenplay ? source : source / "Files" / "Data" / "DOC-1" / "content.rtf";
  if (screenplay) write_file(source, "<FinalDraft/>");
  auto started = screenplay ? watching::start_fdx_watcher(source, app, 1)
                            : watching::start_scrivener_watcher(source, 1, app);
  if (!started.ok()) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    write_file(saved, "<FinalDraft>" + std::to_string(n) + "</FinalDraft>");
    const auto written = Clock::now();
    const auto arrived = arrivals.wait(++n, 15s);
    if (!arrived) {
      state.SkipWithError("no event within 15 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*arrived - written).count());
  }
  state.counters["floor_s"] = screenplay ? 3.5 : 6.5;
  std::move(started).value().stop_and_join(Clock::now() + 2s);
}

void BM_ScrivenerSaveToEvent(benchmark::State& state) { save_to_event(state, false); }
void BM_FdxSaveToEvent(benchmark::State& state) { save_to_event(state, true); }

// The CPU time of a process (every thread it ran, ended ones included), in
// seconds: its CPU-time clock, to the nanosecond (the tick counts of
// /proc/<pid>/stat are too coarse for an idle minute).
double cpu_seconds(pid_t pid = 0) {
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) return 0;
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One thread's name, CPU time (/proc/<pid>/task/<tid>/schedstat, in
// nanoseconds) and voluntary context switches: each switch is the thread
// going to sleep, so between two readings they count its wake-ups.
struct ThreadTimes {
  std::string name;
  double cpu_s = 0;
  long switches = 0;
};
std::map<std::string, ThreadTimes> threads(const std::string& pid = "self") {
  std::map<std::string, ThreadTimes> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    ThreadTimes& t = out[task.path().filename()];
    t.name = read_file(task.path() / "comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream schedstat(read_file(task.path() / "schedstat"));
    double ns = 0;
    if (schedstat >> ns) t.cpu_s = ns * 1e-9;
    std::istringstream status(read_file(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) t.switches = std::stol(line.substr(24));
    }
  }
  return out;
}

// What the threads alive now did since `before` (a thread that ended
// meanwhile takes its share with it): their wake-ups, and the CPU time of
// those named `named`.
struct ThreadsDelta {
  long wakeups = 0;
  double named_cpu_s = 0;
};
ThreadsDelta threads_since(const std::map<std::string, ThreadTimes>& before, const std::string& pid = "self",
                           std::string_view named = {}) {
  ThreadsDelta out;
  for (const auto& [tid, now] : threads(pid)) {
    const auto then = before.find(tid);
    const ThreadTimes start = then == before.end() ? ThreadTimes{} : then->second;
    out.wakeups += now.switches - start.switches;
    if (!named.empty() && now.name == named) out.named_cpu_s += now.cpu_s - start.cpu_s;
  }
  return out;
}

// inotify watches held by a process, from /proc/<pid>/fdinfo.
long inotify_watches(const std::string& pid = "self") {
  long watches = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fdinfo", ec)) {
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) watches += line.starts_with("inotify wd:") ? 1 : 0;
  }
  return watches;
}

// range(0): watched sources, 0 being the floor (this process at rest).
void BM_IdleCost(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Scratch scratch;
  Arrivals none("");
  host::AppHandle app(none);
  const Sources sources = make_sources(scratch.root, count);
  std::vector<watching::WatcherHandle> handles;
  for (const auto& path : sources.paths) {
    auto started = path.extension() == ".fdx" ? watching::start_fdx_watcher(path, app, 1)
                                              : watching::start_scrivener_watcher(path, 1, app);
    if (started.ok()) handles.push_back(std::move(started).value());
  }
  if (handles.size() != sources.paths.size()) state.SkipWithError("a watcher did not start");
  for (auto _ : state) {
    // The threads are read first: reading three /proc files per thread
    // costs this process about as much as 20 idle watchers.
    const auto started = threads();
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(kIdle);
    const double cpu = cpu_seconds() - cpu_before;
    state.SetIterationTime(cpu);
    state.counters["cpu_ms_per_min"] = per_minute(1000.0 * cpu);
    state.counters["wakeups_per_min"] = per_minute(static_cast<double>(threads_since(started).wakeups));
  }
  state.counters["inotify_watches"] = static_cast<double>(inotify_watches());
  state.counters["folders_watched"] = static_cast<double>(sources.folders);
  const auto deadline = Clock::now() + 2s;
  for (auto& h : handles) std::move(h).stop_and_join(deadline);
}

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// A desktop of the program's own: a home, a runtime folder and a keyring
// unlocked on the session bus, as a writer's login leaves them.
class Desktop {
 public:
  explicit Desktop(const fs::path& root) : root_(root), env_(bench_support::fresh_home(root)) {
    write_file(root / "password", "bench-session-password");
    keyring_.emplace(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, env_,
        root / "password");
  }
  // Empty when the keyring answers on the bus; else why not.
  std::string keyring_error() {
    // Asked first whether the name is taken, which starts nothing: asking the
    // service itself would start a second, locked keyring.
    const bool up = wait_until(
        [&] {
          return ask({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                         .find("boolean true") != std::string::npos &&
                 ask({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"})
                         .find("/org/freedesktop/secrets/collection/login") != std::string::npos;
        },
        20s);
    return up ? "" : "gnome-keyring-daemon did not come up unlocked";
  }
  // Runs `argv` to its end (at most 60 s) with `input` on stdin; its stdout.
  std::string ask(const std::vector<std::string>& argv, const std::string& input = "") {
    write_file(root_ / "ask.in", input);
    ProgramRun child(argv, env_, root_ / "ask.in", root_ / "ask.out");
    child.wait(60s);
    return read_file(root_ / "ask.out");
  }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::optional<ProgramRun> keyring_;
};

// The driver's lines for one command each; an error reply in `answers` is named in the result.
std::string seed_error(const std::string& answers) {
  std::istringstream in(answers);
  for (std::string line; std::getline(in, line);) {
    const auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("err")) return "seeding the store failed: " + line;
  }
  return answers.empty() ? "the test driver gave no answer" : "";
}

// What the program's process did over kIdle once at rest: its CPU time, the
// part of it spent by WebKit's memory-pressure poller (a thread that reads
// the system's memory figures every few seconds, whatever the program
// holds; its cost moves by a few milliseconds a minute from run to run), and
// its threads' wake-ups.
struct ProgramIdle {
  double cpu_s = 0;
  double poller_cpu_s = 0;
  long wakeups = 0;
};

// The program at rest in one of two homes: an account with `count`
// sources, or one without.
std::optional<ProgramIdle> program_idle(benchmark::State& state, const fs::path& root, int count) {
  Desktop desktop(root / "desktop");
  if (auto error = desktop.keyring_error(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  // The store and the keyring as a signed-in writer leaves them: the account
  // scope, the refresh token and the registered sources.
  const Sources sources = make_sources(root / "manuscripts", count);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& path : sources.paths) entries.push_back({{"path", path.string()}});
  const std::string driver = (build_dir() / "companion-test-driver").string();
  // One driver run: its commands run in order, each under the scope set first.
  std::string lines;
  for (const auto& step : {
           nlohmann::json{{"id", 1}, {"cmd", "set_account_scope"}, {"args", {{"accountId", "bench-writer"}}}},
           nlohmann::json{{"id", 2},
                          {"cmd", "store_credential"},
                          {"args", {{"key", "quillory_refresh_token"}, {"value", "bench-token"}}}},
           nlohmann::json{{"id", 3}, {"cmd", "import_legacy_sources"}, {"args", {{"entries", entries}}}},
       }) {
    lines += step.dump() + "\n";
  }
  if (auto error = seed_error(desktop.ask({driver}, lines)); !error.empty()) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }

  ProgramRun program({(build_dir() / "quillory-companion").string()}, desktop.env());
  const std::string pid = std::to_string(program.pid());
  // Offline, the page restores the account's sources and watches each.
  const long watches = sources.folders;
  if (!wait_until([&] { return inotify_watches(pid) >= watches; }, 120s)) {
    state.SkipWithError("the program did not watch every source within 120 s");
    return std::nullopt;
  }
  // Start-up's own work (the page, the launch scan of each source) ends first.
  std::this_thread::sleep_for(30s);
  const double before = cpu_seconds(program.pid());
  const auto started = threads(pid);
  std::this_thread::sleep_for(kIdle);
  ProgramIdle idle;
  idle.cpu_s = cpu_seconds(program.pid()) - before;
  const auto delta = threads_since(started, pid, "PressureMonitor");
  idle.poller_cpu_s = delta.named_cpu_s;
  idle.wakeups = delta.wakeups;
  if (inotify_watches(pid) < watches) {
    state.SkipWithError("the program stopped watching during the measurement");
    return std::nullopt;
  }
  return idle;
}

// One iteration measures the floor (an account without sources) and then 20
// watched sources, each in a program of its own.
void BM_ProgramIdle(benchmark::State& state) {
  if (!program_may_start(state, build_dir(), "bench_watcher_latency")) return;
  for (auto _ : state) {
    Scratch floor_root, watched_root;
    const auto floor = program_idle(state, floor_root.root, 0);
    if (!floor) break;
    const auto watched = program_idle(state, watched_root.root, 20);
    if (!watched) break;
    state.SetIterationTime(watched->cpu_s);
    state.counters["floor_cpu_ms_per_min"] = per_minute(1000.0 * floor->cpu_s);
    state.counters["cpu_ms_per_min"] = per_minute(1000.0 * watched->cpu_s);
    const double added = watched->cpu_s - floor->cpu_s;
    state.counters["added_percent"] = floor->cpu_s > 0 ? 100.0 * added / floor->cpu_s : 0;
    // The same with the poller's run-to-run difference taken out.
    const double poller_moved = watched->poller_cpu_s - floor->poller_cpu_s;
    state.counters["added_percent_poller_aside"] = floor->cpu_s > 0 ? 100.0 * (added - poller_moved) / floor->cpu_s : 0;
    state.counters["floor_poller_ms_per_min"] = per_minute(1000.0 * floor->poller_cpu_s);
    state.counters["poller_ms_per_min"] = per_minute(1000.0 * watched->poller_cpu_s);
    state.counters["floor_wakeups_per_min"] = per_minute(static_cast<double>(floor->wakeups));
    state.counters["wakeups_per_min"] = per_minute(static_cast<double>(watched->wakeups));
  }
}

}  // namespace

BENCHMARK(BM_ScrivenerSaveToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_FdxSaveToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
// The idle figures move from run to run by about what they measure: their
// medians are taken over at least five pairs.
BENCHMARK(BM_IdleCost)->Arg(0)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ProgramIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

BENCHMARK_MAIN();
