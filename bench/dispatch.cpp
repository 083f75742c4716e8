// Every call from the page goes through name matching and argument reading.
#include <benchmark/benchmark.h>

#include <string>

#include "app/command_table.hpp"
#include "host/dispatch.hpp"

namespace {

// Times name lookup alone, then a whole dispatch, on a table that holds the program's command
// names with stub handlers. Each stub only returns its number as JSON, so no real command's work
// is measured. Both benchmarks get the table before their loops, as it is built once on first use.
struct NoEvents : host::EventSink {
  void deliver(const std::string&, const std::string&, const host::json&) override {}
};

// The names of the program's table, each reading one unsigned argument.
const host::Dispatcher& table() {
  static const host::Dispatcher d = [] {
    host::Dispatcher program;
    app::command_table::register_all(program);
    host::Dispatcher d;
    for (const auto& c : program.commands()) {
      d.add(host::command(
          c->name, host::Mode::Sync, [](const host::Call&, std::uint64_t v) -> host::Reply { return host::json(v); },
          host::args::u64("transitionEpoch")));
    }
    return d;
  }();
  return d;
}

}  // namespace

static void BM_MatchName(benchmark::State& state) {
  const auto& d = table();
  // The miss has the hit's length and differs only in its last letter, so neither length nor
  // prefix can rule it out.
  const std::string hit = "get_notifications", miss = "get_notificationz", odd = "x";
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.handles(hit));
    benchmark::DoNotOptimize(d.handles(miss));
    benchmark::DoNotOptimize(d.handles(odd));
  }
}
BENCHMARK(BM_MatchName);

static void BM_DispatchSyncCommand(benchmark::State& state) {
  const auto& d = table();
  NoEvents sink;
  host::AppHandle app(sink);
  const host::json args = {{"transitionEpoch", 7}};
  for (auto _ : state) {
    // The request is built inside the loop, so its construction counts towards the measured time.
    host::Request r{"mark_canon_version_changed", host::Payload{args}, "main",
                    [](host::Reply reply) { benchmark::DoNotOptimize(reply.ok()); }};
    benchmark::DoNotOptimize(d.dispatch(app, r));
  }
}
BENCHMARK(BM_DispatchSyncCommand);

BENCHMARK_MAIN();
