#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db_error.hpp"
#include "db_stmt.hpp"
#include "result.hpp"

namespace db {

inline constexpr std::int64_t kSchemaVersion = 12;

// The settings upsert (?1 key, ?2 value): creates or replaces the key's one
// row and stamps updated_at. Callers that write settings inline use exactly this.
inline constexpr const char* kSettingUpsertSql =
    "INSERT INTO settings (key, value_json, updated_at) VALUES (?1, ?2, unixepoch()) "
    "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at";

// Where the ladder is made to fail, for crash-safety tests: after the given
// step ('A' to 'K') has committed, or inside it just before its commit.
struct LadderFault {
  char step = 0;
  bool before_commit = false;
};

struct DiagnosticEvent {
  std::int64_t id = 0;
  std::string subsystem;
  std::string code;
  std::int64_t occurred_at = 0;
  bool operator==(const DiagnosticEvent&) const = default;
};

struct CrashEvent {
  std::int64_t id = 0;
  std::string kind;
  std::string location;
  std::string app_version;
  std::string digest;
  std::int64_t occurred_at = 0;
  bool operator==(const CrashEvent&) const = default;
};

// Running totals of unacknowledged journal rows that pruning had to delete.
struct UnacknowledgedJournalDrops {
  std::uint64_t diagnostic_events = 0;
  std::uint64_t crash_events = 0;
  bool operator==(const UnacknowledgedJournalDrops&) const = default;
};

// Compact JSON, members in the order diagnostic_events, crash_events.
std::string write_journal_drops(const UnacknowledgedJournalDrops& drops);
// Object (both members required, duplicates refused, others ignored) or a
// two-element array.
std::optional<UnacknowledgedJournalDrops> read_journal_drops(std::string_view json_text);

// One SQLite connection (no-mutex mode) and the current account scope. Not
// safe for two threads at once: once shared it is only reached under the
// database mutex of state::AppState.
class Db {
 public:
  // Opens or creates the file and brings it to schema version 12.
  static StoreResult<Db> open(const std::string& path);
  static StoreResult<Db> open_with_fault(const std::string& path, LadderFault fault);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* connection() const { return conn_; }

  const std::optional<std::string>& account_scope() const { return account_scope_; }
  void set_account_scope(std::optional<std::string> scope) { account_scope_ = std::move(scope); }

  // Runs the body between "BEGIN" and "COMMIT"; a failing body is rolled back
  // (a failing ROLLBACK is ignored) and its error returned.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    return transaction_with("BEGIN", std::forward<F>(body));
  }
  template <class F>
  auto transaction_with(const char* begin, F&& body) -> decltype(body()) {
    if (auto b = exec(conn_, begin); !b) return b.error();
    auto result = body();
    if (!result) {
      rollback();
      return result;
    }
    if (auto c = exec(conn_, "COMMIT"); !c) {
      rollback();
      return c.error();
    }
    return result;
  }
  void rollback();

  // --- settings ---
  StoreResult<std::optional<std::string>> get_setting(std::string_view key);
  StoreResult<void> set_setting(std::string_view key, std::string_view value);
  StoreResult<void> delete_setting(std::string_view key);
  StoreResult<std::vector<std::string>> setting_keys_with_prefix(std::string_view prefix);
  // "acct:{scope}:" before "{word}:{source id}" while a scope is held.
  std::string scoped_source_setting_key(std::string_view word, std::string_view source_id) const;
  // "acct:{scope}:" before the word alone while a scope is held.
  std::string scoped_setting_key(std::string_view word) const;

  // --- diagnostic and crash journal ---
  StoreResult<std::int64_t> insert_diagnostic_event(std::string_view subsystem, std::string_view code,
                                                    std::int64_t occurred_at);
  StoreResult<std::int64_t> insert_crash_event(std::string_view kind, std::string_view location,
                                               std::string_view app_version, std::string_view digest,
                                               std::int64_t occurred_at);
  StoreResult<void> prune_diagnostic_journal(std::int64_t now);
  StoreResult<std::uint64_t> prune_journal_table(std::string_view table, std::int64_t cutoff, std::uint64_t cap);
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
  explicit Db(sqlite3* conn) : conn_(conn) {}
  static StoreResult<Db> open_impl(const std::string& path, std::optional<LadderFault> fault);

  sqlite3* conn_ = nullptr;
  std::optional<std::string> account_scope_;
};

// The ladder's own procedures; nothing outside the ladder calls them.
StoreResult<void> migrate_v6_diagnostic_manifests(sqlite3* conn);
StoreResult<void> migrate_v7_diagnostics_subsystem(sqlite3* conn);
StoreResult<void> ensure_title_rename_columns(sqlite3* conn);
StoreResult<void> migrate_v9_stamp_bound_projects(sqlite3* conn);

}  // namespace db
