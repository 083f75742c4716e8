#pragma once

// The console reporter of benchmarks that compare themselves with a floor
// measured in the same run. It keeps each benchmark's fastest repetition, so
// that a burst of load elsewhere on a shared machine does not decide a ratio,
// and every repetition, so that a ratio can be taken per pair: with the
// repetitions interleaved, the n-th repetition of a benchmark and the n-th of
// its floor ran close together and met the same load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

class FloorReporter : public benchmark::ConsoleReporter {
 public:
  // Fastest time per iteration (in the benchmark's unit) by function name.
  std::map<std::string, double> fastest;
  // Time per iteration by name ("BM_Name" or "BM_Name/args") and repetition.
  std::map<std::string, std::map<std::int64_t, double>> repetitions;
  // The same in CPU time of this process: on a machine whose other work
  // leaves this one waiting for a core, what the run itself cost.
  std::map<std::string, std::map<std::int64_t, double>> cpu_repetitions;
  bool errors = false;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) errors = true;
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      const auto it = fastest.find(name);
      if (it == fastest.end() || t < it->second) fastest[name] = t;
      const std::string& args = run.run_name.args;
      const std::string key = args.empty() ? name : name + "/" + args;
      repetitions[key][run.repetition_index] = t;
      cpu_repetitions[key][run.repetition_index] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when the benchmark did not run.
  double time_of(const std::string& name) const {
    const auto it = fastest.find(name);
    return it == fastest.end() ? 0 : it->second;
  }

  struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
    std::size_t pairs = 0;
  };
  enum class Clock { Real, Cpu };
  // The ratio of each repetition of `name` to the same repetition of the sum
  // of `floors`, in real or CPU time; none when no repetition ran for all of them.
  std::optional<Spread> paired_ratio(const std::string& name, const std::vector<std::string>& floors,
                                     Clock clock = Clock::Real) const {
    const auto& times = clock == Clock::Real ? repetitions : cpu_repetitions;
    const auto own = times.find(name);
    if (own == times.end()) return std::nullopt;
    std::vector<double> ratios;
    for (const auto& [index, t] : own->second) {
      double floor = 0;
      bool whole = true;
      for (const auto& f : floors) {
        const auto reps = times.find(f);
        if (reps == times.end() || !reps->second.contains(index)) {
          whole = false;
          break;
        }
        floor += reps->second.at(index);
      }
      if (whole && floor > 0) ratios.push_back(t / floor);
    }
    if (ratios.empty()) return std::nullopt;
    std::sort(ratios.begin(), ratios.end());
    return Spread{ratios.front(), ratios[ratios.size() / 2], ratios.back(), ratios.size()};
  }
};

// The command line with the repetitions interleaved unless it says otherwise.
inline std::vector<char*> interleaved_arguments(int argc, char** argv) {
  static char flag[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  const bool given = std::any_of(args.begin(), args.end(), [](const char* a) {
    return std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
  });
  if (!given) args.insert(args.begin() + (args.empty() ? 0 : 1), flag);
  args.push_back(nullptr);
  return args;
}

// Runs the benchmarks the command line names, repetitions interleaved unless
// it says otherwise, through `reporter`.
inline void run_interleaved(int argc, char** argv, FloorReporter& reporter) {
  auto args = interleaved_arguments(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace bench_support
