#pragma once

// The source registry: the sources table and the writer's identity decisions
// (source_identity_decisions). Reached as `db.sources()`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "store/source_records.hpp"
#include "store/source_settings.hpp"

namespace db {

// The registered sources of one connection, within its account scope
// (db_sources.cpp). Same thread rules as the connection.
class Sources {
 public:
  explicit Sources(Db& db) : db_(&db) {}

  StoreResult<std::vector<Source>> list_sources();
  StoreResult<void> upsert_source(const Source& source);
  StoreResult<std::optional<std::string>> source_id_for_canonical_path(std::string_view canonical_path);
  StoreResult<std::vector<FingerprintCandidate>> sources_for_fingerprint(std::string_view platform,
                                                                         std::string_view fingerprint);
  StoreResult<std::optional<StoredSourceSettings>> source_settings(std::string_view canonical_path);
  // Opens no transaction; callers run it inside theirs.
  StoreResult<bool> update_source_settings(std::string_view canonical_path,
                                           const std::optional<std::string>& project_id,
                                           const SourceSettings& settings);
  // Path update and any id migration commit together.
  StoreResult<bool> relink_source(std::string_view source_id, std::string_view new_canonical_path,
                                  std::string_view new_fingerprint);
  StoreResult<bool> mark_source_recovered(std::string_view source_id, std::string_view canonical_path,
                                          const std::optional<std::string>& candidate_fingerprint);
  // Status "needs_relink" on the row with this id, whatever its account.
  StoreResult<void> mark_source_needs_relink(std::string_view source_id);
  StoreResult<bool> remove_source(std::string_view canonical_path);
  StoreResult<std::optional<std::string>> identity_decision(std::string_view canonical_path,
                                                            std::string_view fingerprint);
  StoreResult<void> set_identity_decision(std::string_view canonical_path, std::string_view fingerprint,
                                          std::string_view choice);

 private:
  StoreResult<std::optional<std::string>> first_source_id_at(std::string_view canonical_path);

  Db* db_;
};

inline Sources Db::sources() { return Sources(*this); }

}  // namespace db
