#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Rewrites the web interface's offline queue before it is stored, so that no
// manuscript text and no free-form value reaches the local store.
namespace db::offline_queue {

// The queue with only allow-listed fields kept; "[]" for text that is not a
// JSON array. Never fails.
std::string redact_queue_json(std::string_view queue_json);

// A string of 1 to 64 characters, none of them Unicode white space.
bool is_opaque_identifier(const nlohmann::json& value);

// One queue item rewritten, or none when it is dropped.
std::optional<nlohmann::json> redact_item(const nlohmann::json& item);

nlohmann::json redact_paragraph_map(const nlohmann::json& paragraph_map);

}  // namespace db::offline_queue
