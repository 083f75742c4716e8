#pragma once

// The sync state of each unit: the operations recorded for it
// (sync_operations), their acceptance and back-off, the unit baseline a save
// is compared with, and the validation cache's staleness. Reached as
// `db.sync_ops()`.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/sync_records.hpp"
#include "store/unit_records.hpp"

namespace db {

// The sync operations of one connection, within its account scope
// (db_sync_ops.cpp). Same thread rules as the connection.
class SyncOps {
 public:
  explicit SyncOps(Db& db) : db_(&db) {}

  StoreResult<void> record_unit_sync_op(std::string_view source_id, std::string_view unit_id,
                                        std::string_view operation_type, std::string_view idempotency_key,
                                        std::string_view content_hash,
                                        const std::optional<std::string>& document_title);
  // The same for many operations of one source, recorded in order; the first
  // failure ends it.
  StoreResult<void> record_unit_sync_ops(std::string_view source_id, std::span<const SyncOpView> ops);
  // Settles the source's pending operations in a transaction of its own, and
  // drops each settled unit's accepted operations older than its newest
  // accepted one: nothing reads them (the latest operation of a unit, the
  // newest of an account and every pending or failed one stay).
  StoreResult<void> mark_sync_accepted(std::string_view source_id, const std::vector<std::string>& failed_unit_ids);
  // The same and then accept_source_scope, in one transaction: one commit for
  // the whole completion. The promotion runs in a savepoint of its own, so when
  // it fails the settlement still commits and the promotion's error is the answer.
  StoreResult<void> mark_sync_accepted_and_accept_scope(std::string_view source_id,
                                                        const std::vector<std::string>& failed_unit_ids);
  StoreResult<void> record_unit_sync_error(std::string_view source_id, const std::vector<std::string>& unit_ids,
                                           std::string_view error_code);
  // Rows changed.
  StoreResult<std::uint64_t> record_sync_error(std::string_view source_id, std::string_view error_code);
  // The source's failed operations with this error code wait for no retry
  // time: what failed for want of the service is due as soon as it answers.
  // Rows changed.
  StoreResult<std::uint64_t> end_sync_backoff(std::string_view source_id, std::string_view error_code);
  StoreResult<std::set<std::string>> units_in_backoff(std::string_view source_id);
  StoreResult<std::map<std::string, std::string>> unit_content_hashes(std::string_view source_id);
  StoreResult<std::map<std::string, std::int64_t>> unit_title_generations(std::string_view source_id);
  StoreResult<SyncStatus> sync_status();
  StoreResult<std::uint64_t> mark_validation_cache_stale_on_canon_change(std::string_view canon_version);

 private:
  // The body of mark_sync_accepted, inside the caller's transaction.
  StoreResult<void> settle_accepted_ops(std::string_view source_id, const std::vector<std::string>& failed_unit_ids);

  Db* db_;
};

inline SyncOps Db::sync_ops() { return SyncOps(*this); }

}  // namespace db
