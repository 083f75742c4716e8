#pragma once

// Rows of a source's units and of the pending operations recorded for them
// (`Units` and `SyncOps`, db_units.hpp and db_sync_ops.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// One unit of a source; id is "{source_id}:{external_id}".
struct SourceUnit {
  std::string id;
  std::string source_id;
  std::string external_id;
  std::optional<std::string> title;
  std::optional<std::string> unit_type;
  std::int64_t order_index = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> quillory_document_id;
  std::optional<std::string> quillory_version;
  bool operator==(const SourceUnit&) const = default;
};

// A unit row to write, its texts the caller's: they must outlive the write.
struct SourceUnitView {
  std::string_view id;
  std::string_view source_id;
  std::string_view external_id;
  std::optional<std::string_view> title;
  std::optional<std::string_view> unit_type;
  std::int64_t order_index = 0;
  std::optional<std::string_view> content_hash;
  std::optional<std::string_view> quillory_document_id;
  std::optional<std::string_view> quillory_version;
};

// A pending operation to record for a unit, its texts the caller's.
struct SyncOpView {
  std::string_view unit_id;
  std::string_view operation_type;
  std::string_view idempotency_key;
  std::string_view content_hash;
  std::optional<std::string_view> document_title;
};

}  // namespace db
