#pragma once

// The console reporter of benchmarks that compare themselves with a floor
// measured in the same run: it keeps each benchmark's fastest repetition, so
// that a burst of load elsewhere on a shared machine does not decide a ratio.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench_support {

class FloorReporter : public benchmark::ConsoleReporter {
 public:
  // Fastest time per iteration (in the benchmark's unit) by function name.
  std::map<std::string, double> fastest;
  bool errors = false;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) errors = true;
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      const auto it = fastest.find(name);
      if (it == fastest.end() || t < it->second) fastest[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when the benchmark did not run.
  double time_of(const std::string& name) const {
    const auto it = fastest.find(name);
    return it == fastest.end() ? 0 : it->second;
  }
};

}  // namespace bench_support
