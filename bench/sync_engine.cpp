// A full sync of a 2,000-document Scrivener project, first and unchanged,
// beside its floors in the same program: the derivation alone and 2,000 raw
// SQLite upserts in one transaction. The sync is the command as the page
// calls it, until its reply is written out as the page receives it, and must
// stay within 1.3 times their sum; freeing the reply, which the host does
// after answering, is reported beside it, and so is the engine without the
// reply. Then a 300-scene screenplay sync followed by 600 mapping records,
// counting how often the screenplay is read.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "floor_reporter.hpp"
#include "helpers/db_test_access.hpp"
#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "store/db.hpp"
#include "store/source_identity.hpp"
#include "sync/commands.hpp"
#include "sync/source_resolution.hpp"
#include "sync/sync_engine.hpp"

namespace fs = std::filesystem;
namespace engine = syncing;

namespace {

constexpr int kDocuments = 2000;
constexpr int kScenes = 300;
constexpr int kMappings = 600;
constexpr double kAllowedRatio = 1.3;

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string document(int n) {
  std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n{\\fonttbl\\f0\\froman\\fcharset0 Palatino-Roman;}\n"
      "\\pard\\tx560\\pardirnatural\\partightenfactor0\n\n\\f0\\fs26 \\cf0 ";
  for (int p = 0; p < 12; ++p) {
    rtf += "Scene " + std::to_string(n) + ", paragraph " + std::to_string(p) +
           ": \\'93Where were you,\\'94 she asked \\'97 the caf\\'e9 had closed an hour ago.\\\n";
  }
  return rtf + "}";
}

struct Workspace {
  fs::path root;
  fs::path bundle;
  fs::path script;
  Workspace() {
    char pattern[] = "/tmp/qc-bench-sync-XXXXXX";
    root = ::mkdtemp(pattern);
    bundle = root / "Bench.scriv";
    std::string binder =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ScrivenerProject Identifier=\"BENCH\"><Binder>\n"
        "<BinderItem UUID=\"DRAFT\" Type=\"DraftFolder\"><Title>Draft</Title><Children>\n";
    for (int n = 0; n < kDocuments; ++n) {
      const std::string uuid = "DOC-" + std::to_string(n);
      binder += "<BinderItem UUID=\"" + uuid + "\" Type=\"Text\"><Title>Scene " + std::to_string(n) +
                "</Title></BinderItem>\n";
      write(bundle / "Files" / "Data" / uuid / "content.rtf", document(n));
    }
    write(bundle / "Bench.scrivx", binder + "</Children></BinderItem>\n</Binder></ScrivenerProject>\n");

    script = root / "Pilot.fdx";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FinalDraft DocumentType=\"Script\"><Content>\n";
    for (int s = 1; s <= kScenes; ++s) {
      xml += "<Paragraph Type=\"Scene Heading\" Number=\"" + std::to_string(s) + "\" id=\"p-" + std::to_string(s) +
             "\"><Text>INT. ROOM " + std::to_string(s) + " - DAY</Text></Paragraph>\n";
      for (int a = 0; a < 6; ++a) {
        xml += "<Paragraph Type=\"Action\"><Text>Line " + std::to_string(a) + " of scene " + std::to_string(s) +
               ".</Text></Paragraph>\n";
      }
    }
    write(script, xml + "</Content></FinalDraft>\n");
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

class NullSink : public host::EventSink {
 public:
  void deliver(const std::string&, const std::string&, const nlohmann::ordered_json&) override {}
};

// A fresh store file installed in its own shared state.
struct Store {
  fs::path path;
  std::shared_ptr<state::CoreState> state = std::make_shared<state::CoreState>();
  explicit Store(const std::string& name) : path(workspace().root / name) {
    fs::remove(path);
    auto opened = db::Db::open(path.string());
    if (!opened) throw std::runtime_error(opened.error().display());
    **state->db.lock() = std::move(opened).value();
  }
  ~Store() {
    state.reset();
    std::error_code ec;
    fs::remove(path, ec);
  }
};

NullSink g_sink;
host::AppHandle& app() {
  static host::AppHandle handle(g_sink);
  return handle;
}

engine::SyncOutcome must_sync(state::CoreState& state, const fs::path& path) {
  auto r = engine::run_sync(app(), state, {path.string(), {}, std::nullopt, 0});
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// The command `sync_to_quillory` with the default scope, until the text the
// host sends to the page is written; answers the plan's length, counted in
// that text outside the timing. The host posts the text before it frees the
// reply (on the command's worker, while the page reads the text), so the
// reply is freed outside the timing too; the time that took is added to
// `free_ms` and reported beside the sync.
std::size_t command_sync(benchmark::State& state, const std::shared_ptr<state::CoreState>& core, const fs::path& path,
                         double& free_ms) {
  static const std::string command = "sync_to_quillory";
  static const std::string window = "main";
  const host::Payload payload;
  const host::Call call{app(), command, window, payload};
  auto reply = syncing::sync_to_quillory(call, path.string(), "", {}, std::nullopt, 0, core);
  if (!reply) throw std::runtime_error(reply.error());
  const std::string text = host::answer_text(reply);
  benchmark::DoNotOptimize(text.data());

  state.PauseTiming();
  // Every planned unit has one key; no other text holds the name.
  std::size_t planned = 0;
  for (auto at = text.find("\"idempotency_key\":"); at != std::string::npos;
       at = text.find("\"idempotency_key\":", at + 1)) {
    ++planned;
  }
  const auto start = std::chrono::steady_clock::now();
  reply = host::json();
  free_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.ResumeTiming();
  return planned;
}

void BM_DeriveOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto units = engine::derive_units_detailed_with_scope(workspace().bundle.string(), {});
    if (!units || units->units.size() != static_cast<std::size_t>(kDocuments)) {
      state.SkipWithError("derivation failed");
      return;
    }
    benchmark::DoNotOptimize(units->units.back().content_hash);
  }
}

// The store work a first sync cannot do with less: one upsert of a new row
// per unit, one prepared statement, one transaction, on the store's own table
// in a new store file, as a first sync finds it, with the ids and titles the
// sync writes.
void BM_SqliteUpsertFloor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>("floor.sqlite3");
    db::Db& db = **store->state->db.lock().value();
    const std::string source =
        engine::resolve_source_identity(db, store->state->fingerprints, workspace().bundle.string()).source_id;
    std::vector<std::array<std::string, 3>> rows;  // unit id, external id, title
    for (int i = 0; i < kDocuments; ++i) {
      const std::string external = "DOC-" + std::to_string(i);
      rows.push_back({db::source_identity::unit_id(source, external), external, "Scene " + std::to_string(i)});
    }
    sqlite3* conn = db::DbTestAccess::connection(db);
    const std::string source_row = "INSERT INTO sources (id, platform, canonical_path, status) VALUES ('" + source +
                                   "', 'scrivener', '/b', 'active')";
    sqlite3_exec(conn, source_row.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn,
                       "INSERT INTO source_units (id, source_id, external_id, title, unit_type, order_index, "
                       "content_hash) VALUES (?1, ?2, ?3, ?4, 'scrivener', ?5, NULL) ON CONFLICT(id) DO UPDATE SET "
                       "title = excluded.title, order_index = excluded.order_index, deleted_at = NULL",
                       -1, &stmt, nullptr);
    state.ResumeTiming();
    sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kDocuments; ++i) {
      const auto& [id, external, title] = rows[static_cast<std::size_t>(i)];
      sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, source.c_str(), static_cast<int>(source.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, external.c_str(), static_cast<int>(external.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, title.c_str(), static_cast<int>(title.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 5, i);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_finalize(stmt);
    store.reset();
    state.ResumeTiming();
  }
}

// Each round syncs into a new store file, made and removed outside the
// timing; `sync` answers the plan's length.
template <class Sync>
void first_syncs(benchmark::State& state, const char* file, Sync sync) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(file);
    state.ResumeTiming();
    if (sync(store->state) != static_cast<std::size_t>(kDocuments)) state.SkipWithError("not all created");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

// The command until the page has its reply's text; `free_ms`: freeing the
// reply afterwards, per round.
void BM_FirstSync(benchmark::State& state) {
  double free_ms = 0;
  first_syncs(state, "first.sqlite3",
              [&](const auto& core) { return command_sync(state, core, workspace().bundle, free_ms); });
  state.counters["free_ms"] = benchmark::Counter(free_ms, benchmark::Counter::kAvgIterations);
}

// The engine alone, without the reply: what the command spends beyond it is
// the plan's JSON.
void BM_FirstSyncEngine(benchmark::State& state) {
  first_syncs(state, "engine.sqlite3",
              [](const auto& core) { return must_sync(*core, workspace().bundle).changed_units.size(); });
}

void BM_UnchangedResync(benchmark::State& state) {
  Store store("resync.sqlite3");
  must_sync(*store.state, workspace().bundle);
  if (!engine::mark_sync_complete(*store.state, workspace().bundle.string(), true, std::nullopt, std::nullopt, 0)) {
    state.SkipWithError("completion failed");
    return;
  }
  double free_ms = 0;
  for (auto _ : state) {
    if (command_sync(state, store.state, workspace().bundle, free_ms) != 0) {
      state.SkipWithError("unexpected changes");
    }
  }
  state.counters["free_ms"] = benchmark::Counter(free_ms, benchmark::Counter::kAvgIterations);
}

// One sync of a 300-scene screenplay and 600 mapping records for its units:
// the screenplay may be read twice (its parse and its fingerprint), no more.
void BM_ScreenplaySyncAndMappings(benchmark::State& state) {
  std::uint64_t worst_reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh state each round, with an empty fingerprint cache: the first fingerprint is a real read.
    Store store("script.sqlite3");
    const auto before = store.state->fingerprints.computations();
    state.ResumeTiming();
    const auto outcome = must_sync(*store.state, workspace().script);
    for (int i = 0; i < kMappings; ++i) {
      const auto& unit = outcome.changed_units[static_cast<std::size_t>(i) % outcome.changed_units.size()];
      auto r = engine::record_unit_mapping(*store.state, workspace().script.string(), unit.external_id,
                                           "doc-" + std::to_string(i), "1", std::nullopt, 0);
      if (!r || !*r) state.SkipWithError("mapping not recorded");
    }
    state.PauseTiming();
    // The derivation reads the file once; every other read is a fingerprint.
    worst_reads = std::max(worst_reads, 1 + (store.state->fingerprints.computations() - before));
    state.ResumeTiming();
  }
  state.counters["file_reads"] = static_cast<double>(worst_reads);
  if (worst_reads > 2) state.SkipWithError("the screenplay was read more than twice");
}

// Repeated, and compared by their fastest repetition: the machine is shared,
// and a burst of load elsewhere must not decide the check.
BENCHMARK(BM_DeriveOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_SqliteUpsertFloor)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FirstSyncEngine)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_UnchangedResync)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_ScreenplaySyncAndMappings)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::FloorReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.time_of("BM_DeriveOnly") + reporter.time_of("BM_SqliteUpsertFloor");
  bool ok = !reporter.errors && floor > 0;
  // The engine alone is reported for comparison; the command is what is held to the limit.
  for (const auto& [name, checked] : {std::pair{"BM_FirstSync", true}, std::pair{"BM_FirstSyncEngine", false},
                                      std::pair{"BM_UnchangedResync", true}}) {
    const double t = reporter.time_of(name);
    if (t == 0) continue;
    const double ratio = t / floor;
    const bool over = ratio > kAllowedRatio;
    std::cout << name << ": " << t << " ms = " << ratio << " x (derivation + SQLite floor = " << floor << " ms)"
              << (!over     ? ""
                  : checked ? "  OVER THE ALLOWED 1.3"
                            : "  (engine only, not checked)")
              << "\n";
    ok = ok && (!checked || !over);
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
