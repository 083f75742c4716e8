// The watcher loops against their designed floors, on real folders under
// real inotify. Save to event: the time from the last write of a save to its
// "…changes-detected" (floor: 5 s quiet + 1.5 s stable for a bundle, 2 s +
// 1.5 s for a screenplay; the 500 ms poll adds up to one interval above it).
// Idle cost: 20 watched sources at rest for 60 s, as CPU time of this process
// from /proc, and the inotify watches held against the folders watched.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/app_handle.hpp"
#include "watching/fdx_watcher.hpp"
#include "watching/scrivener_watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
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

// One save per iteration; the time reported is last write → event.
void save_to_event(benchmark::State& state, bool screenplay) {
  Scratch scratch;
  Arrivals arrivals(screenplay ? "fdx:changes-detected" : "scrivener:changes-detected");
  host::AppHandle app(arrivals);
  const fs::path source = screenplay ? scratch.root / "Pilot.fdx" : make_bundle(scratch.root / "Book.scriv", 3);
  const fs::path saved = screenplay ? source : source / "Files" / "Data" / "DOC-1" / "content.rtf";
  if (screenplay) write_file(source, "<FinalDraft/>");
  auto started =
      screenplay ? watching::start_fdx_watcher(source, app, 1) : watching::start_scrivener_watcher(source, 1, app);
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

double cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name: utime and stime are the 12th and 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoull(field);
    if (i == 13) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// inotify watches held by this process, from /proc/self/fdinfo.
long inotify_watches() {
  long watches = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) watches += line.starts_with("inotify wd:") ? 1 : 0;
  }
  return watches;
}

void BM_IdleCost(benchmark::State& state) {
  const auto idle = std::chrono::seconds(state.range(0));
  Scratch scratch;
  Arrivals none("");
  host::AppHandle app(none);
  std::vector<watching::WatcherHandle> handles;
  long folders = 0;
  for (int i = 0; i < 10; ++i) {
    const auto bundle = make_bundle(scratch.root / ("Book" + std::to_string(i) + ".scriv"), 200);
    auto started = watching::start_scrivener_watcher(bundle, 1, app);
    if (started.ok()) handles.push_back(std::move(started).value());
    folders += 1 + 1 + 200;  // the bundle, Files/Data and its documents
    const auto script = scratch.root / ("Script" + std::to_string(i)) / "Pilot.fdx";
    write_file(script, "<FinalDraft/>");
    auto fdx = watching::start_fdx_watcher(script, app, 1);
    if (fdx.ok()) handles.push_back(std::move(fdx).value());
    folders += 1;  // the screenplay's folder
  }
  if (handles.size() != 20) state.SkipWithError("a watcher did not start");
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(idle);
    const double cpu = cpu_seconds() - cpu_before;
    state.SetIterationTime(cpu);
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / static_cast<double>(idle.count());
  }
  state.counters["inotify_watches"] = static_cast<double>(inotify_watches());
  state.counters["folders_watched"] = static_cast<double>(folders);
  const auto deadline = Clock::now() + 2s;
  for (auto& h : handles) std::move(h).stop_and_join(deadline);
}

}  // namespace

BENCHMARK(BM_ScrivenerSaveToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_FdxSaveToEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_IdleCost)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
