// Redaction runs on every debug-log line.
#include <benchmark/benchmark.h>

#include <string>

#include "diagnostics/diagnostics.hpp"

// Times diagnostics::redact on one fixed line holding a home path, a mail address and a token, and
// reports input bytes per second.
static void BM_RedactLogLine(benchmark::State& state) {
  const std::string line =
      "event=scrivener.changes_detected bundle=path#0123456789ab changed_units=3 "
      "failed to open /home/writer/Documents/Novel.scriv/Files/Data/ABC/content.rtf: "
      "kind=NotFound mail=jo@example.com token=ghp_abcdefghijklmnop";
  // DoNotOptimize keeps the otherwise unused result from being optimised away.
  for (auto _ : state) {
    benchmark::DoNotOptimize(diagnostics::redact(line, false));
  }
  // The rate needs the total over all iterations, not one line's length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RedactLogLine);

BENCHMARK_MAIN();
