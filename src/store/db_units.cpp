// The units of a source and the move of a source to a new id.
#include "store/db_units.hpp"
#include "store/db_settings.hpp"
#include "store/source_records.hpp"

namespace db {

// EXISTS answers with one row either way, so the result is read from the column and not from
// whether a row came back. `IS` also matches NULL with NULL, which `=` would not, so a NULL
// account scope still finds rows whose account_id is NULL.
StoreResult<bool> Units::source_exists(std::string_view source_id) {
  auto stmt = db_->statement("SELECT EXISTS(SELECT 1 FROM sources WHERE id = ?1 AND account_id IS ?2)");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, db_->account_scope_);
  auto row = stmt->step();
  if (!row) return row.error();
  return stmt->int64(0) != 0;
}

// Equal ids are refused before any query runs. The new id must be free in the scope because the
// move renames the source row, and does not merge two sources.
StoreResult<bool> Units::migration_allowed(std::string_view old_id, std::string_view new_id) {
  if (old_id == new_id) return false;
  auto old_exists = source_exists(old_id);
  if (!old_exists) return old_exists.error();
  if (!*old_exists) return false;
  auto new_exists = source_exists(new_id);
  if (!new_exists) return new_exists.error();
  return !*new_exists;
}

// A refusal and a failed check both leave through `allowed`, before a transaction is opened.
StoreResult<bool> Units::migrate_source_id(std::string_view old_id, std::string_view new_id) {
  auto allowed = migration_allowed(old_id, new_id);
  if (!allowed || !*allowed) return allowed;
  return db_->transaction_with("BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON;", [&]() -> StoreResult<bool> {
    if (auto r = migrate_source_id_inner(old_id, new_id); !r) return r.error();
    return true;
  });
}

// Must run inside a transaction with deferred foreign keys. An error returns at once and leaves
// the steps already done for the caller's transaction to undo. Unit ids are rebuilt as source id,
// colon, external id: with old id `a` and new id `b`, the unit with external id `ch1` becomes
// `b:ch1` in source_units and in the rows that refer to it.
StoreResult<void> Units::migrate_source_id_inner(std::string_view old_id, std::string_view new_id) {
  // Unit references are rewritten while the units still carry their old ids.
  static constexpr const char* kSteps[] = {
      ("UPDATE validation_cache SET source_unit_id = ?2 || ':' || "
       "(SELECT u.external_id FROM source_units u WHERE u.id = validation_cache.source_unit_id) "
       "WHERE account_id IS ?3 AND source_unit_id IN "
       "(SELECT id FROM source_units WHERE source_id = ?1 AND account_id IS ?3)"),
      ("UPDATE sync_operations SET source_id = ?2, source_unit_id = "
       "(SELECT ?2 || ':' || u.external_id FROM source_units u WHERE u.id = sync_operations.source_unit_id) "
       "WHERE source_id = ?1 AND account_id IS ?3"),
      "UPDATE unit_project_bindings SET source_id = ?2 WHERE source_id = ?1 AND account_id IS ?3",
      ("UPDATE source_units SET id = ?2 || ':' || external_id, source_id = ?2 "
       "WHERE source_id = ?1 AND account_id IS ?3"),
  };
  // Each step numbers its parameters alike: ?1 the old id, ?2 the new id, ?3 the account scope.
  // The order of the array matters: once source_units has its new ids, the lookups by `u.id` in
  // the first two steps would find no row and write NULL. An operation that has no unit keeps its
  // NULL, since concatenation with NULL gives NULL.
  for (const char* sql : kSteps) {
    auto stmt = db_->statement(sql);
    if (!stmt) return stmt.error();
    stmt->bind(1, old_id).bind(2, new_id).bind(3, db_->account_scope_);
    if (auto r = stmt->run(); !r) return r.error();
  }
  // Every per-source key follows: a paused source stays paused and its
  // accepted scope stays its own.
  for (auto prefix : kPerSourceSettingPrefixes) {
    // A setting that cannot be moved ends the whole migration, so rows and settings do not part
    // ways.
    if (auto r = db_->settings().move_setting(db_->scoped_source_setting_key(prefix, old_id),
                                              db_->scoped_source_setting_key(prefix, new_id), false);
        !r) {
      return r;
    }
  }
  // The source row goes last. From here on the new id exists as a parent, and the child rows
  // rewritten above point at a real row again when the commit checks them.
  auto stmt = db_->statement("UPDATE sources SET id = ?2, updated_at = unixepoch() WHERE id = ?1 AND account_id IS ?3");
  if (!stmt) return stmt.error();
  stmt->bind(1, old_id).bind(2, new_id).bind(3, db_->account_scope_);
  return stmt->run();
}

// Units with the same order_index are sorted by id, so the order is the same on each call. A
// source with no live units gives an empty list, not an error, and a row that cannot be read fails
// the whole call instead of returning a partial list.
StoreResult<std::vector<SourceUnit>> Units::list_source_units(std::string_view source_id) {
  // The source's units, found by source: the account's index would lead
  // through every unit of every source of the account ("+" keeps it out).
  auto stmt = db_->statement(
      "SELECT id, source_id, external_id, title, unit_type, order_index, content_hash, "
      "quillory_document_id, quillory_version FROM source_units "
      "WHERE source_id = ?1 AND deleted_at IS NULL AND +account_id IS ?2 "
      "ORDER BY order_index, id");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, db_->account_scope_);
  std::vector<SourceUnit> out;
  // The column numbers follow the SELECT list above and start at zero; a column added there in the
  // middle shifts the ones after it.
  auto done = stmt->each_row([&](Stmt& row) -> StoreResult<void> {
    auto id = row.text(0);
    if (!id) return id.error();
    auto owner = row.text(1);
    if (!owner) return owner.error();
    auto external = row.text(2);
    if (!external) return external.error();
    auto title = row.optional_text(3);
    if (!title) return title.error();
    auto type = row.optional_text(4);
    if (!type) return type.error();
    auto order = row.optional_int64(5);
    if (!order) return order.error();
    // The column is read as optional so that a NULL becomes an explicit column type error and not
    // an order of 0.
    if (!*order) return Error::column_type("Invalid column type Null at index: 5, name: order_index");
    auto hash = row.optional_text(6);
    if (!hash) return hash.error();
    auto document = row.optional_text(7);
    if (!document) return document.error();
    auto version = row.optional_text(8);
    if (!version) return version.error();
    out.push_back(SourceUnit{std::move(*id), std::move(*owner), std::move(*external), std::move(*title),
                             std::move(*type), **order, std::move(*hash), std::move(*document), std::move(*version)});
    return {};
  });
  if (!done) return done.error();
  return out;
}

namespace {

// The order of these ten columns is shared by the placeholders in kUnitRow and by the binds in
// upsert_source_units; all three change together.
constexpr std::string_view kUnitColumns =
    "INSERT INTO source_units (id, source_id, external_id, title, unit_type, order_index, content_hash, "
    "quillory_document_id, quillory_version, account_id) VALUES ";
constexpr std::string_view kUnitRow = "?,?,?,?,?,?,?,?,?,?";
// A conflict on id overwrites the title, type, order and hash even with NULL, but a NULL document
// id or version keeps the stored one: a unit linked to document `d1` and saved again without a
// document stays linked to `d1`. Clearing deleted_at brings a tombstoned unit back to life.
constexpr std::string_view kUnitUpsert =
    " ON CONFLICT(id) DO UPDATE SET source_id = excluded.source_id, external_id = excluded.external_id, "
    "title = excluded.title, unit_type = excluded.unit_type, order_index = excluded.order_index, "
    "content_hash = excluded.content_hash, "
    "quillory_document_id = COALESCE(excluded.quillory_document_id, quillory_document_id), "
    "quillory_version = COALESCE(excluded.quillory_version, quillory_version), deleted_at = NULL";

std::string unit_upsert_sql(std::size_t rows) {
  return std::string(kUnitColumns) + repeated_rows(kUnitRow, rows) + std::string(kUnitUpsert);
}

}  // namespace

// The view's members are filled by position, so their order here must match SourceUnitView. It
// only borrows from `unit`, which outlives the call.
StoreResult<void> Units::upsert_source_unit(const SourceUnit& unit) {
  const SourceUnitView view{
      unit.id,          unit.source_id,    unit.external_id,          unit.title,           unit.unit_type,
      unit.order_index, unit.content_hash, unit.quillory_document_id, unit.quillory_version};
  return upsert_source_units(std::span(&view, 1));
}

// Two texts are handed to write_rows, one taking kRowsPerStatement rows and one taking a single
// row, so that any number of units can be made up from them.
StoreResult<void> Units::upsert_source_units(std::span<const SourceUnitView> units) {
  // Run for every unit of every sync: prepared once per connection, the texts
  // bound without copies (the statement is dropped before they are).
  static const std::string many = unit_upsert_sql(Db::kRowsPerStatement);
  static const std::string one = unit_upsert_sql(1);
  // Binds one unit starting at parameter `i` and returns the next free number: a row that starts
  // at 1 fills 1 to 10 and returns 11, where the following row begins.
  return db_->write_rows(many, one, units, [&](Stmt& stmt, int i, const SourceUnitView& unit) {
    stmt.bind_borrowed(i, unit.id)
        .bind_borrowed(i + 1, unit.source_id)
        .bind_borrowed(i + 2, unit.external_id)
        .bind_borrowed(i + 3, unit.title)
        .bind_borrowed(i + 4, unit.unit_type)
        .bind(i + 5, unit.order_index)
        .bind_borrowed(i + 6, unit.content_hash)
        .bind_borrowed(i + 7, unit.quillory_document_id)
        .bind_borrowed(i + 8, unit.quillory_version)
        .bind_borrowed(i + 9, db_->account_scope_);
    return i + 10;
  });
}

// Several live units may carry the same document id; the one with the highest rowid wins, which is
// normally the one inserted last. An upsert that hits an existing unit updates it in place, so
// saving a unit again does not move it ahead.
StoreResult<std::optional<std::string>> Units::external_id_for_document(std::string_view source_id,
                                                                        std::string_view document_id) {
  auto stmt = db_->statement(
      "SELECT external_id FROM source_units WHERE source_id = ?1 AND "
      "quillory_document_id = ?2 AND deleted_at IS NULL AND account_id IS ?3 "
      "ORDER BY rowid DESC LIMIT 1");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, document_id).bind(3, db_->account_scope_);
  return stmt->first_text();
}

}  // namespace db
