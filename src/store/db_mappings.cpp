// Unit mappings to cloud documents, the project a source is bound to with its
// per-project snapshots, and renames of a unit's external id.
#include "store/db_mappings.hpp"
#include "diagnostics/logging.hpp"
#include "store/db_settings.hpp"
#include "store/source_identity.hpp"
#include "store/source_settings.hpp"
#include "support/text.hpp"

namespace db {

namespace {

// Meant for a bare COUNT(*) query, which gives one row even when nothing matches, so whether step
// found a row is not looked at.
StoreResult<std::int64_t> count(Stmt& stmt) {
  auto row = stmt.step();
  if (!row) return row.error();
  return stmt.int64(0);
}

}  // namespace

// Looks up a live unit in the connection's account scope. No such unit, or a unit without a
// complete mapping, gives an empty optional; an error means the query itself failed.
StoreResult<std::optional<UnitMapping>> Mappings::unit_mapping(std::string_view source_id,
                                                               std::string_view external_id) {
  using Mapping = std::optional<UnitMapping>;
  auto stmt = db_->statement(
      "SELECT quillory_document_id, quillory_version FROM source_units WHERE source_id = ?1 "
      "AND external_id = ?2 AND deleted_at IS NULL AND account_id IS ?3");
  if (!stmt) return stmt.error();
  // The scope is matched with IS because it may be null: IS pairs a null scope with rows whose
  // account_id is null, where = would match none of them.
  stmt->bind(1, source_id).bind(2, external_id).bind(3, db_->account_scope_);
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return Mapping();
  auto document = stmt->optional_text(0);
  if (!document) return document.error();
  auto version = stmt->optional_text(1);
  if (!version) return version.error();
  // A mapping counts as present when both halves are set and not empty. A document id without a
  // version is reported as no mapping.
  if (!*document || document->value().empty() || !*version || version->value().empty()) return Mapping();
  return Mapping(UnitMapping{std::move(**document), std::move(**version)});
}

// With an expected project the write goes ahead just when the source is still bound to that
// project, so a result from a project the source has since left does not land on its units.
// Without one the check is skipped. False means either a refused project or no matching live unit;
// the refusal also leaves a warning in the log.
StoreResult<bool> Mappings::set_unit_mapping(std::string_view source_id, std::string_view external_id,
                                             std::string_view document_id, std::string_view version,
                                             const std::optional<std::string>& expected_project_id) {
  if (expected_project_id) {
    auto bound = db_->settings().get_setting(db_->scoped_source_setting_key("sync_bound_project", source_id));
    if (!bound) return bound.error();
    // A source with no binding at all is refused too: an expected project has to be matched, not
    // merely left uncontradicted.
    if (!*bound || **bound != *expected_project_id) {
      diagnostics::logging::warn(
          diagnostics::logging::target("db"),
          "event=sync.mapping_rejected reason=bound_project_mismatch source_id=" + std::string(source_id) +
              " expected_project_id=" + *expected_project_id + " bound_project_id=" + bound->value_or(""));
      return false;
    }
  }
  auto stmt = db_->statement(
      "UPDATE source_units SET quillory_document_id = ?3, quillory_version = ?4 "
      "WHERE source_id = ?1 AND external_id = ?2 AND deleted_at IS NULL");
  if (!stmt) return stmt.error();
  stmt->bind(1, source_id).bind(2, external_id).bind(3, document_id).bind(4, version);
  if (auto r = stmt->run(); !r) return r.error();
  return stmt->changes() > 0;
}

StoreResult<void> Mappings::set_sync_bound_project(std::string_view source_id, std::string_view project_id) {
  return db_->settings().set_setting(db_->scoped_source_setting_key("sync_bound_project", source_id), project_id);
}

// Moves a source from one project to another and keeps what the old one knew. If a unit has hash
// h1 and document d1 under project A, moving to B stores (A, h1, d1) as a snapshot and clears the
// unit, then fills it from a B snapshot if there is one. Moving back to A later restores h1 and
// d1. True means the state was swapped; a first binding or an unchanged project gives false.
StoreResult<bool> Mappings::rebind_sync_state(std::string_view source_id, std::string_view project_id) {
  if (auto valid = check_project_id(project_id); !valid) return valid.error();
  auto bound = db_->settings().get_setting(db_->scoped_source_setting_key("sync_bound_project", source_id));
  if (!bound) return bound.error();
  if (*bound && **bound == project_id) return false;

  return db_->savepoint("rebind_sync_state", "SAVEPOINT rebind_sync_state", [&]() -> StoreResult<bool> {
    // A first binding has no old project to store a snapshot for, so the units keep their hashes
    // and mappings as they are and just the setting is written.
    if (!*bound) {
      if (auto r = set_sync_bound_project(source_id, project_id); !r) return r.error();
      return false;
    }
    // The reference points into the setting read before the savepoint, which outlives this lambda,
    // so the views in the steps stay valid while they run.
    const std::string& left = **bound;
    // Statements with ?1 the source, ?2 the project they concern, ?3 the scope.
    const std::pair<const char*, std::string_view> kSteps[] = {
        {"DELETE FROM unit_project_bindings WHERE source_id = ?1 AND project_id = ?2 AND account_id IS ?3", left},
        {"INSERT INTO unit_project_bindings (source_id, project_id, external_id, content_hash, quillory_document_id, "
         "quillory_version, account_id) SELECT source_id, ?2, external_id, content_hash, quillory_document_id, "
         "quillory_version, account_id FROM source_units WHERE source_id = ?1 AND deleted_at IS NULL AND "
         "account_id IS ?3 AND ((content_hash IS NOT NULL AND content_hash <> '') OR "
         "(quillory_document_id IS NOT NULL AND quillory_document_id <> ''))",
         left},
        {"UPDATE source_units SET content_hash = NULL, quillory_document_id = NULL, quillory_version = NULL "
         "WHERE source_id = ?1 AND deleted_at IS NULL AND account_id IS ?3",
         left},
        {"DELETE FROM sync_operations WHERE source_id = ?1 AND status = 'pending' AND account_id IS ?3", left},
        // Failures against the old project say nothing of the new one: a unit
        // held back for its retry would be neither sent there nor accepted.
        {"UPDATE sync_operations SET next_retry_at = NULL WHERE source_id = ?1 AND next_retry_at IS NOT NULL AND "
         "account_id IS ?3",
         left},
        {"UPDATE source_units SET (content_hash, quillory_document_id, quillory_version) = "
         "(SELECT b.content_hash, b.quillory_document_id, b.quillory_version FROM unit_project_bindings b "
         "WHERE b.source_id = ?1 AND b.project_id = ?2 AND b.external_id = source_units.external_id "
         "AND b.account_id IS ?3) "
         "WHERE source_id = ?1 AND deleted_at IS NULL AND account_id IS ?3 AND EXISTS (SELECT 1 FROM "
         "unit_project_bindings b WHERE b.source_id = ?1 AND b.project_id = ?2 AND "
         "b.external_id = source_units.external_id AND b.account_id IS ?3)",
         project_id},
    };
    // The order matters. Old snapshots of the project being left go first, or the insert would
    // collide with their primary key; the copy must come before the units are cleared, or there
    // would be nothing to save; the restore comes last, or the clearing would wipe it.
    for (const auto& [sql, project] : kSteps) {
      auto stmt = db_->statement(sql);
      if (!stmt) return stmt.error();
      stmt->bind(1, source_id).bind(3, db_->account_scope_);
      // SQLite's parameter count is the highest number used, so a statement that names ?1 and ?3
      // counts three and accepts a value for the unused ?2.
      if (stmt->parameter_count() >= 2) stmt->bind(2, project);
      if (auto r = stmt->run(); !r) return r.error();
    }
    // Written inside the same savepoint as the steps, so that the binding and the unit state
    // change together.
    if (auto r = set_sync_bound_project(source_id, project_id); !r) return r.error();
    return true;
  });
}

// Gives a unit a new external id, and with it a new unit id, while its history follows. It goes
// ahead when one live unit has the old id, no unit in this scope has the new one, and title and
// hash still equal the caller's; otherwise it returns false before changing a row. Foreign keys
// are deferred because the child rows point at the new unit id before the unit itself takes it.
StoreResult<bool> Mappings::rename_unit_external_id(std::string_view source_id, std::string_view old_external_id,
                                                    std::string_view new_external_id, std::string_view title,
                                                    std::string_view content_hash) {
  return db_->savepoint(
      "rename_unit", "SAVEPOINT rename_unit; PRAGMA defer_foreign_keys = ON;", [&]() -> StoreResult<bool> {
        if (old_external_id == new_external_id) return false;
        // ?1 source, ?2 external id, ?3 scope, ?4 title, ?5 content hash.
        auto counted = [&](const char* sql, std::string_view external_id) -> StoreResult<std::int64_t> {
          auto stmt = db_->statement(sql);
          if (!stmt) return stmt.error();
          stmt->bind(1, source_id).bind(2, external_id).bind(3, db_->account_scope_);
          // Of these queries, the one that compares title and hash has five parameters; the others
          // stop at ?3.
          if (stmt->parameter_count() == 5) stmt->bind(4, title).bind(5, content_hash);
          return count(*stmt);
        };
        auto live_old = counted(
            "SELECT COUNT(*) FROM source_units WHERE source_id = ?1 AND external_id = ?2 AND deleted_at IS NULL "
            "AND account_id IS ?3",
            old_external_id);
        if (!live_old) return live_old.error();
        if (*live_old != 1) return false;
        // Unlike the query before it, this one does not filter on deleted_at: a deleted unit still
        // occupies its external id.
        auto any_new = counted(
            "SELECT COUNT(*) FROM source_units WHERE source_id = ?1 AND external_id = ?2 AND account_id IS ?3",
            new_external_id);
        if (!any_new) return any_new.error();
        if (*any_new != 0) return false;
        // A stored title or hash that is null equals nothing under =, so such a unit is not
        // renamed.
        auto same = counted(
            "SELECT COUNT(*) FROM source_units WHERE source_id = ?1 AND external_id = ?2 AND deleted_at IS NULL "
            "AND account_id IS ?3 AND title = ?4 AND content_hash = ?5",
            old_external_id);
        if (!same) return same.error();
        if (*same != 1) return false;

        auto look = db_->statement(
            "SELECT id FROM source_units WHERE source_id = ?1 AND external_id = ?2 "
            "AND deleted_at IS NULL AND account_id IS ?3");
        if (!look) return look.error();
        look->bind(1, source_id).bind(2, old_external_id).bind(3, db_->account_scope_);
        auto old_unit = look->first_text();
        if (!old_unit) return old_unit.error();
        if (!*old_unit) return false;
        const std::string new_unit = source_identity::unit_id(source_id, new_external_id);

        // ?1 old unit id, ?2 new unit id, ?3 scope, ?4 source, ?5 old external id, ?6 new external id.
        static constexpr const char* kMoves[] = {
            "UPDATE validation_cache SET source_unit_id = ?2 WHERE source_unit_id = ?1 AND account_id IS ?3",
            "UPDATE sync_operations SET source_unit_id = ?2, idempotency_key = CASE "
            "WHEN substr(idempotency_key, 1, length(?1) + 1) = ?1 || ':' "
            "THEN ?2 || substr(idempotency_key, length(?1) + 1) ELSE idempotency_key END "
            "WHERE source_unit_id = ?1 AND account_id IS ?3",
            "UPDATE unit_project_bindings SET external_id = ?6 WHERE source_id = ?4 AND external_id = ?5 "
            "AND account_id IS ?3 AND NOT EXISTS (SELECT 1 FROM unit_project_bindings b WHERE b.source_id = ?4 "
            "AND b.project_id = unit_project_bindings.project_id AND b.external_id = ?6 AND b.account_id IS ?3)",
            "UPDATE source_units SET id = ?2, external_id = ?6 WHERE id = ?1 AND source_id = ?4 AND account_id IS ?3",
        };
        // Children move first and the unit last. An idempotency key that starts with the old unit
        // id gets the new one: with old id u1 and new id u2, u1:abc becomes u2:abc, and a key
        // without that prefix stays. A snapshot stays under the old external id if the new one
        // already has a snapshot for the same project.
        for (const char* sql : kMoves) {
          auto stmt = db_->statement(sql);
          if (!stmt) return stmt.error();
          // Slot i - 1 holds the value for ?i. The third is a placeholder, since the scope may be
          // null and is bound on its own below.
          const std::string_view values[] = {**old_unit, new_unit, {}, source_id, old_external_id, new_external_id};
          for (int i = 1; i <= stmt->parameter_count(); ++i) {
            if (i == 3) {
              stmt->bind(3, db_->account_scope_);
            } else {
              stmt->bind(i, values[i - 1]);
            }
          }
          if (auto r = stmt->run(); !r) return r.error();
        }
        return true;
      });
}

}  // namespace db
