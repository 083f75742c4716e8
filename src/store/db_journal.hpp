#pragma once

// The diagnostic and crash journal: diagnostic_events, crash_events and the
// manifests of exported bundles (diagnostic_exports). Reached as
// `db.journal()`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/journal_records.hpp"

namespace db {

// The journal of one connection (db_journal.cpp). Same thread rules as the
// connection.
class Journal {
 public:
  explicit Journal(Db& db) : db_(&db) {}

  StoreResult<std::int64_t> insert_diagnostic_event(std::string_view subsystem, std::string_view code,
                                                    std::int64_t occurred_at);
  StoreResult<std::int64_t> insert_crash_event(std::string_view kind, std::string_view location,
                                               std::string_view app_version, std::string_view digest,
                                               std::int64_t occurred_at);
  StoreResult<void> prune_diagnostic_journal(std::int64_t now);
  StoreResult<std::vector<DiagnosticEvent>> list_diagnostic_events();
  StoreResult<std::optional<CrashEvent>> latest_unacknowledged_crash();
  StoreResult<std::string> record_diagnostic_export_manifest(std::string_view export_id, bool user_confirmed,
                                                             std::string_view included_categories_json,
                                                             std::string_view redaction_version,
                                                             const std::vector<std::int64_t>& event_ids,
                                                             std::optional<std::int64_t> crash_event_id,
                                                             std::string_view bundle_digest);
  // Errors are plain texts here, as the acknowledging command returns them.
  Result<void> acknowledge_diagnostic_export(std::string_view export_id, std::string_view bundle_digest,
                                             std::int64_t now);

 private:
  // The journal tests reach the pruning of one table by name.
  friend struct JournalTestAccess;

  // Deletes the table's acknowledged rows older than the cutoff, then its
  // oldest rows beyond the cap; only the two journal tables are accepted.
  StoreResult<std::uint64_t> prune_journal_table(std::string_view table, std::int64_t cutoff, std::uint64_t cap);

  Db* db_;
};

inline Journal Db::journal() { return Journal(*this); }

}  // namespace db
