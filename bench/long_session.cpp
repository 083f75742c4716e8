// A long session of the whole program: the local build (tools/local-service.sh
// --build-only) in a real window on a display of its own, signed in to the
// stand-in service, a copy of the real Scrivener project added into the
// stand-in's book, and one of its documents saved again and again at the
// cadence a writer's saves settle at: each save waits until its check has
// reached the stand-in. Every 10 saves it prints the main process's PSS
// (/proc/<pid>/smaps_rollup), its threads, and the CPU time (utime + stime,
// reaped children included) of each process of the program's tree; at the
// end, the CPU of the whole tree per settled save and the main process's PSS
// growth between save 50 and the last, the requests the stand-in
// received per save, by route, and, per save, the CPU of the main and web
// processes' threads by name (threads that ended between the two readings,
// such as the script engine's collector helpers, on a line of their own),
// their kernel share and their minor page faults.
//
//   QC_LOCAL_SERVICE_PORT=<the build's port> tools/local-service.sh --build-only
//   build/bench/bench_long_session [--saves=500] [--from=50]
//
// It brings its own display, session bus and keyring (the end-to-end
// tests' desktop), so it needs no xvfb-run. A measurement, not a test: it
// asserts nothing about the figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/journey_suite.hpp"

namespace {

using namespace end_to_end;

int g_saves = 500;
int g_from = 50;

// The web process's name as the kernel keeps it (cut to 15 characters).
constexpr const char* kWebProcess = "WebKitWebProces";

// The fields of a process's or a thread's stat line after the command's
// closing parenthesis, from field 3 (state) on, and the command itself; empty
// when it is gone.
struct StatLine {
  std::string command;
  std::vector<std::string> fields;
};

StatLine stat_line(const fs::path& file) {
  const std::string stat = read_file(file);
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  StatLine out{stat.substr(open + 1, close - open - 1), {}};
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) out.fields.push_back(f);
  return out;
}

std::vector<std::string> stat_fields(pid_t pid) { return stat_line("/proc/" + std::to_string(pid) + "/stat").fields; }

pid_t parent_of(pid_t pid) {
  const auto f = stat_fields(pid);
  return f.size() > 1 ? static_cast<pid_t>(std::stol(f[1])) : 0;
}

// Every process below `root` (not `root` itself).
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    children[parent_of(pid)].push_back(pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// The program's main process among this process's descendants.
std::optional<pid_t> program_pid() {
  for (const pid_t p : descendants(::getpid())) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    if (!ec && exe == fs::path(Desktop::program_path())) return p;
  }
  return std::nullopt;
}

std::string comm_of(pid_t pid) {
  std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// CPU seconds of a process: its own and its reaped children's.
double cpu_seconds(pid_t pid) {
  const auto f = stat_fields(pid);
  // utime, stime, cutime, cstime are fields 14 to 17 of the whole line.
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::stod(f[static_cast<std::size_t>(i)]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One thread's CPU ticks (utime + stime), its kernel part, and its name.
struct ThreadTicks {
  std::string name;
  double ticks = 0;
  double kernel_ticks = 0;
};

// A process's threads by id; empty when it is gone.
std::map<pid_t, ThreadTicks> thread_ticks(pid_t pid) {
  std::map<pid_t, ThreadTicks> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const StatLine stat = stat_line(entry.path() / "stat");
    const auto& f = stat.fields;
    if (f.size() < 13) continue;  // ended while listed
    out[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = {
        stat.command, std::stod(f[11]) + std::stod(f[12]), std::stod(f[12])};
  }
  return out;
}

// A process's own CPU ticks (its ended threads included, its reaped children
// not), their kernel part and its minor page faults.
struct ProcessTicks {
  double ticks = 0;
  double kernel_ticks = 0;
  double minor_faults = 0;
};

ProcessTicks process_ticks(pid_t pid) {
  const auto f = stat_fields(pid);
  if (f.size() < 13) return {};
  return {std::stod(f[11]) + std::stod(f[12]), std::stod(f[12]), std::stod(f[7])};
}

// A line's value in kB from a /proc file of "Name:   value kB" lines.
double kib(const std::string& file, const std::string& name) {
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return 0;
}

// One reading of the program's tree.
struct Reading {
  int save = 0;
  double main_pss_mib = 0;
  // Its anonymous part (the heap, the stacks): the file-backed rest moves
  // as the system drops and reloads the pages of the libraries it maps.
  double main_anon_mib = 0;
  // The pages it has written that no other process shares (the heap, the
  // stacks, the libraries' written data): unlike PSS and the clean private
  // pages, not moved by which other programs map the same libraries.
  double main_private_mib = 0;
  double threads = 0;
  // CPU seconds and PSS by process name (the main process as "main").
  std::map<std::string, double> cpu_s;
  std::map<std::string, double> pss_mib;
  // The main and web processes' threads and own ticks, for the figures per thread.
  std::map<std::string, std::map<pid_t, ThreadTicks>> threads_of;
  std::map<std::string, ProcessTicks> process_of;
  double total_cpu_s() const {
    double t = 0;
    for (const auto& [name, s] : cpu_s) t += s;
    return t;
  }
};

Reading read_tree(pid_t main, int save) {
  Reading r;
  r.save = save;
  const std::string proc = "/proc/" + std::to_string(main);
  r.main_pss_mib = kib(proc + "/smaps_rollup", "Pss") / 1024;
  r.main_anon_mib = kib(proc + "/smaps_rollup", "Pss_Anon") / 1024;
  r.main_private_mib = kib(proc + "/smaps_rollup", "Private_Dirty") / 1024;
  r.threads = kib(proc + "/status", "Threads");
  r.cpu_s["main"] = cpu_seconds(main);
  r.pss_mib["main"] = r.main_pss_mib;
  r.threads_of["main"] = thread_ticks(main);
  r.process_of["main"] = process_ticks(main);
  for (const pid_t p : descendants(main)) {
    const std::string name = comm_of(p);
    r.cpu_s[name] += cpu_seconds(p);
    r.pss_mib[name] += kib("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss") / 1024;
    if (name == kWebProcess) {
      r.threads_of[name] = thread_ticks(p);
      r.process_of[name] = process_ticks(p);
    }
  }
  return r;
}

// What a process's threads spent per save between two readings, by thread
// name: a thread seen at both counts its growth, one started since all it
// spent; what the process spent beyond those went to threads that ended.
void print_threads(const std::string& process, const Reading& from, const Reading& to, int saves) {
  const auto at_from = from.threads_of.find(process);
  const auto at_to = to.threads_of.find(process);
  if (at_from == from.threads_of.end() || at_to == to.threads_of.end()) return;
  const double per_save = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / saves;
  std::map<std::string, std::pair<double, double>> by_name;  // ms, of it in the kernel
  double seen = 0, seen_kernel = 0;
  for (const auto& [tid, now] : at_to->second) {
    const auto then = at_from->second.find(tid);
    const bool same = then != at_from->second.end() && then->second.name == now.name;
    const double ticks = now.ticks - (same ? then->second.ticks : 0);
    const double kernel = now.kernel_ticks - (same ? then->second.kernel_ticks : 0);
    by_name[now.name].first += ticks * per_save;
    by_name[now.name].second += kernel * per_save;
    seen += ticks;
    seen_kernel += kernel;
  }
  const ProcessTicks& a = from.process_of.at(process);
  const ProcessTicks& b = to.process_of.at(process);
  std::cout << "  " << process << " per save: " << (b.ticks - a.ticks) * per_save << " ms, of it in the kernel "
            << (b.kernel_ticks - a.kernel_ticks) * per_save << " ms; minor page faults "
            << (b.minor_faults - a.minor_faults) / saves << "; by thread (ms, of it in the kernel):\n";
  std::vector<std::pair<std::string, std::pair<double, double>>> rows(by_name.begin(), by_name.end());
  rows.emplace_back("(threads that ended)", std::pair{(b.ticks - a.ticks - seen) * per_save,
                                                      (b.kernel_ticks - a.kernel_ticks - seen_kernel) * per_save});
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.second.first > y.second.first; });
  for (const auto& [name, ms] : rows) {
    if (ms.first >= 0.05) std::cout << "    " << name << " " << ms.first << " (" << ms.second << ")\n";
  }
}

void print(const Reading& r) {
  std::cout << std::fixed << std::setprecision(2) << "save " << r.save << ": main PSS " << r.main_pss_mib
            << " MiB (of it anonymous " << r.main_anon_mib << " MiB; written private " << r.main_private_mib << " MiB; "
            << r.threads << " threads); CPU " << r.total_cpu_s() << " s:";
  for (const auto& [name, s] : r.cpu_s)
    std::cout << " " << name << " " << s << " s / " << r.pss_mib.at(name) << " MiB;";
  std::cout << std::endl;
}

// The checks the stand-in was asked for.
std::size_t checks(Desktop& d) {
  return d.count("POST /api/v1/integrations/sessions/:sid/validate:unit") +
         d.count("POST /api/v1/integrations/sessions/:sid/validate:enqueue") +
         d.count("POST /api/v1/integrations/sessions/:sid/validate");
}

class LongSession : public JourneySuite {
 protected:
  static void SetUpTestSuite() { open_journey("long-session", "long-"); }
};

TEST_F(LongSession, SavesOneDocumentAtTheSettleCadence) {
  auto& d = desktop();
  ASSERT_NO_FATAL_FAILURE(start_with_the_project("long"));

  const auto main = program_pid();
  ASSERT_TRUE(main) << "the program's process was not found below this one";
  std::optional<Reading> first;
  std::size_t requests_at_first = 0;
  Reading last;
  int unsettled = 0;
  for (int n = 1; n <= g_saves; ++n) {
    const auto before = checks(d);
    save("Save number " + std::to_string(n) + " of a long session.");
    if (!wait_until([&] { return checks(d) > before; }, 120s)) ++unsettled;
    if (n == g_from || n % 10 == 0 || n == g_saves) {
      last = read_tree(*main, n);
      if (n == g_from) {
        first = last;
        requests_at_first = d.requests().size();
      }
      print(last);
    }
  }
  d.screenshot("long-end");
  ASSERT_TRUE(first) << "fewer saves than --from";
  const int saves = last.save - first->save;
  std::cout << std::fixed << std::setprecision(1) << "\nfrom save " << first->save << " to save " << last.save << " ("
            << unsettled << " saves whose check never came):\n"
            << "  CPU of the whole tree per settled save: "
            << 1000.0 * (last.total_cpu_s() - first->total_cpu_s()) / saves << " ms";
  for (const auto& [name, s] : last.cpu_s) {
    const auto then = first->cpu_s.find(name);
    std::cout << "; " << name << " " << 1000.0 * (s - (then == first->cpu_s.end() ? 0 : then->second)) / saves << " ms";
  }
  std::cout << std::setprecision(2) << "\n  main PSS " << first->main_pss_mib << " -> " << last.main_pss_mib << " MiB ("
            << std::showpos << last.main_pss_mib - first->main_pss_mib << std::noshowpos << " MiB), of it anonymous "
            << first->main_anon_mib << " -> " << last.main_anon_mib << " MiB; written private "
            << first->main_private_mib << " -> " << last.main_private_mib << " MiB\n";
  for (const auto& [name, mib] : last.pss_mib) {
    if (name != "main") std::cout << "  " << name << " PSS " << first->pss_mib[name] << " -> " << mib << " MiB\n";
  }
  std::cout << std::setprecision(1);
  for (const std::string process : {"main", kWebProcess}) print_threads(process, *first, last, saves);
  // What the network process carried per save, by route.
  std::map<std::string, int> routes;
  const auto& all = d.requests();
  for (auto i = requests_at_first; i < all.size(); ++i) {
    if (all[i].contains("route") && all[i]["route"].is_string()) ++routes[all[i]["route"].get<std::string>()];
  }
  std::cout << "  requests to the stand-in per save:\n";
  for (const auto& [route, count] : routes)
    std::cout << "    " << static_cast<double>(count) / saves << " " << route << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--saves=", 0) == 0) g_saves = std::stoi(a.substr(8));
    if (a.rfind("--from=", 0) == 0) g_from = std::stoi(a.substr(7));
  }
  return RUN_ALL_TESTS();
}
