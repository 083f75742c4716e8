#pragma once

// The heart of a sync: the derived units against the baseline the service
// last accepted. Records one pending operation per change, keyed so that a
// repeated sync revives the same row, and builds the upload plan.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/unit_records.hpp"
#include "support/json_text.hpp"
#include "support/result.hpp"
#include "sync/source_scope.hpp"
#include "sync/unit_derivation.hpp"

namespace syncing {

inline constexpr std::string_view kParserVersion = "3";

// One unit of the upload plan.
struct ChangedUnit {
  std::string external_id;
  std::string title;
  std::int64_t order_index = 0;
  std::string content_hash;
  std::optional<std::string> quillory_document_id;
  std::optional<std::string> quillory_version;
  std::string operation;  // "create", "update" or "delete"
  std::string idempotency_key;
  std::vector<ParagraphSpan> paragraph_map;  // empty for "delete"
  std::optional<std::uint32_t> code_page_warning;
};

// Keys in the order external_id, title, order_index, content_hash,
// quillory_document_id, quillory_version, operation, idempotency_key,
// parser_version, paragraph_map, code_page_warning.
void write_json(support::json_text::Writer& out, const ChangedUnit& unit);

// "U:prev:new", or "U:new:3" without a previous hash.
std::string idempotency_key(std::string_view unit_id, const std::optional<std::string>& previous_hash,
                            std::string_view new_hash);
// "U:delete:hash" (the hash empty when none is stored).
std::string delete_idempotency_key(std::string_view unit_id, std::string_view stored_hash);
// "U:hash:title:generation:title", the title as it is.
std::string title_rename_idempotency_key(std::string_view unit_id, std::string_view content_hash,
                                         std::int64_t title_generation, std::string_view title);

struct DiffInput {
  std::optional<std::string> destination_project_id;
  std::string source_id;
  const std::vector<UnitInput>& units;
  const SourceScope& scope;
  std::string_view scope_text;
  std::string_view platform;
  std::size_t read_failure_count = 0;
  // External ids the delete pass keeps: derived, unreadable and excluded units
  // (views of texts that outlive the diff).
  const std::unordered_set<std::string_view>& keep;
};

struct DiffOutput {
  bool scope_changed = false;
  std::map<std::string, std::string> baseline;  // external id to accepted content hash
  std::vector<db::SourceUnit> stored;
  std::set<std::string> backoff;     // unit ids waiting for a retry
  std::vector<ChangedUnit> changed;  // creates and updates in derivation order, then deletes
};

// Runs inside the caller's transaction under the database mutex; a failure
// returns the store's text and the caller rolls back. `planned`, when given,
// is called once `out` is complete and before the diff's rows are written;
// `out` does not change after it.
Result<void> apply_parsed_units_scoped(db::Db& db, const DiffInput& in, DiffOutput& out,
                                       const std::function<void()>& planned = {});

}  // namespace syncing
