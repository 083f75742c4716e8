// The indexes and journal settings of a current store (db_tuning.hpp).
#include "store/db_tuning.hpp"

#include <string>
#include <utility>

#include "diagnostics/logging.hpp"
#include "store/db.hpp"
#include "store/db_stmt.hpp"

namespace db::detail {

StoreResult<void> ensure_sync_indexes(sqlite3* conn) {
  // Each one turns a statement that read every operation ever recorded (or
  // every document a source ever had) into one that reads the rows it
  // answers with.
  return exec(conn, R"sql(
CREATE INDEX IF NOT EXISTS idx_sync_ops_source_status ON sync_operations(source_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_ops_unit_time ON sync_operations(source_unit_id, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_ops_account_time ON sync_operations(account_id, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_ops_account_pending ON sync_operations(account_id) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_sync_ops_retry ON sync_operations(source_id, next_retry_at) WHERE next_retry_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_source_units_live ON source_units(source_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_source_units_synced ON source_units(account_id, last_synced_at);
)sql");
}

StoreResult<void> use_write_ahead_log(sqlite3* conn) {
  auto mode = Stmt::prepare(conn, "PRAGMA journal_mode = WAL");
  if (!mode) return mode.error();
  auto row = mode->step();
  if (!row) return row.error();
  auto name = *row ? mode->text(0) : StoreResult<std::string>(std::string());
  if (!name) return name.error();
  // Syncing only at checkpoints is safe in the log alone: a power cut there
  // loses the last commits, never the file; with a rollback journal it could.
  if (*name != "wal") return {};
  return exec(conn, "PRAGMA synchronous = NORMAL;");
}

}  // namespace db::detail

namespace db {

void Db::tune_for_saves() {
  static const std::string target = diagnostics::logging::target("db");
  for (const auto& [what, step] : {std::pair{"sync indexes", &detail::ensure_sync_indexes},
                                   std::pair{"write-ahead log", &detail::use_write_ahead_log}}) {
    auto r = step(conn_);
    if (r || !diagnostics::logging::enabled(diagnostics::logging::Level::Warn, target)) continue;
    diagnostics::logging::warn(target, std::string("store kept without its ") + what + ": " + r.error().display());
  }
}

}  // namespace db
