#pragma once

// What each unit became in the cloud (unit mappings), the project a source's
// sync is bound to, and renames of a unit's external id. Reached as
// `db.mappings()`.

#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "store/sync_records.hpp"

namespace db {

// The unit mappings and project binding of one connection, within its
// account scope (db_mappings.cpp). Same thread rules as the connection.
class Mappings {
 public:
  explicit Mappings(Db& db) : db_(&db) {}

  StoreResult<std::optional<UnitMapping>> unit_mapping(std::string_view source_id, std::string_view external_id);
  StoreResult<bool> set_unit_mapping(std::string_view source_id, std::string_view external_id,
                                     std::string_view document_id, std::string_view version,
                                     const std::optional<std::string>& expected_project_id);
  StoreResult<void> set_sync_bound_project(std::string_view source_id, std::string_view project_id);
  StoreResult<bool> rebind_sync_state(std::string_view source_id, std::string_view project_id);
  StoreResult<bool> rename_unit_external_id(std::string_view source_id, std::string_view old_external_id,
                                            std::string_view new_external_id, std::string_view title,
                                            std::string_view content_hash);

 private:
  Db* db_;
};

inline Mappings Db::mappings() { return Mappings(*this); }

}  // namespace db
