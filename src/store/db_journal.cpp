// The diagnostic and crash journal: short events, crash records and the
// manifests of exported support bundles, kept small by pruning.
#include <algorithm>
#include <array>
#include <limits>

#include "diagnostics/bundle.hpp"
#include "diagnostics/crash_signal.hpp"
#include "store/db_journal.hpp"
#include "store/db_settings.hpp"
#include "support/json_strict.hpp"

namespace db {

namespace {

// Measured against occurred_at, not against the time of the acknowledgement.
constexpr std::int64_t kAcknowledgedRetention = 2'592'000;  // 30 days
constexpr std::uint64_t kDiagnosticCap = 100;
constexpr std::uint64_t kCrashCap = 10;
// Equal to the LIMIT in list_diagnostic_events, so a full listing fits into one manifest. It is
// checked when a manifest is written and again when it is acknowledged.
constexpr std::size_t kMaxManifestEvents = 50;
// The setting that keeps the running totals of rows pruned before anyone acknowledged them, in the
// form write_journal_drops gives.
constexpr std::string_view kDropsKey = "diagnostic_journal_unacknowledged_drops";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// True for an empty string, so callers check the length or emptiness themselves.
bool all_of_chars(std::string_view s, bool (*ok)(char)) { return std::all_of(s.begin(), s.end(), ok); }

// The ranges are spelled out so that the answer does not change with the locale, as that of the C
// library's isalnum can.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_file_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool is_version_char(char c) { return is_alnum(c) || c == '+' || c == '.' || c == '_' || c == '-'; }

// Accepts "unknown", or a bare file name and a line number of at most 64 characters together.
// "main.cpp:42" passes; "src/main.cpp:42" does not, because a slash is no file character, which
// keeps directory names out of the journal. The split is at the last colon, and a further colon in
// the file part is refused too.
bool valid_location(std::string_view location) {
  if (location == "unknown") return true;
  if (location.size() > 64) return false;
  const std::size_t colon = location.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view file = location.substr(0, colon);
  const std::string_view line = location.substr(colon + 1);
  return !file.empty() && !line.empty() && all_of_chars(file, is_file_char) && all_of_chars(line, is_digit);
}

// Upper-case digits are refused, so one digest has one spelling and the comparisons by text in the
// SQL hold.
bool valid_bundle_digest(std::string_view digest) { return digest.size() == 64 && all_of_chars(digest, is_lower_hex); }

// A table name cannot be a bound parameter, so it is spliced in; prune_journal_table checks it
// against the two journal tables first.
StoreResult<std::int64_t> count_rows(sqlite3* conn, const std::string& table) {
  auto stmt = Stmt::prepare(conn, "SELECT COUNT(*) FROM " + table);
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  return stmt->int64(0);
}

// Deletes the `n` oldest rows that are acknowledged (or not); returns how many went.
StoreResult<std::int64_t> delete_oldest(sqlite3* conn, const std::string& table, bool acknowledged, std::int64_t n) {
  // The rows are picked in a subquery because a stock SQLite build takes no ORDER BY or LIMIT on
  // DELETE itself. Equal times are settled by id. When fewer than `n` rows match, those go and the
  // smaller number is returned.
  auto stmt = Stmt::prepare(conn, "DELETE FROM " + table + " WHERE id IN (SELECT id FROM " + table +
                                      " WHERE acknowledged_at IS " + (acknowledged ? "NOT NULL" : "NULL") +
                                      " ORDER BY occurred_at ASC, id ASC LIMIT ?1)");
  if (!stmt) return stmt.error();
  stmt->bind(1, n);
  if (auto r = stmt->run(); !r) return r.error();
  return stmt->changes();
}

// Unsigned addition wraps around, and a wrapped sum is smaller than its first operand: the largest
// value plus 1 gives 0, which is below it, so the largest value is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A JSON array of signed 64-bit integers, or none.
std::optional<std::vector<std::int64_t>> read_id_list(std::string_view text) {
  // One unsuitable element refuses the whole list, so a damaged manifest is not acknowledged in
  // part. An empty array is a valid, empty list.
  auto parsed = support::json_strict::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const auto& v : *parsed) {
    // The JSON library counts unsigned numbers as integers too, so this branch has to exclude
    // them. They are handled below, where a value above the signed range is refused before the
    // cast could turn it negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      ids.push_back(v.get<std::int64_t>());
    } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      ids.push_back(static_cast<std::int64_t>(v.get<std::uint64_t>()));
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

}  // namespace

std::string write_journal_drops(const UnacknowledgedJournalDrops& drops) {
  nlohmann::ordered_json j;
  j["diagnostic_events"] = drops.diagnostic_events;
  j["crash_events"] = drops.crash_events;
  return support::json_strict::compact(j);
}

// Reads an object with both names or a two-element array in the order diagnostic, crash: [3,1]
// means 3 diagnostic events and 1 crash. A missing, negative or fractional count makes the whole
// value unreadable; further object fields are ignored.
std::optional<UnacknowledgedJournalDrops> read_journal_drops(std::string_view json_text) {
  auto parsed = support::json_strict::parse(json_text);
  if (!parsed) return std::nullopt;
  auto count = [](const nlohmann::ordered_json& v) -> std::optional<std::uint64_t> {
    // The type is tested before the sign, because reading a non-number as an integer would throw.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    return v.get<std::uint64_t>();
  };
  std::optional<std::uint64_t> diag, crash;
  if (parsed->is_array()) {
    if (parsed->size() != 2) return std::nullopt;
    diag = count((*parsed)[0]);
    crash = count((*parsed)[1]);
  } else if (parsed->is_object()) {
    if (parsed->contains("diagnostic_events")) diag = count((*parsed)["diagnostic_events"]);
    if (parsed->contains("crash_events")) crash = count((*parsed)["crash_events"]);
  }
  if (!diag || !crash) return std::nullopt;
  return UnacknowledgedJournalDrops{*diag, *crash};
}

// Both names must come from fixed lists, so free text cannot enter the journal. The insert is
// followed by a prune that takes the event's own time as the present, which keeps the table at its
// cap without a separate clean-up job.
StoreResult<std::int64_t> Journal::insert_diagnostic_event(std::string_view subsystem, std::string_view code,
                                                           std::int64_t occurred_at) {
  if (!one_of(diagnostics::kSubsystemNames, subsystem) || !one_of(kDiagnosticCodes, code)) {
    return Error::refusal("invalid diagnostic event");
  }
  auto stmt = Stmt::prepare(db_->conn_,
                            "INSERT INTO diagnostic_events (subsystem, code, occurred_at) VALUES (?1, ?2, ?3)");
  if (!stmt) return stmt.error();
  stmt->bind(1, subsystem).bind(2, code).bind(3, occurred_at);
  if (auto r = stmt->run(); !r) return r.error();
  // Read before the prune, which may write a settings row and so change what SQLite reports as the
  // last inserted id.
  const std::int64_t id = sqlite3_last_insert_rowid(db_->conn_);
  if (auto p = prune_diagnostic_journal(occurred_at); !p) return p.error();
  return id;
}

// Each text field is checked for its form before it is stored: a known kind, a location without
// directories, a version of 1 to 32 characters and a digest of exactly 16 lower-case hex digits.
// One bad field refuses the whole record. Pruning follows as for diagnostic events.
StoreResult<std::int64_t> Journal::insert_crash_event(std::string_view kind, std::string_view location,
                                                      std::string_view app_version, std::string_view digest,
                                                      std::int64_t occurred_at) {
  const bool valid = diagnostics::crash_signal::is_crash_kind(kind) && valid_location(location) &&
                     !app_version.empty() && app_version.size() <= 32 && all_of_chars(app_version, is_version_char) &&
                     digest.size() == 16 && all_of_chars(digest, is_lower_hex);
  if (!valid) return Error::refusal("invalid crash event");
  auto stmt = Stmt::prepare(db_->conn_,
                            "INSERT INTO crash_events (kind, location, app_version, digest, occurred_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return stmt.error();
  stmt->bind(1, kind).bind(2, location).bind(3, app_version).bind(4, digest).bind(5, occurred_at);
  if (auto r = stmt->run(); !r) return r.error();
  // As with diagnostic events, the id is taken before pruning can insert something else.
  const std::int64_t id = sqlite3_last_insert_rowid(db_->conn_);
  if (auto p = prune_diagnostic_journal(occurred_at); !p) return p.error();
  return id;
}

// Removes rows in three steps, the least valuable first: acknowledged rows older than the cutoff,
// then the oldest acknowledged rows above the cap, then unacknowledged ones if the table is still
// too full. Just the last number is returned. With a cap of 10 and 13 rows, 2 of them acknowledged
// and recent, those 2 go, 11 remain, 1 unacknowledged row goes and the result is 1.
StoreResult<std::uint64_t> Journal::prune_journal_table(std::string_view table_name, std::int64_t cutoff,
                                                        std::uint64_t cap) {
  // The name becomes part of the SQL text below, so nothing but the two journal tables is let
  // through.
  if (table_name != "diagnostic_events" && table_name != "crash_events") return Error::refusal("journal table");
  const std::string table(table_name);
  {
    auto stmt = Stmt::prepare(db_->conn_,
                              "DELETE FROM " + table + " WHERE acknowledged_at IS NOT NULL AND occurred_at < ?1");
    if (!stmt) return stmt.error();
    stmt->bind(1, cutoff);
    if (auto r = stmt->run(); !r) return r.error();
  }
  // Compared in signed arithmetic; a cap beyond the signed range is never exceeded.
  const std::int64_t limit = cap > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(cap);
  auto count = count_rows(db_->conn_, table);
  if (!count) return count.error();
  if (*count > limit) {
    // Asks for the full excess, but there may be fewer acknowledged rows than that.
    if (auto d = delete_oldest(db_->conn_, table, true, *count - limit); !d) return d.error();
  }
  // Counted again because the step above may have removed less than the excess; what is left over
  // has to come from unacknowledged rows.
  count = count_rows(db_->conn_, table);
  if (!count) return count.error();
  if (*count <= limit) return std::uint64_t{0};
  auto dropped = delete_oldest(db_->conn_, table, false, *count - limit);
  if (!dropped) return dropped.error();
  return static_cast<std::uint64_t>(*dropped);
}

// Prunes both tables and adds the unacknowledged losses to the stored totals, so that dropped
// events still leave a trace. Both insert functions call it after their insert.
StoreResult<void> Journal::prune_diagnostic_journal(std::int64_t now) {
  std::int64_t cutoff = 0;
  // A time near the lower end of the range would overflow the subtraction. The cutoff then becomes
  // the smallest value; no row is older than that, so none goes by age.
  if (__builtin_sub_overflow(now, kAcknowledgedRetention, &cutoff)) cutoff = std::numeric_limits<std::int64_t>::min();
  auto diag = prune_journal_table("diagnostic_events", cutoff, kDiagnosticCap);
  if (!diag) return diag.error();
  auto crash = prune_journal_table("crash_events", cutoff, kCrashCap);
  if (!crash) return crash.error();
  // Usually nothing unacknowledged was lost, and the setting need not be read or written.
  if (*diag == 0 && *crash == 0) return {};
  auto stored = db_->settings().get_setting(kDropsKey);
  if (!stored) return stored.error();
  UnacknowledgedJournalDrops drops;
  // A stored value that cannot be read counts as zero, so a damaged total does not block pruning,
  // and with it the recording of new events.
  if (*stored) {
    if (auto previous = read_journal_drops(**stored)) drops = *previous;
  }
  // Saturating, so a total that reaches the largest value stays there and does not start over from
  // zero.
  drops.diagnostic_events = saturating_add(drops.diagnostic_events, *diag);
  drops.crash_events = saturating_add(drops.crash_events, *crash);
  return db_->settings().set_setting(kDropsKey, write_journal_drops(drops));
}

// Newest first, with the id deciding between equal times, and at most 50 rows. Rows already
// acknowledged are left out. A text column that cannot be read fails the whole listing, so a
// caller does not get a shortened one by mistake.
StoreResult<std::vector<DiagnosticEvent>> Journal::list_diagnostic_events() {
  auto stmt = Stmt::prepare(db_->conn_,
                            "SELECT id, subsystem, code, occurred_at FROM diagnostic_events "
                            "WHERE acknowledged_at IS NULL ORDER BY occurred_at DESC, id DESC LIMIT 50");
  if (!stmt) return stmt.error();
  std::vector<DiagnosticEvent> events;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return events;
    auto subsystem = stmt->text(1);
    if (!subsystem) return subsystem.error();
    auto code = stmt->text(2);
    if (!code) return code.error();
    events.push_back({stmt->int64(0), std::move(*subsystem), std::move(*code), stmt->int64(3)});
  }
}

// No unacknowledged crash is a success with an empty value, distinct from a store error.
StoreResult<std::optional<CrashEvent>> Journal::latest_unacknowledged_crash() {
  auto stmt = Stmt::prepare(db_->conn_,
                            "SELECT id, kind, location, app_version, digest, occurred_at FROM crash_events "
                            "WHERE acknowledged_at IS NULL ORDER BY occurred_at DESC, id DESC LIMIT 1");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<CrashEvent>();
  CrashEvent crash{stmt->int64(0), "", "", "", "", stmt->int64(5)};
  // Fills the four text fields from columns 1 to 4; the id and the time, columns 0 and 5, were set
  // above. The numbers follow the order of the SELECT and have to change with it.
  for (auto [column, field] : {std::pair{1, &crash.kind}, std::pair{2, &crash.location},
                               std::pair{3, &crash.app_version}, std::pair{4, &crash.digest}}) {
    auto t = stmt->text(column);
    if (!t) return t.error();
    *field = std::move(*t);
  }
  return std::optional<CrashEvent>(std::move(crash));
}

// Recording the same bundle again while it is not yet uploaded adds no second manifest: the id of
// the first is returned and the other arguments are not stored. Callers must therefore go on with
// the returned id, which can differ from the export_id they passed.
StoreResult<std::string> Journal::record_diagnostic_export_manifest(std::string_view export_id, bool user_confirmed,
                                                                    std::string_view included_categories_json,
                                                                    std::string_view redaction_version,
                                                                    const std::vector<std::int64_t>& event_ids,
                                                                    std::optional<std::int64_t> crash_event_id,
                                                                    std::string_view bundle_digest) {
  // The limits on the event and crash ids are those acknowledge_diagnostic_export applies to the
  // stored manifest, so loosening them here alone would let in manifests that can later not be
  // acknowledged.
  const bool valid = event_ids.size() <= kMaxManifestEvents &&
                     std::all_of(event_ids.begin(), event_ids.end(), [](std::int64_t id) { return id >= 1; }) &&
                     valid_bundle_digest(bundle_digest) && (!crash_event_id || *crash_event_id >= 1);
  if (!valid) return Error::refusal("invalid diagnostic export manifest");
  const std::string ids_json = support::json_strict::compact(nlohmann::ordered_json(event_ids));

  // Finds the manifest of this digest that is still waiting for its upload. One already uploaded
  // does not count, so the same bundle can be recorded anew after that.
  auto pending_id = [&]() -> StoreResult<std::optional<std::string>> {
    auto stmt = Stmt::prepare(db_->conn_,
                              "SELECT id FROM diagnostic_exports WHERE bundle_digest = ?1 AND uploaded_at IS NULL");
    if (!stmt) return stmt.error();
    stmt->bind(1, bundle_digest);
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::string>();
    auto id = stmt->text(0);
    if (!id) return id.error();
    return std::optional<std::string>(std::move(*id));
  };

  // The write lock is taken at BEGIN so the look-up and the insert cannot
  // interleave with another writer of the file.
  return db_->transaction_with("BEGIN IMMEDIATE", [&]() -> StoreResult<std::string> {
    auto existing = pending_id();
    if (!existing) return existing.error();
    if (*existing) return std::move(**existing);
    auto insert = Stmt::prepare(db_->conn_,
                                "INSERT INTO diagnostic_exports (id, user_confirmed, included_categories_json, "
                                "redaction_version, event_ids_json, crash_event_id, bundle_digest) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return insert.error();
    insert->bind(1, export_id)
        .bind(2, user_confirmed)
        .bind(3, included_categories_json)
        .bind(4, redaction_version)
        .bind(5, ids_json)
        .bind(6, crash_event_id)
        .bind(7, bundle_digest);
    if (auto r = insert->run(); !r) return r.error();
    // The id is read back from the table, which confirms that the new row really counts as
    // pending; if it does not, the call is refused.
    auto stored = pending_id();
    if (!stored) return stored.error();
    if (!*stored) return Error::refusal("invalid diagnostic export manifest");
    return std::move(**stored);
  });
}

// Marks a manifest's events, its crash and the manifest itself with the same time, all in one
// transaction. The id and the digest must both match, so an answer about another bundle
// acknowledges nothing. A repeated call for an uploaded export succeeds without changes.
Result<void> Journal::acknowledge_diagnostic_export(std::string_view export_id, std::string_view bundle_digest,
                                                    std::int64_t now) {
  if (!valid_bundle_digest(bundle_digest) || now < 0) return Err{"invalid diagnostic export acknowledgement"};
  if (auto b = exec(db_->conn_, "BEGIN"); !b) return store_error(b.error());

  // The work sits in a lambda so that its many early returns come out at one place, where the
  // transaction is rolled back or committed.
  auto body = [&]() -> Result<void> {
    auto manifest = Stmt::prepare(db_->conn_,
                                  "SELECT event_ids_json, crash_event_id, uploaded_at FROM diagnostic_exports "
                                  "WHERE id = ?1 AND bundle_digest = ?2");
    if (!manifest) return Err{"diagnostic manifest unavailable"};
    manifest->bind(1, export_id).bind(2, bundle_digest);
    auto row = manifest->step();
    if (!row) return Err{"diagnostic manifest unavailable"};
    if (!*row) return Err{"diagnostic manifest not found"};
    auto ids_text = manifest->optional_text(0);
    auto crash_id = manifest->optional_int64(1);
    auto uploaded = manifest->optional_int64(2);
    if (!ids_text || !crash_id || !uploaded) return Err{"diagnostic manifest unavailable"};
    if (*uploaded) return {};  // acknowledged before: nothing more to do

    // A NULL list and one that cannot be parsed both leave `ids` empty and are refused as invalid.
    // The list "[]" passes, as for an export that holds a crash and no events.
    std::optional<std::vector<std::int64_t>> ids;
    if (*ids_text) ids = read_id_list(**ids_text);
    const bool valid = ids && ids->size() <= kMaxManifestEvents &&
                       std::all_of(ids->begin(), ids->end(), [](std::int64_t id) { return id >= 1; }) &&
                       (!*crash_id || **crash_id >= 1);
    if (!valid) return Err{"diagnostic manifest invalid"};

    // Binds the time as ?1 and the row as ?2, taken from `text_id` when given and otherwise from
    // `id`. The result is about the statement having run, not about rows changed: an event pruned
    // since the export, or acknowledged through another one, is no failure.
    auto mark = [&](const char* sql, const std::string_view* text_id, std::int64_t id) -> bool {
      auto stmt = Stmt::prepare(db_->conn_, sql);
      if (!stmt) return false;
      stmt->bind(1, now);
      if (text_id != nullptr) {
        stmt->bind(2, *text_id);
      } else {
        stmt->bind(2, id);
      }
      return stmt->run().ok();
    };
    // The NULL condition in the update keeps the time of the first acknowledgement when an event
    // was part of several exports.
    for (std::int64_t id : *ids) {
      if (!mark("UPDATE diagnostic_events SET acknowledged_at = ?1 WHERE id = ?2 AND acknowledged_at IS NULL", nullptr,
                id)) {
        return Err{"diagnostic acknowledgement failed"};
      }
    }
    if (*crash_id && !mark("UPDATE crash_events SET acknowledged_at = ?1 WHERE id = ?2 AND acknowledged_at IS NULL",
                           nullptr, **crash_id)) {
      return Err{"diagnostic acknowledgement failed"};
    }
    // Sets the column that the early return above tests, so this is what turns a second call into
    // a no-op.
    if (!mark("UPDATE diagnostic_exports SET uploaded_at = ?1 WHERE id = ?2 AND uploaded_at IS NULL", &export_id, 0)) {
      return Err{"diagnostic acknowledgement failed"};
    }
    return {};
  };

  // An export acknowledged before is also a success here, and its transaction commits with nothing
  // written.
  if (auto r = body(); !r) {
    db_->rollback();
    return r;
  }
  // A COMMIT that fails, for example because the file is busy, can leave the transaction open, so
  // it is rolled back before the error is returned; otherwise the next BEGIN on this connection
  // would fail.
  if (auto c = exec(db_->conn_, "COMMIT"); !c) {
    db_->rollback();
    return store_error(c.error());
  }
  return {};
}

}  // namespace db
