// Settling one upload of 2,000 units on a store that already holds 50,000
// older operations, and reading the baseline the next diff starts from.
// Recording and the whole pass (record, then accept) run beside their floor:
// the same 2,000 upserts written raw, one prepared statement in one
// transaction, on the same store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "floor_reporter.hpp"
#include "helpers/db_test_access.hpp"
#include "store/db.hpp"

namespace {

constexpr int kUnits = 2000;
constexpr int kOlderOps = 50000;
const std::string kSource = "acct:0123456789abcdef:scrivener:fp";

template <class R>
void check(const R& r) {
  if (!r.ok()) throw std::runtime_error(r.error().display());
}

std::string unit(int i) { return kSource + ":u" + std::to_string(i); }

// A store file with one source, its units and 25 earlier accepted syncs of all of them.
class Store {
 public:
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qc-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    auto opened = db::Db::open((dir_ / "companion.sqlite3").string());
    check(opened);
    db_.emplace(std::move(opened).value());
    db_->set_account_scope(std::string("0123456789abcdef"));
    check(db_->upsert_source({kSource, "scrivener", "/w/Novel.scriv", "Novel", "fp", std::nullopt, "active"}));
    check(db_->transaction([&]() -> db::StoreResult<void> {
      for (int i = 0; i < kUnits; ++i) {
        check(db_->upsert_source_unit({unit(i), kSource, "u" + std::to_string(i), "Title", "scrivener", i, "h0",
                                       "doc-" + std::to_string(i), "1"}));
      }
      auto older = db::Stmt::prepare(
          db::DbTestAccess::connection(*db_),
          "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, content_hash, "
          "status, attempts, created_at, account_id) VALUES (?1, ?2, ?3, 'update', ?1, 'h', 'accepted', 1, ?4, "
          "'0123456789abcdef')");
      check(older);
      for (int i = 0; i < kOlderOps; ++i) {
        older->reset();
        older->bind(1, "old-" + std::to_string(i))
            .bind(2, kSource)
            .bind(3, unit(i % kUnits))
            .bind(4, 1000 + i / kUnits);
        check(older->run());
      }
      return {};
    }));
  }
  ~Store() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  db::Db& db() { return *db_; }

  // The diff's half of one upload: one pending operation per unit.
  void record_upload(int round) {
    check(db_->transaction([&]() -> db::StoreResult<void> {
      for (int i = 0; i < kUnits; ++i) {
        const std::string hash = "h" + std::to_string(round);
        check(db_->record_unit_sync_op(kSource, unit(i), "update", unit(i) + ":" + hash, hash,
                                       std::string("Title ") + std::to_string(round)));
      }
      return {};
    }));
  }
  // The floor: the recording's upsert with nothing around it.
  void raw_upserts(int round) {
    check(db_->transaction([&]() -> db::StoreResult<void> {
      auto stmt = db::Stmt::prepare(
          db::DbTestAccess::connection(*db_),
          "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, "
          "content_hash, document_title, status, attempts, account_id) VALUES (?1, ?2, ?3, 'update', ?4, ?5, ?6, "
          "'pending', 1, '0123456789abcdef') ON CONFLICT(idempotency_key) DO UPDATE SET status = 'pending', "
          "attempts = attempts + 1, error_code = NULL, document_title = excluded.document_title");
      check(stmt);
      const std::string hash = "h" + std::to_string(round);
      for (int i = 0; i < kUnits; ++i) {
        stmt->reset();
        stmt->bind(1, "op-" + unit(i) + "-" + std::to_string(round))
            .bind(2, kSource)
            .bind(3, unit(i))
            .bind(4, unit(i) + ":" + hash)
            .bind(5, hash)
            .bind(6, std::string("Title ") + std::to_string(round));
        check(stmt->run());
      }
      return {};
    }));
  }
  void drop_upload() { check(db::DbTestAccess::exec(*db_, "DELETE FROM sync_operations WHERE id LIKE 'op-%'")); }

 private:
  std::filesystem::path dir_;
  std::optional<db::Db> db_;
};

void BM_AcceptSync(benchmark::State& state) {
  Store store;
  std::vector<std::string> failed;
  for (int i = 0; i < state.range(0); ++i) failed.push_back(unit(i * (kUnits / std::max<int>(1, state.range(0)))));
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    store.drop_upload();
    store.record_upload(round++);
    state.ResumeTiming();
    check(store.db().mark_sync_accepted(kSource, failed));
  }
  state.counters["units"] = kUnits;
  state.counters["older_ops"] = kOlderOps;
}
BENCHMARK(BM_AcceptSync)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);

// Each round starts from the store without the last upload; `write` is timed.
template <class Write>
void upload_rounds(benchmark::State& state, Write write) {
  Store store;
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    store.drop_upload();
    state.ResumeTiming();
    write(store, round++);
  }
  state.counters["units"] = kUnits;
  state.counters["older_ops"] = kOlderOps;
}

void BM_RecordUpload(benchmark::State& state) {
  upload_rounds(state, [](Store& store, int round) { store.record_upload(round); });
}
BENCHMARK(BM_RecordUpload)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RawUpsertFloor(benchmark::State& state) {
  upload_rounds(state, [](Store& store, int round) { store.raw_upserts(round); });
}
BENCHMARK(BM_RawUpsertFloor)->Unit(benchmark::kMillisecond)->Iterations(20);

// The store's whole share of one sync pass: record the upload, accept it.
void BM_SyncPass(benchmark::State& state) {
  upload_rounds(state, [](Store& store, int round) {
    store.record_upload(round);
    check(store.db().mark_sync_accepted(kSource, {}));
  });
}
BENCHMARK(BM_SyncPass)->Unit(benchmark::kMillisecond)->Iterations(10);

// The stored baseline after one upload in which `failed` units failed.
class BaselineStore : public Store {
 public:
  explicit BaselineStore(int failed = 2) {
    record_upload(1);
    std::vector<std::string> ids;
    for (int i = 0; i < failed; ++i) ids.push_back(unit(i));
    check(db().mark_sync_accepted(kSource, ids));
  }
};

void BM_ReadHashesAndGenerations(benchmark::State& state) {
  BaselineStore store;
  for (auto _ : state) {
    auto hashes = store.db().unit_content_hashes(kSource);
    auto generations = store.db().unit_title_generations(kSource);
    check(hashes);
    check(generations);
    if (hashes->size() != kUnits || generations->size() != kUnits) throw std::runtime_error("unexpected baseline");
    benchmark::DoNotOptimize(hashes);
  }
}
BENCHMARK(BM_ReadHashesAndGenerations)->Unit(benchmark::kMillisecond);

// With no unit waiting (the usual case) and with two.
void BM_UnitsInBackoff(benchmark::State& state) {
  const auto waiting = static_cast<std::size_t>(state.range(0));
  BaselineStore store(static_cast<int>(waiting));
  for (auto _ : state) {
    auto backoff = store.db().units_in_backoff(kSource);
    check(backoff);
    if (backoff->size() != waiting) throw std::runtime_error("unexpected back-off");
    benchmark::DoNotOptimize(backoff);
  }
}
BENCHMARK(BM_UnitsInBackoff)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::FloorReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.time_of("BM_RawUpsertFloor");
  for (const char* name : {"BM_RecordUpload", "BM_SyncPass"}) {
    const double t = reporter.time_of(name);
    if (t == 0 || floor == 0) continue;
    std::cout << name << ": " << t << " ms = " << t / floor << " x the raw upsert floor (" << floor << " ms)\n";
  }
  benchmark::Shutdown();
  return reporter.errors ? 1 : 0;
}
