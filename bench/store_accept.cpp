// The store's share of an upload (record 2,000 pending operations, then accept
// them) on stores with 0, 10,000, 50,000 and 200,000 older operations of the
// source, each beside its floor: the same rows written raw, by key, in the
// same two transactions. Then a simulated year of saves (100 a day, two
// documents each): the store's size after it, record and accept on it beside
// its floor, and a two-document save on it beside the same save on a fresh
// store. Repetitions are interleaved and each ratio is taken per pair, in
// real and in CPU time (floor_reporter.hpp).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "floor_reporter.hpp"
#include "helpers/db_test_access.hpp"
#include "store/db.hpp"
#include "store/db_sources.hpp"
#include "store/db_sync_ops.hpp"
#include "store/db_units.hpp"

namespace {

constexpr int kUnits = 2000;
constexpr int kSavesPerDay = 100;
constexpr int kDays = 365;
const std::string kScope = "0123456789abcdef";
const std::string kSource = "acct:0123456789abcdef:scrivener:fp";

template <class R>
void check(const R& r) {
  if (!r.ok()) throw std::runtime_error(r.error().display());
}

std::string unit(int i) { return kSource + ":u" + std::to_string(i); }

// `n` in as many digits as the nanoseconds since the epoch that the store's
// operation ids end with, so that the floor writes ids of the same length.
std::string as_long_as_a_time(int n) {
  const std::string digits = std::to_string(n);
  return std::string(19 - std::min<std::size_t>(19, digits.size()), '0') + digits;
}

// Rows the floor writes per statement, as the store batches its own.
constexpr int kFloorRowsPerStatement = 32;

db::Stmt prepare(db::Db& db, const std::string& sql) {
  auto stmt = db::Stmt::prepare(db::DbTestAccess::connection(db), sql);
  check(stmt);
  return std::move(stmt).value();
}

// A store file with one source and its units, each with one accepted upload,
// and `older` accepted operations of the source's earlier documents (gone
// since; no later upload settles them, so they stay).
class Store {
 public:
  explicit Store(int older) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qc-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto opened = db::Db::open(path().string());
    check(opened);
    db_.emplace(std::move(opened).value());
    db_->tune_for_saves();
    db_->set_account_scope(kScope);
    check(
        db_->sources().upsert_source({kSource, "scrivener", "/w/Novel.scriv", "Novel", "fp", std::nullopt, "active"}));
    check(db_->transaction([&]() -> db::StoreResult<void> {
      for (int i = 0; i < kUnits; ++i) {
        check(db_->units().upsert_source_unit({unit(i), kSource, "u" + std::to_string(i), "Title", "scrivener", i, "h0",
                                               "doc-" + std::to_string(i), "1"}));
      }
      auto gone = prepare(*db_,
                          "INSERT INTO source_units (id, source_id, external_id, deleted_at, account_id) "
                          "VALUES (?1, ?2, ?3, 1000, '0123456789abcdef')");
      auto op = prepare(*db_,
                        "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, "
                        "idempotency_key, content_hash, status, attempts, created_at, account_id) VALUES (?1, ?2, "
                        "?3, 'update', ?1, 'h', 'accepted', 1, ?4, '0123456789abcdef')");
      // As many gone documents as there are now, each with its share of the history.
      for (int i = 0; older > 0 && i < kUnits; ++i) {
        gone.reset();
        gone.bind(1, kSource + ":gone" + std::to_string(i)).bind(2, kSource).bind(3, "gone" + std::to_string(i));
        check(gone.run());
      }
      for (int i = 0; i < older; ++i) {
        op.reset();
        op.bind(1, "old-" + std::to_string(i))
            .bind(2, kSource)
            .bind(3, kSource + ":gone" + std::to_string(i % kUnits))
            .bind(4, 1000 + i / kUnits);
        check(op.run());
      }
      return {};
    }));
    record(0, kUnits);
    check(db_->sync_ops().mark_sync_accepted(kSource, {}));
  }
  ~Store() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  db::Db& db() { return *db_; }
  std::filesystem::path path() const { return dir_ / "companion.sqlite3"; }

  // The diff's half of one upload, as the diff writes it: one pending
  // operation for each of the units from `first`, `count` of them.
  void record(int round, int count, int first = 0) {
    const std::string hash = "h" + std::to_string(round);
    const std::string title = "Title " + std::to_string(round);
    std::vector<std::string> units;
    std::vector<std::string> keys;
    for (int i = first; i < first + count; ++i) {
      units.push_back(unit(i));
      keys.push_back(units.back() + ":" + hash);
    }
    std::vector<db::SyncOpView> ops;
    for (std::size_t i = 0; i < units.size(); ++i) ops.push_back({units[i], "update", keys[i], hash, title});
    check(db_->transaction([&] { return db_->sync_ops().record_unit_sync_ops(kSource, ops); }));
  }

  // The floor of record and accept: every row they write, written raw by key
  // in the same two transactions, from what the last upload left (each
  // unit's accepted operation, whose rowid the floor reads outside its time).
  struct Previous {
    std::vector<std::int64_t> rowids;
  };
  Previous previous_upload() {
    auto stmt = prepare(*db_,
                        "SELECT rowid FROM sync_operations WHERE source_id = ?1 AND status = 'accepted' "
                        "AND source_unit_id NOT LIKE '%:gone%' ORDER BY source_unit_id");
    stmt.bind(1, kSource);
    Previous out;
    auto rows = stmt.each_row([&](db::Stmt& row) -> db::StoreResult<void> {
      out.rowids.push_back(row.int64(0));
      return {};
    });
    check(rows);
    return out;
  }
  void raw_record_and_accept(int round, const Previous& previous) {
    const std::string hash = "h" + std::to_string(round);
    const std::string title = "Title " + std::to_string(round);
    std::vector<std::int64_t> inserted;
    inserted.reserve(kUnits);
    check(db_->transaction([&]() -> db::StoreResult<void> {
      // Rows of six parameters, many to a statement while that many remain,
      // one to a statement after; a new row's rowid is one past the largest,
      // so each statement's rows count up to its last.
      const auto insert_sql = [](int rows) {
        return "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, "
               "content_hash, document_title, status, attempts, account_id) VALUES " +
               db::repeated_rows("?,?,?,'update',?,?,?,'pending',1,'0123456789abcdef'", static_cast<std::size_t>(rows));
      };
      auto many = prepare(*db_, insert_sql(kFloorRowsPerStatement));
      auto one = prepare(*db_, insert_sql(1));
      for (int start = 0; start < kUnits;) {
        const int rows = kUnits - start >= kFloorRowsPerStatement ? kFloorRowsPerStatement : 1;
        db::Stmt& insert = rows == 1 ? one : many;
        insert.reset();
        for (int i = start; i < start + rows; ++i) {
          const int p = 6 * (i - start);
          insert.bind(p + 1, "op-" + unit(i) + "-" + as_long_as_a_time(round))
              .bind(p + 2, kSource)
              .bind(p + 3, unit(i))
              .bind(p + 4, unit(i) + ":" + hash)
              .bind(p + 5, hash)
              .bind(p + 6, title);
        }
        check(insert.run());
        const std::int64_t last = sqlite3_last_insert_rowid(db::DbTestAccess::connection(*db_));
        for (std::int64_t r = last - rows + 1; r <= last; ++r) inserted.push_back(r);
        start += rows;
      }
      return {};
    }));
    check(db_->transaction([&]() -> db::StoreResult<void> {
      auto baseline = prepare(*db_,
                              "UPDATE source_units SET content_hash = ?2, title = ?3, title_generation = "
                              "title_generation + 1, last_synced_at = unixepoch() WHERE id = ?1");
      auto accept = prepare(*db_, "UPDATE sync_operations SET status = 'accepted' WHERE rowid = ?1");
      auto drop = prepare(*db_, "DELETE FROM sync_operations WHERE rowid = ?1");
      for (int i = 0; i < kUnits; ++i) {
        baseline.reset();
        baseline.bind(1, unit(i)).bind(2, hash).bind(3, title);
        check(baseline.run());
        accept.reset();
        accept.bind(1, inserted[static_cast<std::size_t>(i)]);
        check(accept.run());
      }
      for (const std::int64_t rowid : previous.rowids) {
        drop.reset();
        drop.bind(1, rowid);
        check(drop.run());
      }
      auto source = prepare(*db_,
                            "UPDATE sources SET last_seen_at = unixepoch(), updated_at = unixepoch() WHERE id = ?1");
      source.bind(1, kSource);
      return source.run();
    }));
  }

 private:
  std::filesystem::path dir_;
  std::optional<db::Db> db_;
};

// One store per history size for the whole run, so that the interleaved
// repetitions of a benchmark and its floor meet the same store.
Store& store_with(int older) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& store = stores[older];
  if (!store) store = std::make_unique<Store>(older);
  return *store;
}

int g_round = 1;

// The store after a simulated year of saves (below).
Store& year_store();

void record_accept(benchmark::State& state, Store& store) {
  for (auto _ : state) {
    const int round = g_round++;
    store.record(round, kUnits);
    check(store.db().sync_ops().mark_sync_accepted(kSource, {}));
  }
  state.counters["units"] = kUnits;
}

void record_accept_floor(benchmark::State& state, Store& store) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto previous = store.previous_upload();
    const int round = g_round++;
    state.ResumeTiming();
    store.raw_record_and_accept(round, previous);
  }
  state.counters["units"] = kUnits;
}

void BM_RecordAccept(benchmark::State& state) { record_accept(state, store_with(static_cast<int>(state.range(0)))); }
void BM_RecordAcceptFloor(benchmark::State& state) {
  record_accept_floor(state, store_with(static_cast<int>(state.range(0))));
}
void BM_RecordAcceptAfterAYear(benchmark::State& state) { record_accept(state, year_store()); }
void BM_RecordAcceptAfterAYearFloor(benchmark::State& state) { record_accept_floor(state, year_store()); }

constexpr int kHistories[] = {0, 10'000, 50'000, 200'000};

void histories(benchmark::internal::Benchmark* b) {
  b->ArgName("older");
  for (const int n : kHistories) b->Arg(n);
}
BENCHMARK(BM_RecordAccept)->Apply(histories)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(9);
BENCHMARK(BM_RecordAcceptFloor)->Apply(histories)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(9);
BENCHMARK(BM_RecordAcceptAfterAYear)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(9);
BENCHMARK(BM_RecordAcceptAfterAYearFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(9);

// The first settlement of a store that a build without pruning left with
// 200,000 accepted operations of the very units it settles: the one time
// their history is dropped.
void BM_FirstAcceptPrunesOldHistory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(0);
    check(store->db().transaction([&]() -> db::StoreResult<void> {
      auto op = prepare(store->db(),
                        "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, "
                        "idempotency_key, content_hash, status, attempts, created_at, account_id) VALUES (?1, ?2, "
                        "?3, 'update', ?1, 'h', 'accepted', 1, ?4, '0123456789abcdef')");
      for (int i = 0; i < 200'000; ++i) {
        op.reset();
        op.bind(1, "old-" + std::to_string(i)).bind(2, kSource).bind(3, unit(i % kUnits)).bind(4, 1000 + i / kUnits);
        check(op.run());
      }
      return {};
    }));
    store->record(g_round++, kUnits);
    state.ResumeTiming();
    check(store->db().sync_ops().mark_sync_accepted(kSource, {}));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstAcceptPrunesOldHistory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// A save as the program settles one: two documents recorded, then accepted
// with the scope's promotion in one commit.
void save_two(Store& store, int round, int first) {
  store.record(round, 2, first);
  check(store.db().sync_ops().mark_sync_accepted_and_accept_scope(kSource, {}));
}

std::uintmax_t store_bytes(Store& store) {
  // The log holds what a checkpoint has not yet moved into the file.
  check(db::DbTestAccess::exec(store.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  return std::filesystem::file_size(store.path());
}

std::string operation_rows(Store& store) {
  auto stmt = prepare(store.db(), "SELECT COUNT(*) FROM sync_operations");
  check(stmt.step());
  return std::to_string(stmt.int64(0));
}

// A year of saves on the writer's current chapters: the store it leaves.
Store& year_store() {
  static std::unique_ptr<Store> store = [] {
    auto s = std::make_unique<Store>(0);
    const std::uintmax_t before = store_bytes(*s);
    for (int day = 0; day < kDays; ++day) {
      for (int save = 0; save < kSavesPerDay; ++save) save_two(*s, g_round++, (day * 7 + save * 2) % 200);
    }
    std::cerr << "a year of " << kDays * kSavesPerDay << " saves (" << 2 * kDays * kSavesPerDay
              << " operations): store " << before << " bytes before, " << store_bytes(*s) << " bytes after, "
              << operation_rows(*s) << " operation rows\n";
    return s;
  }();
  return *store;
}

void BM_TwoDocumentSave(benchmark::State& state) {
  Store& store = state.range(0) == 0 ? store_with(0) : year_store();
  for (auto _ : state) save_two(store, g_round++, 0);
}
BENCHMARK(BM_TwoDocumentSave)
    ->ArgName("year")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2)
    ->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  auto args = bench_support::interleaved_arguments(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  bench_support::FloorReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using Clock = bench_support::FloorReporter::Clock;
  const auto print = [&](const std::string& name, const std::string& floor, const char* against) {
    for (const auto& [clock, label] : {std::pair{Clock::Real, "real"}, std::pair{Clock::Cpu, "CPU"}}) {
      const auto spread = reporter.paired_ratio(name, {floor}, clock);
      if (!spread) return;
      std::cout << name << " / " << against << " (" << label << " time): min " << spread->min << ", median "
                << spread->median << ", max " << spread->max << " over " << spread->pairs << " pairs\n";
    }
  };
  for (const int n : kHistories) {
    const std::string older = "/older:" + std::to_string(n);
    print("BM_RecordAccept" + older, "BM_RecordAcceptFloor" + older, "its raw floor");
    print("BM_RecordAccept" + older, "BM_RecordAccept/older:0", "the same with no older operations");
  }
  print("BM_RecordAcceptAfterAYear", "BM_RecordAcceptAfterAYearFloor", "its raw floor");
  print("BM_RecordAcceptAfterAYear", "BM_RecordAccept/older:0", "the same with no older operations");
  print("BM_TwoDocumentSave/year:1", "BM_TwoDocumentSave/year:0", "the same on a fresh store");
  benchmark::Shutdown();
  return reporter.errors ? 1 : 0;
}
