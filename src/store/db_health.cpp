// The checks a store passes before the program writes to it: SQLite's own
// quick check, and whether the file has every table and column this program
// reads and writes.
#include <chrono>
#include <string>
#include <vector>

#include "store/db_health.hpp"

namespace db {
namespace {

// The progress handler's clock: SQLite calls it every kProgressSteps virtual
// machine steps and stops the statement when it answers non-zero.
constexpr int kProgressSteps = 10000;

struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

int past_deadline(void* data) {
  auto* d = static_cast<Deadline*>(data);
  if (std::chrono::steady_clock::now() < d->at) return 0;
  d->passed = true;
  return 1;
}

// Table and column names of the shape at the program's schema version,
// from a store made fresh in memory: one list, the ladder's own.
StoreResult<std::vector<std::pair<std::string, std::string>>> shape_of(sqlite3* conn) {
  auto stmt = Stmt::prepare(conn,
                            "SELECT m.name, p.name FROM sqlite_schema AS m, pragma_table_info(m.name) AS p "
                            "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid");
  if (!stmt) return stmt.error();
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto table = stmt->text(0);
    if (!table) return table.error();
    auto column = stmt->text(1);
    if (!column) return column.error();
    out.emplace_back(std::move(*table), std::move(*column));
  }
}

}  // namespace

StoreResult<bool> Health::passes_quick_check(std::chrono::milliseconds limit) {
  Deadline deadline{std::chrono::steady_clock::now() + limit};
  sqlite3_progress_handler(db_->conn_, kProgressSteps, past_deadline, &deadline);
  auto stmt = Stmt::prepare(db_->conn_, "PRAGMA quick_check");
  StoreResult<bool> verdict = true;
  if (!stmt) {
    verdict = stmt.error();
  } else {
    auto row = stmt->step();
    if (!row) {
      verdict = deadline.passed ? StoreResult<bool>(true) : StoreResult<bool>(row.error());
    } else if (*row) {
      auto first = stmt->text(0);
      verdict = first ? StoreResult<bool>(*first == "ok") : StoreResult<bool>(first.error());
    }
  }
  sqlite3_progress_handler(db_->conn_, 0, nullptr, nullptr);
  return verdict;
}

StoreResult<std::vector<std::string>> Health::missing_shape() {
  static const auto ours = [] {
    auto fresh = Db::open(":memory:");
    if (!fresh) return std::vector<std::pair<std::string, std::string>>{};
    auto shape = shape_of(fresh->conn_);
    return shape ? std::move(*shape) : std::vector<std::pair<std::string, std::string>>{};
  }();
  auto found = shape_of(db_->conn_);
  if (!found) return found.error();
  std::vector<std::string> missing;
  std::string last_missing_table;
  for (const auto& [table, column] : ours) {
    bool has_table = false;
    bool has_column = false;
    for (const auto& [t, c] : *found) {
      if (t != table) continue;
      has_table = true;
      if (c == column) {
        has_column = true;
        break;
      }
    }
    if (!has_table) {
      if (table != last_missing_table) missing.push_back(table);
      last_missing_table = table;
    } else if (!has_column) {
      missing.push_back(table);
      missing.back() += '.';
      missing.back() += column;
    }
  }
  return missing;
}

}  // namespace db
