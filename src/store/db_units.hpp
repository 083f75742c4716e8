#pragma once

// The units of each source (source_units) and the move of a source and
// everything hung on it to a new id. Reached as `db.units()`.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/unit_records.hpp"

namespace db {

// The units of one connection, within its account scope (db_units.cpp).
// Same thread rules as the connection.
class Units {
 public:
  explicit Units(Db& db) : db_(&db) {}

  StoreResult<bool> source_exists(std::string_view source_id);
  // Moves the source's units, operations, bindings, cache rows and per-source
  // settings to `new_id` in one transaction; false (nothing moved) unless the
  // ids differ, the old one is in the scope and the new one is not.
  StoreResult<bool> migrate_source_id(std::string_view old_id, std::string_view new_id);
  StoreResult<std::vector<SourceUnit>> list_source_units(std::string_view source_id);
  StoreResult<void> upsert_source_unit(const SourceUnit& unit);
  // The same for many rows, written in order; the first failure ends it.
  StoreResult<void> upsert_source_units(std::span<const SourceUnitView> units);
  StoreResult<std::optional<std::string>> external_id_for_document(std::string_view source_id,
                                                                   std::string_view document_id);

 private:
  // A relink moves the source to its new id inside its own transaction.
  friend class Sources;

  // Distinct ids, the old one present in the scope, the new one not.
  StoreResult<bool> migration_allowed(std::string_view old_id, std::string_view new_id);
  // The move itself, run inside the caller's transaction.
  StoreResult<void> migrate_source_id_inner(std::string_view old_id, std::string_view new_id);

  Db* db_;
};

inline Units Db::units() { return Units(*this); }

}  // namespace db
