// From a writer's save to its findings drawn, in the real window: the local
// build (tools/local-service.sh --build-only) on a display of its own, signed
// in to the stand-in service, a copy of the real Scrivener project added into
// the stand-in's book and the dashboard open, one of its documents saved again
// and again. The window's repaints are its X damage reports, taken as frames
// (reports less than 5 ms apart are one frame). Per save:
//   settle    the save written to the watcher's "changes detected" (debug log)
//   check's start  when the check's run began against its due time ("changes
//             detected" + 2 s): the program's first open of a file of the bundle
//             after the save settled, the sync's read of the manuscript in its
//             first native command (an inotify watch on each of its folders);
//             and from then to the check's request
//   timer     how late the check's first frame (its spinner) is after its 2 s delay:
//             the timer's slack, the script before the frame and the frame's drawing
//   sync      that frame to the check's request reaching the stand-in
//   check     that request to the answer's frame (the first frame after the
//             saved checks' list request the answer starts, more than twice
//             as large as the spinner's, the smallest one)
//   drawing   the answer's frame to the window's last frame before it stands
//             still for 1 s, and the frames from the answer's to that one
//   total     the save written to that last frame, against the designed 8.5 s
//   main/web thread CPU  the time on a CPU of the program's main (GTK) thread
//             and of its web process's main thread from the check's due time
//             to its request (each thread's schedstat, read every 2 ms): which
//             of the two holds the frames back while the save's sync runs
//   due to the sync's push, and the push to the request  the stand-in's
//             receipt of the sync's upload (the page has the native plan by
//             then) against the due time and the check's request
// and, after the first save's findings, the frames over 10 s with nothing
// changing. At the end, min / median / max of each.
//
//   QC_LOCAL_SERVICE_PORT=<the build's port> tools/local-service.sh --build-only
//   build/bench/bench_save_to_findings [--saves=8] [--detail]
//
// It brings its own display, session bus and keyring (the end-to-end tests'
// desktop), so it needs no xvfb-run. A measurement, not a test: it asserts
// nothing about the figures. --detail prints every frame of each save and the
// stand-in's requests from the check's due time to its request and those after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/journey_suite.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

// Last: Xlib defines None and Bool, which the test headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace {

using namespace end_to_end;

int g_saves = 8;
bool g_detail = false;

// Milliseconds since the epoch: the clock of the debug log and the stand-in's request times.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One repaint: the reports of a window that arrived together.
struct Frame {
  double at = 0;
  long area = 0;  // the largest rectangle's pixels
  int reports = 0;
};

// Every damage report of one window, from a thread with its own connection.
class DamageRecorder {
 public:
  explicit DamageRecorder(unsigned long window) : thread_([this, window] { run(window); }) {}
  DamageRecorder(const DamageRecorder&) = delete;
  DamageRecorder& operator=(const DamageRecorder&) = delete;
  ~DamageRecorder() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }

  // The frames from `from` to `to` (ms since the epoch).
  std::vector<Frame> frames(double from, double to) const {
    std::lock_guard lock(mu_);
    std::vector<Frame> out;
    for (const auto& f : frames_) {
      if (f.at >= from && f.at <= to) out.push_back(f);
    }
    return out;
  }
  // When the window last repainted.
  double last() const {
    std::lock_guard lock(mu_);
    return frames_.empty() ? 0 : frames_.back().at;
  }

 private:
  static constexpr double kSameFrameMs = 5;

  void run(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
      XCloseDisplay(display);
      return;
    }
    const Damage damage = XDamageCreate(display, window, XDamageReportRawRectangles);
    XFlush(display);
    ok_ = true;
    while (!stop_) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != event_base + XDamageNotify) continue;
        const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&event);
        add(now_ms(), static_cast<long>(notify->area.width) * notify->area.height);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    XDamageDestroy(display, damage);
    XCloseDisplay(display);
  }
  void add(double at, long area) {
    std::lock_guard lock(mu_);
    if (!frames_.empty() && at - frames_.back().at < kSameFrameMs) {
      frames_.back().area = std::max(frames_.back().area, area);
      ++frames_.back().reports;
      return;
    }
    frames_.push_back({at, area, 1});
  }

  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

// How long some threads have been on a CPU, read from their schedstat every
// 2 ms on a thread of its own, so that any window of the run can be asked for.
class CpuRecorder {
 public:
  explicit CpuRecorder(std::vector<std::string> stat_paths)
      : paths_(std::move(stat_paths)), thread_([this] { run(); }) {}
  CpuRecorder(const CpuRecorder&) = delete;
  CpuRecorder& operator=(const CpuRecorder&) = delete;
  ~CpuRecorder() {
    stop_ = true;
    thread_.join();
  }

  // Thread `which`'s CPU milliseconds from `from` to `to` (ms since the epoch),
  // between the samples nearest inside that window.
  double cpu_ms(std::size_t which, double from, double to) const {
    std::lock_guard lock(mu_);
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    for (const auto& s : samples_) {
      if (s.at < from || s.at > to) continue;
      if (first == nullptr) first = &s;
      last = &s;
    }
    if (first == nullptr) return 0;
    return static_cast<double>(last->cpu_ns[which] - first->cpu_ns[which]) / 1e6;
  }

 private:
  struct Sample {
    double at = 0;
    std::vector<unsigned long long> cpu_ns;
  };

  void run() {
    while (!stop_) {
      Sample s{now_ms(), {}};
      for (const auto& path : paths_) {
        std::ifstream in(path);
        unsigned long long ns = 0;
        in >> ns;
        s.cpu_ns.push_back(ns);
      }
      {
        std::lock_guard lock(mu_);
        samples_.push_back(std::move(s));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<std::string> paths_;
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// When the manuscript's files are opened, from a thread with an inotify watch on
// each folder of the bundle. After a save has settled, the first file the program
// opens is the sync's own read: its first native command is running.
class OpenRecorder {
 public:
  explicit OpenRecorder(const std::filesystem::path& bundle) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) return;
    std::error_code ec;
    watch(bundle);
    for (auto it = std::filesystem::recursive_directory_iterator(bundle, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) watch(it->path());
    }
    thread_ = std::thread([this] { run(); });
  }
  OpenRecorder(const OpenRecorder&) = delete;
  OpenRecorder& operator=(const OpenRecorder&) = delete;
  ~OpenRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !dirs_.empty(); }

  // The first open from `from` to `to` (ms since the epoch), and what it opened.
  std::optional<std::pair<double, std::string>> first(double from, double to) const {
    std::lock_guard lock(mu_);
    for (const auto& o : opens_) {
      if (o.first >= from && o.first <= to) return o;
    }
    return std::nullopt;
  }

 private:
  void watch(const std::filesystem::path& dir) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    if (wd >= 0) dirs_[wd] = dir.filename().string();
  }
  void run() {
    alignas(inotify_event) char buffer[16384];
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) <= 0) continue;
      const double at = now_ms();
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t i = 0; i < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + i);
        std::string what = dirs_.count(e->wd) ? dirs_.at(e->wd) : "?";
        if (e->len > 0) what += "/" + std::string(e->name);
        {
          std::lock_guard lock(mu_);
          opens_.emplace_back(at, std::move(what));
        }
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  int fd_;
  std::map<int, std::string> dirs_;
  mutable std::mutex mu_;
  std::vector<std::pair<double, std::string>> opens_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A process's main thread's schedstat (its first field: ns on a CPU).
std::string main_thread_stat(const std::string& pid) { return "/proc/" + pid + "/task/" + pid + "/schedstat"; }

// The times of the debug log's lines naming `what` (its first field is ms since the epoch).
std::vector<double> log_times(const std::string& log, const std::string& what) {
  std::vector<double> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    try {
      out.push_back(std::stod(line.substr(0, line.find(' '))));
    } catch (...) {
    }
  }
  return out;
}

std::string route_of(const nlohmann::json& r) {
  const auto route = r.value("route", nlohmann::json());
  return route.is_string() ? route.get<std::string>() : std::string();
}

bool is_check(const nlohmann::json& r) { return route_of(r).find("/validate") != std::string::npos; }

// The sync's push of the saved document (PUT .../sync): the page has the native plan by then.
bool is_push(const nlohmann::json& r) {
  const auto route = route_of(r);
  return route.size() >= 5 && route.compare(route.size() - 5, 5, "/sync") == 0;
}

// The saved checks' list (GET .../validations), which the page asks for once a check's answer is in.
bool is_list(const nlohmann::json& r) {
  const auto route = route_of(r);
  const std::string tail = "/validations";
  return route.rfind("GET ", 0) == 0 && route.size() >= tail.size() &&
         route.compare(route.size() - tail.size(), tail.size(), tail) == 0;
}

// A request as the detail lists it: its route (method and path) and, for an analytics capture, its event.
std::string request_text(const nlohmann::json& r) {
  std::string text = route_of(r);
  const auto body = r.value("body", nlohmann::json());
  if (body.is_object() && body.contains("event") && body["event"].is_string())
    text += " " + body["event"].get<std::string>();
  return text;
}

struct Figures {
  std::map<std::string, std::vector<double>> parts;
  void add(const std::string& name, double v) { parts[name].push_back(v); }
};

void print_spread(const std::string& name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("  %-34s min %8.0f  median %8.0f  max %8.0f   (", name.c_str(), v.front(), v[v.size() / 2], v.back());
  for (const double x : v) std::printf(" %.0f", x);
  std::printf(" )\n");
}

class SaveToFindings : public JourneySuite {
 protected:
  static void SetUpTestSuite() { open_journey("save-to-findings", "findings-"); }
};

TEST_F(SaveToFindings, EachSaveUntilItsFindingsStandStill) {
  auto& d = desktop();
  ASSERT_NO_FATAL_FAILURE(start_with_the_project("findings"));

  std::istringstream ids(d.shell("xdotool search --onlyvisible --name '^Quillory Companion$'"));
  unsigned long window = 0;
  ASSERT_TRUE(ids >> window) << "no main window";
  DamageRecorder damage(window);
  ASSERT_TRUE(wait_until([&] { return damage.ok(); }, 10s)) << "no DAMAGE extension on the display";
  std::string program_pid, web_pid;
  std::istringstream(d.shell("xdotool getwindowpid " + std::to_string(window))) >> program_pid;
  std::istringstream(d.shell("pgrep -P " + program_pid + " -f WebKitWebProcess")) >> web_pid;
  ASSERT_FALSE(program_pid.empty() || web_pid.empty()) << "no program or web process";
  const CpuRecorder cpu({main_thread_stat(program_pid), main_thread_stat(web_pid)});
  const OpenRecorder opens(journey().project);
  ASSERT_TRUE(opens.ok()) << "no inotify watch on " << journey().project;

  // Still for a second: nothing left of what came before.
  const auto settle_window = [&](std::chrono::seconds limit) {
    return wait_until([&] { return now_ms() - damage.last() > 1000; }, limit);
  };
  Figures figures;
  for (int n = 1; n <= g_saves; ++n) {
    settle_window(20s);
    const auto log_from = d.debug_log().size();
    const auto requests_from = d.requests().size();
    const double saved = now_ms();
    save("Mara saved her work, number " + std::to_string(n) + ".");
    std::optional<double> check_at;
    std::optional<double> push_at;
    std::vector<nlohmann::json> before_check;  // the stand-in's requests up to the check's
    wait_until(
        [&] {
          const auto& all = d.requests();
          before_check.clear();
          for (auto i = requests_from; i < all.size() && !check_at; ++i) {
            before_check.push_back(all[i]);
            if (is_push(all[i]) && !push_at) push_at = all[i].value("time", 0.0);
            if (is_check(all[i])) check_at = all[i].value("time", 0.0);
          }
          return check_at.has_value();
        },
        120s);
    if (!check_at) {
      std::printf("save %d: no check came\n", n);
      continue;
    }
    settle_window(20s);
    const double still = damage.last();
    const auto detected = log_times(d.debug_log_since(log_from), "scrivener.changes_detected");
    if (detected.empty()) {
      std::printf("save %d: no change was detected in the debug log\n", n);
      continue;
    }
    const double detect = detected.front();
    // The spinner's frame: the first after the delay's first half (the save's notice is drawn at once).
    const auto during = damage.frames(detect + 1000, still);
    const double spin_at = during.empty() ? *check_at : during.front().at;
    // While the check runs only its spinner turns, the smallest frame of all: the
    // answer's frame is the first after the request that is much larger (or the
    // first after it, when the answer came before the spinner turned).
    long spinner_area = 0;
    for (const auto& f : during) {
      if (spinner_area == 0 || f.area < spinner_area) spinner_area = f.area;
    }
    // Once the answer is in, the page asks for the saved checks' list and draws the findings
    // with it: the answer's frame comes after that request (the frames between the check's
    // request and it draw the end of the sync).
    double list_at = *check_at;
    {
      const auto& all = d.requests();
      for (auto i = requests_from; i < all.size(); ++i) {
        const double at = all[i].value("time", 0.0);
        if (at >= *check_at && is_list(all[i])) {
          list_at = at;
          break;
        }
      }
    }
    const auto after = damage.frames(*check_at, still);
    auto answer = std::find_if(after.begin(), after.end(),
                               [&](const Frame& f) { return f.at >= list_at && f.area > 2 * spinner_area; });
    if (answer == after.end()) {
      answer = std::find_if(after.begin(), after.end(), [&](const Frame& f) { return f.at >= list_at; });
    }
    if (answer == after.end()) answer = after.begin();
    const double answer_at = answer == after.end() ? *check_at : answer->at;
    const auto drawn = static_cast<double>(std::distance(answer, after.end()));
    std::fflush(stdout);
    figures.add("settle (designed 6500)", detect - saved);
    figures.add("timer late (after its 2000)", spin_at - detect - 2000);
    figures.add("sync", *check_at - spin_at);
    figures.add("check (request to answer's frame)", answer_at - *check_at);
    figures.add("drawing (answer's frame to still)", still - answer_at);
    figures.add("frames answer to still", drawn);
    figures.add("frames check to still", static_cast<double>(after.size()));
    figures.add("save to findings drawn (8500)", still - saved);
    const double due = detect + 2000;
    figures.add("main thread CPU, due to request", cpu.cpu_ms(0, due, *check_at));
    figures.add("web thread CPU, due to request", cpu.cpu_ms(1, due, *check_at));
    figures.add("due to request (wall)", *check_at - due);
    const auto began = opens.first(detect + 1000, *check_at);
    if (began) {
      figures.add("check's start (the sync's first read)", began->first - due);
      figures.add("its start to request (wall)", *check_at - began->first);
    }
    if (push_at && *push_at >= due) {
      figures.add("due to the sync's push (wall)", *push_at - due);
      figures.add("the sync's push to request (wall)", *check_at - *push_at);
    }
    std::printf(
        "save %d: settle %.0f, timer late %.0f, sync %.0f, check %.0f, drawing %.0f ms in %.0f frames; %.0f ms\n", n,
        detect - saved, spin_at - detect - 2000, *check_at - spin_at, answer_at - *check_at, still - answer_at, drawn,
        still - saved);
    std::printf(
        "  from the check's due time to its request, %.0f ms: main thread %.1f ms on a CPU, web thread %.1f ms\n",
        *check_at - due, cpu.cpu_ms(0, due, *check_at), cpu.cpu_ms(1, due, *check_at));
    if (began)
      std::printf("  the check's start (the sync's first read) %+.0f ms after its due time\n", began->first - due);
    else std::printf("  the check's start: no read of the bundle before its request\n");
    if (g_detail) {
      if (began)
        std::printf("    %+8.0f ms after the check's due time: the sync's first read (%s)\n", began->first - due,
                    began->second.c_str());
      for (const auto& r : before_check) {
        const double at = r.value("time", 0.0);
        if (at >= due) std::printf("    %+8.0f ms after the check's due time: %s\n", at - due, request_text(r).c_str());
      }
      // What the page asked for once the check was on its way: its answer is in when the list is asked for.
      const auto& all = d.requests();
      for (auto i = requests_from; i < all.size(); ++i) {
        const double at = all[i].value("time", 0.0);
        if (at > *check_at && at <= still)
          std::printf("    %+8.0f ms after the check's request: %s\n", at - *check_at, request_text(all[i]).c_str());
      }
      for (const auto& f : damage.frames(detect, still)) {
        std::printf("    %+8.0f ms after the check's request: %ld px in %d reports\n", f.at - *check_at, f.area,
                    f.reports);
      }
    }
    if (n == 1) {
      // Nothing changes now: the window should not repaint.
      const double from = now_ms();
      std::this_thread::sleep_for(10s);
      const auto idle = damage.frames(from, from + 10000);
      figures.add("idle frames over 10 s after save 1", static_cast<double>(idle.size()));
      std::printf("after save 1, 10 s with nothing changing: %zu frames\n", idle.size());
      if (g_detail) {
        for (const auto& f : idle) std::printf("    %+8.0f ms: %ld px\n", f.at - from, f.area);
      }
    }
  }
  d.screenshot("findings-end");
  std::printf("\n%d saves; each part in ms (frames as counted):\n", g_saves);
  for (const auto& [name, values] : figures.parts) print_spread(name, values);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--saves=", 0) == 0) g_saves = std::stoi(a.substr(8));
    if (a == "--detail") g_detail = true;
  }
  return RUN_ALL_TESTS();
}
