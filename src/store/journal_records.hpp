#pragma once

// Rows of the diagnostic and crash journal as the store hands them out
// (`Journal`, db_journal.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// The codes a diagnostic event may carry, in the commands' order.
inline constexpr std::array<std::string_view, 9> kDiagnosticCodes = {
    "update_check_failed",       "update_install_failed", "session_restore_failed",
    "source_parse_failed",       "source_link_failed",    "sync_failed",
    "diagnostics_upload_failed", "validation_failed",     "store_damaged"};
// Recorded when a damaged store is kept aside and a fresh one made.
inline constexpr std::string_view kStoreDamaged = "store_damaged";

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

}  // namespace db
