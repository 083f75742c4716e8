#pragma once

#include <optional>
#include <string>

// Records of sync state that the store reads and the sync commands answer with.
namespace db {

// The sync state of the whole current account scope.
struct SyncStatus {
  bool syncing = false;
  // UTC, "%Y-%m-%dT%H:%M:%SZ".
  std::optional<std::string> last_synced_at;
  std::optional<std::string> error;
  bool operator==(const SyncStatus&) const = default;
};

// The cloud document a unit became; both texts are never empty.
struct UnitMapping {
  std::string quillory_document_id;
  std::string quillory_version;
  bool operator==(const UnitMapping&) const = default;
};

}  // namespace db
