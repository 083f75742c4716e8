// A full sync of a 2,000-document Scrivener project, first and unchanged,
// beside its floors in the same program: the derivation alone and every row
// a first sync writes (the source, 2,000 units, 2,000 operations) inserted
// raw in one transaction. The sync is the command as the page
// calls it, until its reply is written out as the page receives it, and must
// stay within 1.3 times their sum; freeing the reply, which the host does
// after answering, is reported beside it, and so is the engine without the
// reply. Then a 300-scene screenplay sync followed by 600 mapping records,
// counting how often the screenplay is read. Last, one saved document of a
// 20-document project synced and its upload completed, on stores holding 0,
// 10,000, 50,000 and 200,000 older operations of the project and after a
// simulated year of saves, beside the derivation and the same rows written
// raw. Repetitions are interleaved and ratios taken per pair
// (floor_reporter.hpp).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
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
#include <variant>
#include <vector>

#include "floor_reporter.hpp"
#include "helpers/db_test_access.hpp"
#include "host/app_handle.hpp"
#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "store/db.hpp"
#include "store/db_sync_ops.hpp"
#include "store/source_identity.hpp"
#include "sync/commands.hpp"
#include "sync/source_resolution.hpp"
#include "sync/sync_engine.hpp"

namespace fs = std::filesystem;
namespace engine = syncing;

namespace {

constexpr int kDocuments = 2000;
constexpr int kSmallDocuments = 20;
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

    small = root / "Small.scriv";
    std::string small_binder =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ScrivenerProject Identifier=\"SMALL\"><Binder>\n"
        "<BinderItem UUID=\"DRAFT\" Type=\"DraftFolder\"><Title>Draft</Title><Children>\n";
    for (int n = 0; n < kSmallDocuments; ++n) {
      small_binder += "<BinderItem UUID=\"" + small_uuid(n) + "\" Type=\"Text\"><Title>Chapter " + std::to_string(n) +
                      "</Title></BinderItem>\n";
      write(small / "Files" / "Data" / small_uuid(n) / "content.rtf", document(n));
    }
    write(small / "Small.scrivx", small_binder + "</Children></BinderItem>\n</Binder></ScrivenerProject>\n");
  }
  static std::string small_uuid(int n) { return "CH-" + std::to_string(n); }
  fs::path small;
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
    opened->tune_for_saves();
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
  auto reply = syncing::sync_to_quillory(call, path.string(), "", {}, std::nullopt, 0, std::nullopt, core);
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

// The derivation alone, the floor's share of the work: every unit of the bundle.
void derive_only(benchmark::State& state, const fs::path& bundle, int documents) {
  for (auto _ : state) {
    auto units = engine::derive_units_detailed_with_scope(bundle.string(), {});
    if (!units || units->units.size() != static_cast<std::size_t>(documents)) {
      state.SkipWithError("derivation failed");
      return;
    }
    benchmark::DoNotOptimize(units->units.back().content_hash);
  }
}

void BM_DeriveOnly(benchmark::State& state) { derive_only(state, workspace().bundle, kDocuments); }

// Every row a first sync writes, as it wrote them: the source row, the unit
// rows and one operation row per unit, taken from a first sync into a store
// of its own (the rows of any table that a new store does not hold).
struct Table {
  std::string name;
  std::vector<std::string> columns;
  // Row by row, column by column; a NULL is none.
  std::vector<std::vector<std::optional<std::variant<std::int64_t, double, std::string>>>> rows;
};

std::vector<Table> read_tables(sqlite3* conn) {
  std::vector<Table> tables;
  sqlite3_stmt* names = nullptr;
  // In the order the schema made them: a table comes after those its keys name.
  sqlite3_prepare_v2(conn,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                     -1, &names, nullptr);
  while (sqlite3_step(names) == SQLITE_ROW) {
    Table table{reinterpret_cast<const char*>(sqlite3_column_text(names, 0)), {}, {}};
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(conn, ("SELECT * FROM \"" + table.name + "\"").c_str(), -1, &rows, nullptr);
    for (int c = 0; c < sqlite3_column_count(rows); ++c) table.columns.emplace_back(sqlite3_column_name(rows, c));
    while (sqlite3_step(rows) == SQLITE_ROW) {
      auto& row = table.rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(rows); ++c) {
        switch (sqlite3_column_type(rows, c)) {
          case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(rows, c)}); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(rows, c)); break;
          case SQLITE_NULL: row.emplace_back(std::nullopt); break;
          default:
            row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows, c)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(rows, c))));
        }
      }
    }
    sqlite3_finalize(rows);
    tables.push_back(std::move(table));
  }
  sqlite3_finalize(names);
  return tables;
}

const std::vector<Table>& first_sync_rows();

// The store work a first sync cannot do with less: every row it writes,
// inserted raw (no upserts, no reads; a setting the new store holds is
// replaced) in one transaction on the
// store's own connection, with its indexes and foreign keys, in a new store
// file as a first sync finds it; 32 rows to a prepared statement, as the
// store batches them.
void BM_SqliteRowsFloor(benchmark::State& state) {
  constexpr std::size_t kBatch = 32;
  const auto& tables = first_sync_rows();
  std::size_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>("floor.sqlite3");
    sqlite3* conn = db::DbTestAccess::connection(**store->state->db.lock().value());
    // Per table, a statement of kBatch rows and one of a single row.
    std::vector<std::array<sqlite3_stmt*, 2>> statements;
    for (const auto& table : tables) {
      std::string columns, one = "(";
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        columns += (c ? ", \"" : "\"") + table.columns[c] + "\"";
        one += c ? ", ?" : "?";
      }
      one += ")";
      std::string many;
      for (std::size_t r = 0; r < kBatch; ++r) many += (r ? ", " : "") + one;
      auto& pair = statements.emplace_back();
      for (int k = 0; k < 2; ++k) {
        const std::string sql = "INSERT OR REPLACE INTO \"" + table.name + "\" (" + columns + ") VALUES " +
                                (k == 0 ? many : one);
        sqlite3_prepare_v2(conn, sql.c_str(), -1, &pair[static_cast<std::size_t>(k)], nullptr);
      }
    }
    state.ResumeTiming();
    sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
    written = 0;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const auto& rows = tables[t].rows;
      for (std::size_t done = 0; done < rows.size();) {
        const std::size_t n = rows.size() - done >= kBatch ? kBatch : 1;
        sqlite3_stmt* stmt = statements[t][n == kBatch ? 0 : 1];
        int at = 1;
        for (std::size_t r = done; r < done + n; ++r) {
          for (const auto& value : rows[r]) {
            if (!value) {
              sqlite3_bind_null(stmt, at++);
            } else if (const auto* i = std::get_if<std::int64_t>(&*value)) {
              sqlite3_bind_int64(stmt, at++, *i);
            } else if (const auto* d = std::get_if<double>(&*value)) {
              sqlite3_bind_double(stmt, at++, *d);
            } else {
              const auto& text = std::get<std::string>(*value);
              sqlite3_bind_text(stmt, at++, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
            }
          }
        }
        if (sqlite3_step(stmt) != SQLITE_DONE) {
          state.SkipWithError(sqlite3_errmsg(conn));
          return;
        }
        sqlite3_reset(stmt);
        done += n;
        written += n;
      }
    }
    if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
    state.PauseTiming();
    for (auto& pair : statements) {
      for (auto* stmt : pair) sqlite3_finalize(stmt);
    }
    store.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(written);
}

// The floor this program used before, for comparison with earlier figures:
// the unit rows alone, as upserts, without the operation rows.
void BM_SqliteUpsertFloor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>("floor.sqlite3");
    db::Db& db = **store->state->db.lock().value();
    const std::string source = engine::resolve_source_identity(db, store->state->fingerprints,
                                                               workspace().bundle.string(),
                                                               support::SourceKind::Scrivener)
                                   .source_id;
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

const std::vector<Table>& first_sync_rows() {
  static const std::vector<Table> rows = [] {
    std::vector<Table> empty;
    {
      Store fresh("fresh.sqlite3");
      empty = read_tables(db::DbTestAccess::connection(**fresh.state->db.lock().value()));
    }
    Store store("rows.sqlite3");
    must_sync(*store.state, workspace().bundle);
    std::vector<Table> written;
    auto after = read_tables(db::DbTestAccess::connection(**store.state->db.lock().value()));
    for (auto& table : after) {
      const auto before = std::find_if(empty.begin(), empty.end(),
                                       [&](const Table& t) { return t.name == table.name; });
      // Rows a new store already holds (its settings) are not the sync's.
      if (before != empty.end()) {
        std::erase_if(table.rows, [&](const auto& row) {
          return std::find(before->rows.begin(), before->rows.end(), row) != before->rows.end();
        });
      }
      if (table.rows.empty()) continue;
      std::cerr << "floor rows: " << table.name << " " << table.rows.size() << "\n";
      written.push_back(std::move(table));
    }
    return written;
  }();
  return rows;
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
// the screenplay is read once (its fingerprint is taken from the parse's read).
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
  if (worst_reads > 1) state.SkipWithError("the screenplay was read more than once");
}

// The small project synced and its upload accepted once, in a store of its
// own, with `older` accepted operations of the project's earlier documents
// (gone since, so no settlement drops them) or a year of saves behind it.
// Each has a copy of the project of its own, as its saves change it.
struct SmallProject {
  std::unique_ptr<Store> store;
  fs::path bundle;
  std::string source_id;
  int round = 0;

  SmallProject(const std::string& name, int older, bool year)
      : store(std::make_unique<Store>(name + ".sqlite3")), bundle(workspace().root / (name + ".scriv")) {
    fs::remove_all(bundle);
    fs::copy(workspace().small, bundle, fs::copy_options::recursive);
    fs::rename(bundle / "Small.scrivx", bundle / (name + ".scrivx"));
    must_sync(*store->state, bundle);
    complete();
    db::Db& db = **store->state->db.lock().value();
    source_id = engine::resolve_source_identity(db, store->state->fingerprints, bundle.string(),
                                                support::SourceKind::Scrivener)
                    .source_id;
    if (older > 0) add_history(db, older);
    if (year) live_a_year(db);
  }

  void complete() {
    if (!engine::mark_sync_complete(*store->state, bundle.string(), true, std::nullopt, std::nullopt, 0)) {
      throw std::runtime_error("completion failed");
    }
  }

  // One document saved with new text (outside any timing).
  void edit() {
    ++round;
    write(bundle / "Files" / "Data" / Workspace::small_uuid(round % kSmallDocuments) / "content.rtf",
          document(100000 + round));
  }

  void add_history(db::Db& db, int older) {
    sqlite3* conn = db::DbTestAccess::connection(db);
    sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* gone = nullptr;
    sqlite3_prepare_v2(conn,
                       "INSERT INTO source_units (id, source_id, external_id, deleted_at) VALUES (?1, ?2, ?3, 1000)",
                       -1, &gone, nullptr);
    sqlite3_stmt* op = nullptr;
    sqlite3_prepare_v2(conn,
                       "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, "
                       "content_hash, status, attempts, created_at) VALUES (?1, ?2, ?3, 'update', ?1, 'h', "
                       "'accepted', 1, ?4)",
                       -1, &op, nullptr);
    constexpr int kGone = 2000;
    for (int i = 0; i < kGone; ++i) {
      const std::string external = "GONE-" + std::to_string(i);
      const std::string id = db::source_identity::unit_id(source_id, external);
      sqlite3_bind_text(gone, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(gone, 2, source_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(gone, 3, external.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(gone);
      sqlite3_reset(gone);
    }
    for (int i = 0; i < older; ++i) {
      const std::string key = "old-" + std::to_string(i);
      const std::string unit = db::source_identity::unit_id(source_id, "GONE-" + std::to_string(i % kGone));
      sqlite3_bind_text(op, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(op, 2, source_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(op, 3, unit.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(op, 4, 1000 + i / kGone);
      sqlite3_step(op);
      sqlite3_reset(op);
    }
    sqlite3_finalize(gone);
    sqlite3_finalize(op);
    if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("history");
  }

  // 100 saves a day for a year, two documents each, settled as the program
  // settles them; then one real sync and completion to bring the baseline
  // back to the files.
  void live_a_year(db::Db& db) {
    for (int save = 0; save < 365 * 100; ++save) {
      const std::string hash = "year-" + std::to_string(save);
      std::vector<std::string> units;
      for (int d = 0; d < 2; ++d) {
        units.push_back(
            db::source_identity::unit_id(source_id, Workspace::small_uuid((save * 2 + d) % kSmallDocuments)));
      }
      auto recorded = db.transaction([&]() -> db::StoreResult<void> {
        for (const auto& unit : units) {
          if (auto r = db.sync_ops().record_unit_sync_op(source_id, unit, "update", unit + ":" + hash, hash,
                                                         std::nullopt);
              !r) {
            return r;
          }
        }
        return {};
      });
      if (!recorded || !db.sync_ops().mark_sync_accepted_and_accept_scope(source_id, {}))
        throw std::runtime_error("year");
    }
  }
};

void BM_OneDocumentSave(benchmark::State& state) {
  const int older = static_cast<int>(state.range(0));
  const bool year = state.range(1) != 0;
  static std::map<std::pair<int, bool>, std::unique_ptr<SmallProject>> projects;
  auto& project = projects[{older, year}];
  if (!project) {
    project = std::make_unique<SmallProject>("Small" + std::to_string(older) + (year ? "Year" : ""), older, year);
  }
  // The year leaves the baseline behind the files; one save brings it back.
  if (year && project->round == 0) {
    must_sync(*project->store->state, project->bundle);
    project->complete();
  }
  for (auto _ : state) {
    state.PauseTiming();
    project->edit();
    state.ResumeTiming();
    if (must_sync(*project->store->state, project->bundle).changed_units.size() != 1) {
      state.SkipWithError("not one change");
      break;
    }
    project->complete();
  }
}
void one_document_histories(benchmark::internal::Benchmark* b) {
  b->ArgNames({"older", "year"});
  for (const int n : {0, 10'000, 50'000, 200'000}) b->Args({n, 0});
  b->Args({0, 1});
}

void BM_SmallDeriveOnly(benchmark::State& state) { derive_only(state, workspace().small, kSmallDocuments); }

// What a save of one document writes, written raw by key in the same two
// commits: the source row, the unit, the operation and the staged scope;
// then the unit's new baseline, the operation accepted and its predecessor
// dropped, the source's times and the promoted scope.
void BM_OneDocumentRowsFloor(benchmark::State& state) {
  Store store("one-floor.sqlite3");
  sqlite3* conn = db::DbTestAccess::connection(**store.state->db.lock().value());
  sqlite3_exec(conn,
               "INSERT INTO sources (id, platform, canonical_path, status) VALUES ('s', 'scrivener', '/p', 'active');"
               "INSERT INTO source_units (id, source_id, external_id) VALUES ('s:u', 's', 'u');",
               nullptr, nullptr, nullptr);
  const char* const kRecord[] = {
      "INSERT INTO sources (id, platform, canonical_path, status) VALUES ('s', 'scrivener', '/p', 'active') "
      "ON CONFLICT(id) DO UPDATE SET updated_at = unixepoch()",
      "UPDATE source_units SET title = 'T', order_index = 1 WHERE id = 's:u'",
      "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, content_hash) "
      "VALUES (?1, 's', 's:u', 'update', ?1, 'h')",
      "INSERT OR REPLACE INTO settings (key, value_json, updated_at) VALUES ('source_scope_pending:s', '{}', 0)",
  };
  const char* const kAccept[] = {
      "UPDATE source_units SET content_hash = ?1, last_synced_at = unixepoch() WHERE id = 's:u'",
      "UPDATE sync_operations SET status = 'accepted' WHERE id = ?1",
      "DELETE FROM sync_operations WHERE id = ?2",
      "UPDATE sources SET last_seen_at = unixepoch(), updated_at = unixepoch() WHERE id = 's'",
      "INSERT OR REPLACE INTO settings (key, value_json, updated_at) VALUES ('source_scope_accepted:s', '{}', 0)",
      "DELETE FROM settings WHERE key = 'source_scope_pending:s'",
  };
  const auto prepared = [&](const auto& list) {
    std::vector<sqlite3_stmt*> out;
    for (const char* sql : list) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(conn));
      out.push_back(stmt);
    }
    return out;
  };
  const auto record = prepared(kRecord);
  const auto accept = prepared(kAccept);
  int round = 0;
  for (auto _ : state) {
    const std::string key = "k" + std::to_string(++round);
    const std::string previous = "k" + std::to_string(round - 1);
    for (const auto* statements : {&record, &accept}) {
      sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
      for (sqlite3_stmt* stmt : *statements) {
        if (sqlite3_bind_parameter_count(stmt) >= 1) sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_bind_parameter_count(stmt) >= 2) {
          sqlite3_bind_text(stmt, 2, previous.c_str(), -1, SQLITE_TRANSIENT);
        }
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(conn));
        sqlite3_reset(stmt);
      }
      sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  for (auto* stmt : record) sqlite3_finalize(stmt);
  for (auto* stmt : accept) sqlite3_finalize(stmt);
}

// Repeated and interleaved, and compared pair by pair: the machine is shared,
// and a burst of load elsewhere must not decide the check.
BENCHMARK(BM_DeriveOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_SqliteRowsFloor)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_SqliteUpsertFloor)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_FirstSyncEngine)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_UnchangedResync)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_ScreenplaySyncAndMappings)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SmallDeriveOnly)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(9);
BENCHMARK(BM_OneDocumentRowsFloor)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(9);
BENCHMARK(BM_OneDocumentSave)
    ->Apply(one_document_histories)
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
  bool ok = !reporter.errors;
  const auto print = [&](const std::string& name, const std::vector<std::string>& floors, const std::string& against,
                         bool checked) {
    const auto spread = reporter.paired_ratio(name, floors);
    if (!spread) return;
    // The median pair is held to the limit: one pair that met a burst of load
    // elsewhere does not decide it.
    const bool over = spread->median > kAllowedRatio;
    std::cout << name << " / " << against << ": min " << spread->min << ", median " << spread->median << ", max "
              << spread->max << " over " << spread->pairs << " pairs"
              << (!over     ? ""
                  : checked ? "  OVER THE ALLOWED 1.3"
                            : "  (not checked)")
              << "\n";
    ok = ok && (!checked || !over);
  };
  const std::vector<std::string> floor = {"BM_DeriveOnly", "BM_SqliteRowsFloor"};
  // The engine alone is reported for comparison; the command is what is held to the limit.
  print("BM_FirstSync", floor, "derivation + SQLite floor", true);
  print("BM_FirstSyncEngine", floor, "derivation + SQLite floor", false);
  print("BM_UnchangedResync", floor, "derivation + SQLite floor", true);
  const std::vector<std::string> one_floor = {"BM_SmallDeriveOnly", "BM_OneDocumentRowsFloor"};
  const std::string none = "BM_OneDocumentSave/older:0/year:0";
  for (const char* history :
       {"older:0/year:0", "older:10000/year:0", "older:50000/year:0", "older:200000/year:0", "older:0/year:1"}) {
    const std::string name = std::string("BM_OneDocumentSave/") + history;
    print(name, one_floor, "derivation + its rows written raw", false);
    if (name != none) print(name, {none}, "the same with no older operations", true);
  }
  // Against the floor of unit rows alone, as earlier figures were; not checked.
  print("BM_FirstSync", {"BM_DeriveOnly", "BM_SqliteUpsertFloor"}, "derivation + unit rows only", false);
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
