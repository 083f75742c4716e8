// The answers a very large project sends through the bridge, and the native
// program's peak memory while it builds them. It writes a Scrivener project of
// 100,000 scenes (or the count given), starts the test driver (the program's
// command table without a window) on a fresh home, and asks what the page asks
// at a first sync, at a save of one scene and for the unit list:
// sync_to_quillory (with every page of its plan that the page then fetches),
// mark_sync_complete and parse_scrivener_project.
//
// Per step it prints the bytes of the largest single answer, the bytes of all
// its answers, and the driver's peak resident memory during that step (VmHWM,
// reset before each step through clear_refs), beside the bytes the project
// holds on disk. Not a timed benchmark: run it by hand,
//   build/bench/bench_bridge_answers [documents] [--whole]
// where --whole asks for the plan in one answer, as a caller without paging.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helpers/big_project.hpp"
#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr std::uint64_t kPageSize = 2000;

// The build folder of this program (it sits in bench/).
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

struct Answers {
  std::size_t largest = 0;
  std::size_t total = 0;
  void add(std::size_t bytes) {
    largest = std::max(largest, bytes);
    total += bytes;
  }
};

class Driver {
 public:
  explicit Driver(const test_support::TempDir& home)
      : child_({(build_dir() / "companion-test-driver").string()}, {{"XDG_DATA_HOME", (home / "data").string()},
                                                                    {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                    {"XDG_CACHE_HOME", (home / "cache").string()}}) {}
  ~Driver() {
    child_.close_stdin();
    child_.wait();
  }

  // The answer's "ok" value; exits on an error. `bytes` gets the answer line's size.
  json call(const std::string& cmd, json args, Answers& answers) {
    child_.write_line(json{{"id", ++id_}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    while (auto line = child_.read_line(std::chrono::minutes(10))) {
      auto j = json::parse(*line);
      if (!j.contains("id") || j["id"] != id_) continue;
      answers.add(line->size());
      if (!j.contains("ok")) {
        std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), j.dump().c_str());
        std::exit(1);
      }
      return std::move(j["ok"]);
    }
    std::fprintf(stderr, "%s: no answer\n", cmd.c_str());
    std::exit(1);
  }

  void reset_peak() const { std::ofstream("/proc/" + std::to_string(child_.pid()) + "/clear_refs") << "5"; }

  // VmHWM (the peak) or VmRSS (now) in KiB.
  long status_kib(std::string_view field = "VmHWM:") const {
    std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
  }

 private:
  test_support::ChildProcess child_;
  int id_ = 0;
};

void report(std::string_view step, const Answers& answers, const Driver& driver, std::uintmax_t on_disk) {
  const double peak = static_cast<double>(driver.status_kib()) * 1024.0;
  std::printf(
      "%-22s largest answer %10zu B, all answers %10zu B, peak RSS %7.1f MB (%.2fx the bytes read), after %7.1f MB\n",
      std::string(step).c_str(), answers.largest, answers.total, peak / 1e6, peak / static_cast<double>(on_disk),
      static_cast<double>(driver.status_kib("VmRSS:")) * 1024.0 / 1e6);
  std::fflush(stdout);
}

// The plan of one sync as the page gathers it: the first answer, then every further page.
json sync(Driver& driver, const fs::path& bundle, bool whole, Answers& answers) {
  json args = {
      {"projectPath", bundle.string()},
      {"apiUrl", ""},
      {"sourceScope", {{"includeResearch", false}, {"includeNonCompile", false}, {"excludedUnitIds", json::array()}}},
      {"destinationProjectId", nullptr},
      {"transitionEpoch", 0}};
  if (!whole) args["pageSize"] = kPageSize;
  json plan = driver.call("sync_to_quillory", std::move(args), answers);
  if (whole || !plan.contains("paging")) return plan;
  const json paging = plan["paging"];
  for (const char* part : {"changed_units", "accepted_unit_hashes"}) {
    const std::uint64_t total = paging[part].get<std::uint64_t>();
    for (std::uint64_t offset = plan[part].size(); offset < total; offset += kPageSize) {
      json page = driver.call("sync_plan_page",
                              {{"projectPath", bundle.string()},
                               {"token", paging["token"]},
                               {"part", part},
                               {"offset", offset},
                               {"limit", kPageSize}},
                              answers);
      if (page.is_array()) {
        for (auto& unit : page) plan[part].push_back(std::move(unit));
      } else {
        for (auto& [id, hash] : page.items()) plan[part][id] = std::move(hash);
      }
    }
  }
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  test_support::BigProjectShape shape;
  bool whole = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--whole") {
      whole = true;
    } else {
      shape.documents = std::atoi(argv[i]);
    }
  }
  test_support::TempDir home;
  const fs::path bundle = home / "Big.scriv";
  const std::uintmax_t on_disk = test_support::write_big_project(bundle, shape);
  std::printf("%d documents, %ju bytes read per full read, plan %s\n", shape.documents, on_disk,
              whole ? "in one answer" : "paged");

  Driver driver(home);
  Answers none;
  driver.reset_peak();
  driver.call("start_watching", {{"path", bundle.string()}}, none);
  report("start watching", none, driver, on_disk);
  const json complete = {{"projectPath", bundle.string()},
                         {"accepted", true},
                         {"error", nullptr},
                         {"failedUnitIds", nullptr},
                         {"transitionEpoch", 0}};

  Answers first;
  driver.reset_peak();
  const json plan = sync(driver, bundle, whole, first);
  report("first sync", first, driver, on_disk);
  std::printf("%-22s %zu changed units\n", "", plan["changed_units"].size());
  driver.call("mark_sync_complete", complete, none);

  // One scene saved again with other text.
  std::ofstream(bundle / "Files" / "Data" / test_support::big_project_uuid(shape.documents / 2) / "content.rtf",
                std::ios::binary)
      << "{\\rtf1\\ansi Written again.}";
  Answers save;
  driver.reset_peak();
  const json again = sync(driver, bundle, whole, save);
  report("sync after one save", save, driver, on_disk);
  std::printf("%-22s %zu changed units, %zu accepted hashes\n", "", again["changed_units"].size(),
              again["accepted_unit_hashes"].size());
  driver.call("mark_sync_complete", complete, none);

  Answers parse;
  driver.reset_peak();
  driver.call("parse_scrivener_project", {{"path", bundle.string()}}, parse);
  report("parse", parse, driver, on_disk);
  return 0;
}
