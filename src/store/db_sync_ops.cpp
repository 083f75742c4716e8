// The store's half of the upload cycle: pending operations, their settlement
// into the unit baseline, back-off and the sync status.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>

#include "store/db_account.hpp"
#include "store/db_sync_ops.hpp"

namespace db {

namespace {

// Evaluated with the row's attempts before the same statement changes them:
// 60 s for 0 or 1 attempts, doubling up to 1920 s from 6 on.
constexpr const char* kBackoff = "unixepoch() + min(3600, 60 * (1 << (max(min(attempts, 6), 1) - 1)))";

// Older accepted operations a settlement drops beyond one per unit it settles.
constexpr std::int64_t kPruneBacklogPerSettlement = 1000;

// Nanoseconds since the epoch in decimal; 0 before it.
std::string epoch_nanos_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  unsigned __int128 n = static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u +
                        static_cast<unsigned __int128>(sub.count());
  char digits[40];
  char* first = std::end(digits);
  do {
    *--first = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  return std::string(first, std::end(digits));
}

// One of the store's statements (Db::statement), handed to the helpers below
// by the SyncOps methods of this file.
using Prepare = std::function<StoreResult<Stmt>(std::string_view)>;

// One pending operation of a source, as settling it needs it.
struct PendingOp {
  std::int64_t rowid = 0;
  std::optional<std::string> unit_id;
  bool is_delete = false;
  std::optional<std::string> content_hash;
  std::optional<std::string> document_title;
};

// The source's pending operations, oldest first (by created_at, then rowid),
// read through idx_sync_ops_source_status: the one read of the operations
// that settling needs, so every later write goes by rowid or unit id.
StoreResult<std::vector<PendingOp>> pending_ops(const Prepare& statement, std::string_view source_id) {
  auto stmt = statement(
      "SELECT rowid, source_unit_id, operation_type = 'delete', content_hash, document_title FROM sync_operations "
      "WHERE source_id = ?1 AND status = 'pending' ORDER BY created_at, rowid");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id);
  std::vector<PendingOp> out;
  auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
    auto unit = row.optional_text(1);
    if (!unit) return unit.error();
    auto hash = row.optional_text(3);
    if (!hash) return hash.error();
    auto title = row.optional_text(4);
    if (!title) return title.error();
    out.push_back({row.int64(0), std::move(*unit), row.int64(2) != 0, std::move(*hash), std::move(*title)});
    return {};
  });
  if (!done) return done.error();
  return out;
}

// Runs `sql` once per rowid, one statement reset between rows: the rowid
// as ?1, and `text` as ?2 when given.
StoreResult<void> update_rows(const Prepare& statement, const std::string& sql, const std::vector<std::int64_t>& rowids,
                              const std::optional<std::string>& text = std::nullopt) {
  if (rowids.empty()) return {};
  auto stmt = statement(sql);
  if (!stmt) return stmt.error();
  for (const std::int64_t rowid : rowids) {
    stmt->reset();
    stmt->bind(1, rowid);
    if (text) stmt->bind_borrowed(2, *text);
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

// Fails one operation by its rowid with a new retry time; `set_list` is
// spliced into the SET list.
std::string fail_row_sql(std::string_view set_list) {
  return "UPDATE sync_operations SET status = 'failed', " + std::string(set_list) + "next_retry_at = " + kBackoff +
         " WHERE rowid = ?1";
}

// The rowids of the source's pending operations that belong to the listed units.
StoreResult<std::vector<std::int64_t>> pending_rows_of_units(const Prepare& statement, std::string_view source_id,
                                                             const std::vector<std::string>& unit_ids) {
  std::vector<std::int64_t> rows;
  if (unit_ids.empty()) return rows;
  auto pending = pending_ops(statement, source_id);
  if (!pending) return pending.error();
  const std::unordered_set<std::string_view> listed(unit_ids.begin(), unit_ids.end());
  for (const auto& op : *pending) {
    if (op.unit_id && listed.contains(*op.unit_id)) rows.push_back(op.rowid);
  }
  return rows;
}

}  // namespace

StoreResult<void> SyncOps::record_unit_sync_op(std::string_view source_id, std::string_view unit_id,
                                               std::string_view operation_type, std::string_view idempotency_key,
                                               std::string_view content_hash,
                                               const std::optional<std::string>& document_title) {
  const SyncOpView op{unit_id, operation_type, idempotency_key, content_hash, document_title};
  return record_unit_sync_ops(source_id, std::span(&op, 1));
}

StoreResult<void> SyncOps::record_unit_sync_ops(std::string_view source_id, std::span<const SyncOpView> ops) {
  static const auto sql = [](std::size_t rows) {
    return "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, "
           "content_hash, document_title, status, attempts, account_id) VALUES " +
           repeated_rows("?,?,?,?,?,?,?,'pending',1,?", rows) +
           " ON CONFLICT(idempotency_key) DO UPDATE SET status = 'pending', attempts = attempts + 1, "
           "error_code = NULL, document_title = excluded.document_title";
  };
  // Run for every changed unit of every sync: prepared once per connection,
  // the texts bound without copies (the statement is dropped before they are).
  static const std::string many = sql(Db::kRowsPerStatement);
  static const std::string one = sql(1);
  // The operation ids, "op-<unit id>-<nanoseconds>", live until the write ends.
  std::vector<std::string> ids;
  ids.reserve(ops.size());
  for (const auto& op : ops) {
    const std::string nanos = epoch_nanos_text();
    std::string& id = ids.emplace_back();
    id.reserve(4 + op.unit_id.size() + nanos.size());
    id.append("op-").append(op.unit_id).append("-").append(nanos);
  }
  const SyncOpView* const first_op = ops.data();
  return db_->write_rows(many, one, ops, [&](Stmt& stmt, int i, const SyncOpView& op) {
    stmt.bind_borrowed(i, ids[static_cast<std::size_t>(&op - first_op)])
        .bind_borrowed(i + 1, source_id)
        .bind_borrowed(i + 2, op.unit_id)
        .bind_borrowed(i + 3, op.operation_type)
        .bind_borrowed(i + 4, op.idempotency_key)
        .bind_borrowed(i + 5, op.content_hash)
        .bind_borrowed(i + 6, op.document_title)
        .bind_borrowed(i + 7, db_->account_scope_);
    return i + 8;
  });
}

StoreResult<void> SyncOps::mark_sync_accepted(std::string_view source_id, const std::vector<std::string>& failed) {
  // Immediate: the first statement reads, and the writes after it must not
  // find another writer in between.
  return db_->transaction_with("BEGIN IMMEDIATE", [&] { return settle_accepted_ops(source_id, failed); });
}

StoreResult<void> SyncOps::mark_sync_accepted_and_accept_scope(std::string_view source_id,
                                                               const std::vector<std::string>& failed) {
  std::optional<Error> promotion;
  auto settled = db_->transaction_with("BEGIN IMMEDIATE", [&]() -> StoreResult<void> {
    if (auto r = settle_accepted_ops(source_id, failed); !r) return r;
    auto promoted = db_->savepoint("accept_scope", "SAVEPOINT accept_scope",
                                   [&] { return db_->accounts().accept_source_scope(source_id); });
    if (!promoted) promotion = promoted.error();
    return {};
  });
  if (!settled) return settled;
  if (promotion) return *promotion;
  return {};
}

StoreResult<void> SyncOps::settle_accepted_ops(std::string_view source_id, const std::vector<std::string>& failed) {
  // Newest per unit among the operations that settle (those of failed units
  // stay out): whether one deletes it, its hash and its title.
  struct Settled {
    bool deleted = false;
    const std::string* hash = nullptr;
    const std::string* title = nullptr;
  };
  const std::unordered_set<std::string_view> failed_units(failed.begin(), failed.end());

  const Prepare prepare = [this](std::string_view sql) { return db_->statement(sql); };
  auto pending = pending_ops(prepare, source_id);
  if (!pending) return pending.error();
  std::vector<std::int64_t> accepted;
  std::vector<std::int64_t> failing;
  // Ordered by unit id, so the writes walk the units' index in order.
  std::map<std::string_view, Settled> units;
  for (const auto& op : *pending) {
    // A failed list leaves out operations without a unit too (SQL's NOT IN
    // with a NULL on its left), as the statements this replaces did.
    if (!failed.empty() && (!op.unit_id || failed_units.contains(*op.unit_id))) {
      if (op.unit_id) failing.push_back(op.rowid);
      continue;
    }
    accepted.push_back(op.rowid);
    if (!op.unit_id) continue;
    Settled& unit = units[*op.unit_id];
    if (op.is_delete) {
      unit.deleted = true;
      continue;
    }
    if (op.content_hash) unit.hash = &*op.content_hash;
    if (op.document_title) unit.title = &*op.document_title;
  }

  for (const auto& [unit_id, unit] : units) {
    if (!unit.deleted) continue;
    auto stmt = db_->statement(
        "UPDATE source_units SET deleted_at = unixepoch() WHERE id = ?1 AND source_id = ?2 AND deleted_at IS NULL");
    if (!stmt) return stmt.error();
    stmt->bind(1, unit_id).bind(2, source_id);
    if (auto r = stmt->run(); !r) return r;
  }
  // A hash or title left NULL keeps the stored one; a new title advances
  // the generation. The sync time is set here too, so that the row is
  // written once; the statement for every live unit below then skips it.
  auto baseline = db_->statement(
      "UPDATE source_units SET content_hash = COALESCE(?3, content_hash), title = COALESCE(?4, title), "
      "title_generation = title_generation + (?4 IS NOT NULL), last_synced_at = unixepoch() "
      "WHERE id = ?1 AND source_id = ?2 AND deleted_at IS NULL");
  if (!baseline) return baseline.error();
  for (const auto& [unit_id, unit] : units) {
    if (!unit.hash && !unit.title) continue;
    baseline->reset();
    baseline->bind_borrowed(1, unit_id).bind_borrowed(2, source_id);
    if (unit.hash) baseline->bind_borrowed(3, *unit.hash);
    if (unit.title) baseline->bind_borrowed(4, *unit.title);
    if (auto r = baseline->run(); !r) return r;
  }
  if (auto r = update_rows(prepare, fail_row_sql("attempts = attempts + 1, "), failing); !r) return r;
  if (auto r = update_rows(prepare, "UPDATE sync_operations SET status = 'accepted' WHERE rowid = ?1", accepted); !r) {
    return r;
  }
  for (const char* sql : {"UPDATE source_units SET last_synced_at = unixepoch() WHERE source_id = ?1 AND "
                          "deleted_at IS NULL AND last_synced_at IS NOT unixepoch()",
                          "UPDATE sources SET last_seen_at = unixepoch(), updated_at = unixepoch() WHERE id = ?1"}) {
    auto stmt = db_->statement(sql);
    if (!stmt) return stmt.error();
    stmt->bind(1, source_id);
    if (auto r = stmt->run(); !r) return r;
  }
  // The history each settled unit leaves behind: only its newest accepted
  // operation is ever read again (as the unit's latest, or the account's
  // newest). Each settlement drops at most one older row per unit it settles
  // and a fixed number more, so that the history a build without pruning
  // left (thousands per unit) goes over many settlements instead of holding
  // the store for seconds in one. The rows are found by unit ("+" keeps the
  // source's index out, which would lead through all its accepted operations).
  // Found first and then dropped by rowid: a DELETE over a subquery builds
  // a temporary table of its rows for every unit.
  std::int64_t budget = static_cast<std::int64_t>(units.size()) + kPruneBacklogPerSettlement;
  std::vector<std::int64_t> older;
  auto history = db_->statement(
      "SELECT rowid FROM sync_operations WHERE source_unit_id = ?1 AND +source_id = ?2 AND +status = 'accepted' "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?3 OFFSET 1");
  if (!history) return history.error();
  for (const auto& settled : units) {
    if (budget <= 0) break;
    history->reset();
    history->bind_borrowed(1, settled.first).bind_borrowed(2, source_id).bind(3, budget);
    auto found = history->each_row([&](Stmt& row) -> StoreResult<void> {
      older.push_back(row.int64(0));
      --budget;
      return {};
    });
    if (!found) return found;
  }
  return update_rows(prepare, "DELETE FROM sync_operations WHERE rowid = ?1", older);
}

StoreResult<void> SyncOps::record_unit_sync_error(std::string_view source_id, const std::vector<std::string>& unit_ids,
                                                  std::string_view error_code) {
  const Prepare prepare = [this](std::string_view sql) { return db_->statement(sql); };
  return db_->transaction_with("BEGIN IMMEDIATE", [&]() -> StoreResult<void> {
    auto rows = pending_rows_of_units(prepare, source_id, unit_ids);
    if (!rows) return rows.error();
    return update_rows(prepare, fail_row_sql("error_code = ?2, "), *rows, std::string(error_code));
  });
}

StoreResult<std::uint64_t> SyncOps::record_sync_error(std::string_view source_id, std::string_view error_code) {
  auto stmt = db_->statement(std::string("UPDATE sync_operations SET status = 'failed', error_code = ?2, "
                                         "next_retry_at = ") +
                             kBackoff + " WHERE source_id = ?1 AND status = 'pending'");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, error_code);
  if (auto r = stmt->run(); !r) return r.error();
  return static_cast<std::uint64_t>(stmt->changes());
}

StoreResult<std::uint64_t> SyncOps::end_sync_backoff(std::string_view source_id, std::string_view error_code) {
  auto stmt = db_->statement(
      "UPDATE sync_operations SET next_retry_at = NULL WHERE source_id = ?1 AND status = 'failed' AND "
      "error_code = ?2 AND next_retry_at IS NOT NULL");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, error_code);
  if (auto r = stmt->run(); !r) return r.error();
  return static_cast<std::uint64_t>(stmt->changes());
}

StoreResult<std::set<std::string>> SyncOps::units_in_backoff(std::string_view source_id) {
  // The units with an operation of the source waiting for a retry, found in
  // idx_sync_ops_retry: usually none, and then this is all. A unit may come
  // twice, and is taken once.
  auto waiting = db_->statement(
      "SELECT source_unit_id FROM sync_operations WHERE source_id = ?1 AND next_retry_at > unixepoch() "
      "AND source_unit_id IS NOT NULL");
  if (!waiting) return waiting.error();
  waiting->bind(1, source_id);
  auto candidates = waiting->texts();
  if (!candidates) return candidates.error();
  std::sort(candidates->begin(), candidates->end());
  candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());

  // Only the latest operation of each decides, ranked in one pass per batch
  // of units rather than probed per unit.
  constexpr std::size_t kBatch = 500;
  std::set<std::string> out;
  for (std::size_t start = 0; start < candidates->size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, candidates->size() - start);
    std::string in;
    for (std::size_t i = 0; i < n; ++i) in += (i ? ", ?" : "?") + std::to_string(i + 2);
    auto stmt = db_->statement(
        "SELECT source_unit_id FROM (SELECT source_unit_id, source_id, next_retry_at, "
        "row_number() OVER (PARTITION BY source_unit_id ORDER BY created_at DESC, rowid DESC) "
        "AS pos FROM sync_operations WHERE source_unit_id IN (" +
        in +
        ")) "
        "WHERE pos = 1 AND source_id = ?1 AND next_retry_at IS NOT NULL AND next_retry_at > unixepoch()");
    if (!stmt) return stmt.error();
    stmt->bind(1, source_id);
    for (std::size_t i = 0; i < n; ++i) stmt->bind(static_cast<int>(i + 2), (*candidates)[start + i]);
    auto units = stmt->texts();
    if (!units) return units.error();
    out.insert(std::make_move_iterator(units->begin()), std::make_move_iterator(units->end()));
  }
  return out;
}

StoreResult<std::map<std::string, std::string>> SyncOps::unit_content_hashes(std::string_view source_id) {
  auto stmt = db_->statement(
      "SELECT external_id, content_hash FROM source_units WHERE source_id = ?1 "
      "AND deleted_at IS NULL AND content_hash IS NOT NULL");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id);
  std::map<std::string, std::string> out;
  auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
    auto external = row.text(0);
    if (!external) return external.error();
    auto hash = row.text(1);
    if (!hash) return hash.error();
    out[std::move(*external)] = std::move(*hash);
    return {};
  });
  if (!done) return done.error();
  return out;
}

StoreResult<std::map<std::string, std::int64_t>> SyncOps::unit_title_generations(std::string_view source_id) {
  auto stmt = db_->statement(
      "SELECT external_id, title_generation FROM source_units WHERE source_id = ?1 "
      "AND deleted_at IS NULL AND account_id IS ?2");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, db_->account_scope_);
  std::map<std::string, std::int64_t> out;
  auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
    auto external = row.text(0);
    if (!external) return external.error();
    auto generation = row.optional_int64(1);
    if (!generation) return generation.error();
    out[std::move(*external)] = generation->value_or(0);
    return {};
  });
  if (!done) return done.error();
  return out;
}

StoreResult<SyncStatus> SyncOps::sync_status() {
  SyncStatus status;
  auto pending = db_->statement(
      "SELECT EXISTS(SELECT 1 FROM sync_operations WHERE status = 'pending' AND account_id IS ?1)");
  if (!pending) return pending.error();
  pending->bind(1, db_->account_scope_);
  if (auto row = pending->step(); !row) return row.error();
  status.syncing = pending->int64(0) != 0;

  auto last = db_->statement(
      "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', MAX(last_synced_at), 'unixepoch') FROM source_units "
      "WHERE last_synced_at IS NOT NULL AND account_id IS ?1");
  if (!last) return last.error();
  last->bind(1, db_->account_scope_);
  if (auto row = last->step(); !row) return row.error();
  auto synced = last->optional_text(0);
  if (!synced) return synced.error();
  status.last_synced_at = std::move(*synced);

  auto newest = db_->statement(
      "SELECT status, error_code FROM sync_operations WHERE account_id IS ?1 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!newest) return newest.error();
  newest->bind(1, db_->account_scope_);
  auto row = newest->step();
  if (!row) return row.error();
  if (*row) {
    auto state = newest->text(0);
    if (!state) return state.error();
    if (*state == "failed") {
      auto code = newest->optional_text(1);
      if (!code) return code.error();
      status.error = std::move(*code);
    }
  }
  return status;
}

StoreResult<std::uint64_t> SyncOps::mark_validation_cache_stale_on_canon_change(std::string_view canon_version) {
  auto stmt = db_->statement(
      "UPDATE validation_cache SET stale_reason = 'canon_updated' WHERE account_id IS ?2 "
      "AND canon_version IS NOT NULL AND canon_version <> ?1 "
      "AND (stale_reason IS NULL OR stale_reason = '')");
  if (!stmt) return stmt.error();
  stmt->bind(1, canon_version).bind(2, db_->account_scope_);
  if (auto r = stmt->run(); !r) return r.error();
  return static_cast<std::uint64_t>(stmt->changes());
}

}  // namespace db
