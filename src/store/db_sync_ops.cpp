// The store's half of the upload cycle: pending operations, their settlement
// into the unit baseline, back-off and the sync status.
#include <chrono>
#include <iterator>

#include "store/db.hpp"

namespace db {

namespace {

// Evaluated with the row's attempts before the same statement changes them:
// 60 s for 0 or 1 attempts, doubling up to 1920 s from 6 on.
constexpr const char* kBackoff = "unixepoch() + min(3600, 60 * (1 << (max(min(attempts, 6), 1) - 1)))";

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

// " AND source_unit_id NOT IN (?2, ?3, …)" for a non-empty failed list.
std::string exclusion_clause(std::size_t failed) {
  if (failed == 0) return {};
  std::string clause = " AND source_unit_id NOT IN (";
  for (std::size_t i = 0; i < failed; ++i) {
    if (i > 0) clause += ", ";
    clause += "?" + std::to_string(i + 2);
  }
  return clause + ")";
}

// Runs one statement with the source id as ?1 and the failed ids from ?2 on.
StoreResult<void> run_with_exclusion(Db& db, const std::string& sql, std::string_view source_id,
                                     const std::vector<std::string>& failed) {
  auto stmt = db.statement(sql);
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id);
  for (std::size_t i = 0; i < failed.size(); ++i) stmt->bind(static_cast<int>(i + 2), failed[i]);
  return stmt->run();
}

// Marks the pending operations of the listed units failed, a bounded number
// of units per statement (one pass over the operations each) so that a
// long list stays within the parameter limit. ?1 is the source, ?2 the
// error code when one is given; `set_list` is spliced into the SET list.
StoreResult<void> fail_unit_ops(Db& db, std::string_view source_id, const std::vector<std::string>& unit_ids,
                                const std::string& set_list, const std::optional<std::string>& error_code) {
  constexpr std::size_t kChunk = 500;
  const int first = error_code ? 3 : 2;
  for (std::size_t start = 0; start < unit_ids.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, unit_ids.size() - start);
    std::string in;
    for (std::size_t i = 0; i < n; ++i) in += (i ? ", ?" : "?") + std::to_string(first + static_cast<int>(i));
    auto stmt = db.statement("UPDATE sync_operations SET status = 'failed', " + set_list + "next_retry_at = " +
                                        kBackoff + " WHERE source_id = ?1 AND status = 'pending' AND source_unit_id IN (" +
                                        in + ")");
    if (!stmt) return stmt.error();
    stmt->bind(1, source_id);
    if (error_code) stmt->bind(2, *error_code);
    for (std::size_t i = 0; i < n; ++i) stmt->bind(first + static_cast<int>(i), unit_ids[start + i]);
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

}  // namespace

StoreResult<void> Db::record_unit_sync_op(std::string_view source_id, std::string_view unit_id,
                                          std::string_view operation_type, std::string_view idempotency_key,
                                          std::string_view content_hash,
                                          const std::optional<std::string>& document_title) {
  const std::string nanos = epoch_nanos_text();
  std::string id;
  id.reserve(4 + unit_id.size() + nanos.size());
  id.append("op-").append(unit_id).append("-").append(nanos);
  static constexpr const char* kSql =
      "INSERT INTO sync_operations (id, source_id, source_unit_id, operation_type, idempotency_key, content_hash, "
      "document_title, status, attempts, account_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', 1, ?8) "
      "ON CONFLICT(idempotency_key) DO UPDATE SET status = 'pending', attempts = attempts + 1, error_code = NULL, "
      "document_title = excluded.document_title";
  // Run once per changed unit of every sync: prepared once per connection, its
  // texts bound without copies (the statement is dropped before they are).
  auto stmt = statement(kSql);
  if (!stmt) return stmt.error();
  stmt->bind_borrowed(1, id)
      .bind_borrowed(2, source_id)
      .bind_borrowed(3, unit_id)
      .bind_borrowed(4, operation_type)
      .bind_borrowed(5, idempotency_key)
      .bind_borrowed(6, content_hash)
      .bind_borrowed(7, document_title)
      .bind_borrowed(8, account_scope_);
  return stmt->run();
}

StoreResult<void> Db::mark_sync_accepted(std::string_view source_id, const std::vector<std::string>& failed) {
  const std::string excl = exclusion_clause(failed.size());
  const std::string pending_of_source = "SELECT source_unit_id FROM sync_operations WHERE source_id = ?1 AND "
                                        "status = 'pending' AND ";
  // Each live unit of the source joined with its latest qualifying pending
  // operation (by created_at, then rowid), found in one pass over the
  // operations: a per-unit subquery would scan the whole table once per unit.
  auto from_latest = [&](const char* set_list, const char* column, const char* filter) {
    return std::string("UPDATE source_units SET ") + set_list + " FROM (SELECT source_unit_id, " + column +
           " AS value FROM (SELECT source_unit_id, " + column +
           ", row_number() OVER (PARTITION BY source_unit_id ORDER BY created_at DESC, rowid DESC) AS pos "
           "FROM sync_operations WHERE source_id = ?1 AND status = 'pending' AND " +
           filter + excl + ") WHERE pos = 1) AS latest WHERE source_units.id = latest.source_unit_id "
           "AND source_units.source_id = ?1 AND source_units.deleted_at IS NULL";
  };
  const std::string tombstones =
      "UPDATE source_units SET deleted_at = unixepoch() WHERE source_id = ?1 AND deleted_at IS NULL AND id IN (" +
      pending_of_source + "operation_type = 'delete'" + excl + ")";
  const std::string hashes = from_latest("content_hash = latest.value", "content_hash",
                                         "operation_type <> 'delete' AND content_hash IS NOT NULL");
  const std::string titles =
      from_latest("title = latest.value, title_generation = title_generation + 1", "document_title",
                  "operation_type <> 'delete' AND document_title IS NOT NULL");
  const std::string acceptance =
      "UPDATE sync_operations SET status = 'accepted' WHERE source_id = ?1 AND status = 'pending'" + excl;
  static const std::vector<std::string> kNone;

  return transaction([&]() -> StoreResult<void> {
    for (const std::string* sql : {&tombstones, &hashes, &titles}) {
      if (auto r = run_with_exclusion(*this, *sql, source_id, failed); !r) return r;
    }
    if (auto r = fail_unit_ops(*this, source_id, failed, "attempts = attempts + 1, ", std::nullopt); !r) return r;
    if (auto r = run_with_exclusion(*this, acceptance, source_id, failed); !r) return r;
    if (auto r = run_with_exclusion(*this,
                                    "UPDATE source_units SET last_synced_at = unixepoch() WHERE source_id = ?1 AND "
                                    "deleted_at IS NULL",
                                    source_id, kNone);
        !r) {
      return r;
    }
    return run_with_exclusion(*this, "UPDATE sources SET last_seen_at = unixepoch(), updated_at = unixepoch() WHERE id = ?1",
                              source_id, kNone);
  });
}

StoreResult<void> Db::record_unit_sync_error(std::string_view source_id, const std::vector<std::string>& unit_ids,
                                             std::string_view error_code) {
  return transaction([&]() -> StoreResult<void> {
    return fail_unit_ops(*this, source_id, unit_ids, "error_code = ?2, ", std::string(error_code));
  });
}

StoreResult<std::uint64_t> Db::record_sync_error(std::string_view source_id, std::string_view error_code) {
  auto stmt = statement(std::string("UPDATE sync_operations SET status = 'failed', error_code = ?2, "
                                               "next_retry_at = ") +
                                       kBackoff + " WHERE source_id = ?1 AND status = 'pending'");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, error_code);
  if (auto r = stmt->run(); !r) return r.error();
  return static_cast<std::uint64_t>(stmt->changes());
}

StoreResult<std::set<std::string>> Db::units_in_backoff(std::string_view source_id) {
  auto stmt = statement(
                            // The latest operation of each unit that has a retry time
                            // ahead, ranked in one pass rather than probed per row.
                            "SELECT source_unit_id FROM (SELECT source_unit_id, source_id, next_retry_at, "
                            "row_number() OVER (PARTITION BY source_unit_id ORDER BY created_at DESC, rowid DESC) "
                            "AS pos FROM sync_operations WHERE source_unit_id IN (SELECT source_unit_id FROM "
                            "sync_operations WHERE source_id = ?1 AND next_retry_at > unixepoch())) "
                            "WHERE pos = 1 AND source_id = ?1 AND next_retry_at IS NOT NULL "
                            "AND next_retry_at > unixepoch()");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id);
  auto units = stmt->texts();
  if (!units) return units.error();
  return std::set<std::string>(units->begin(), units->end());
}

StoreResult<std::map<std::string, std::string>> Db::unit_content_hashes(std::string_view source_id) {
  auto stmt = statement(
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

StoreResult<std::map<std::string, std::int64_t>> Db::unit_title_generations(std::string_view source_id) {
  auto stmt = statement(
                            "SELECT external_id, title_generation FROM source_units WHERE source_id = ?1 "
                            "AND deleted_at IS NULL AND account_id IS ?2");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, account_scope_);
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

StoreResult<commands::sync::SyncStatus> Db::sync_status() {
  commands::sync::SyncStatus status;
  auto pending = statement("SELECT EXISTS(SELECT 1 FROM sync_operations WHERE status = 'pending' AND account_id IS ?1)");
  if (!pending) return pending.error();
  pending->bind(1, account_scope_);
  if (auto row = pending->step(); !row) return row.error();
  status.syncing = pending->int64(0) != 0;

  auto last = statement(
                            "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', MAX(last_synced_at), 'unixepoch') FROM source_units "
                            "WHERE last_synced_at IS NOT NULL AND account_id IS ?1");
  if (!last) return last.error();
  last->bind(1, account_scope_);
  if (auto row = last->step(); !row) return row.error();
  auto synced = last->optional_text(0);
  if (!synced) return synced.error();
  status.last_synced_at = std::move(*synced);

  auto newest = statement(
                              "SELECT status, error_code FROM sync_operations WHERE account_id IS ?1 "
                              "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!newest) return newest.error();
  newest->bind(1, account_scope_);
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

StoreResult<std::uint64_t> Db::mark_validation_cache_stale_on_canon_change(std::string_view canon_version) {
  auto stmt = statement(
                            "UPDATE validation_cache SET stale_reason = 'canon_updated' WHERE account_id IS ?2 "
                            "AND canon_version IS NOT NULL AND canon_version <> ?1 "
                            "AND (stale_reason IS NULL OR stale_reason = '')");
  if (!stmt) return stmt.error();
  stmt->bind(1, canon_version).bind(2, account_scope_);
  if (auto r = stmt->run(); !r) return r.error();
  return static_cast<std::uint64_t>(stmt->changes());
}

}  // namespace db
