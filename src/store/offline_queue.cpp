/*
 * Cuts a queue of JSON items down to allow-listed fields by building each object anew, so a field
 * not named here is dropped by default. Text enters at redact_queue_json, which parses it and
 * passes each element to redact_item, and from there to redact_params and redact_paragraph_map.
 * Most fields are copied only when their value passes a type check, while content is replaced by
 * its hash and length. No state is kept between calls.
 */
#include "store/offline_queue.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/hash.hpp"
#include "support/text.hpp"

namespace db::offline_queue {

namespace {

using nlohmann::json;

// Characters (Unicode scalar values) of valid UTF-8, or -1 when one is white space.
std::int64_t chars_without_space(const std::string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  std::int64_t count = 0;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT sets a negative value for malformed UTF-8, so that ends in -1 as well as white space
    // does. An empty string gives 0.
    if (c < 0 || u_isUWhiteSpace(c)) return -1;
    ++count;
  }
  return count;
}

bool is_hex16(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A field that is absent or fails its check is left out without an error, so one bad value does
// not cost the whole item.
void copy_if(json& out, const json& in, const char* key, bool (*keep)(const json&)) {
  const auto it = in.find(key);
  if (it != in.end() && keep(*it)) out[key] = *it;
}

bool is_number(const json& v) { return v.is_number(); }
bool is_boolean(const json& v) { return v.is_boolean(); }
bool opaque(const json& v) { return is_opaque_identifier(v); }

json redact_params(const json& params) {
  if (!params.is_object()) return json::object();
  json out = json::object();
  copy_if(out, params, "requestId", opaque);
  copy_if(out, params, "incremental", is_boolean);
  copy_if(out, params, "povCharacterId", opaque);
  if (const auto it = params.find("paragraphMap"); it != params.end()) out["paragraphMap"] = redact_paragraph_map(*it);
  copy_if(out, params, "contentHash", is_hex16);
  copy_if(out, params, "contentChars", is_number);
  copy_if(out, params, "contentOmitted", is_boolean);
  // Runs after the copies above so that values computed from the real content replace any hash or
  // length the item brought along. Content `abc` leaves contentChars 3 and contentOmitted true;
  // content that is not a string is still marked as omitted but adds no hash or length.
  if (const auto it = params.find("content"); it != params.end()) {
    if (it->is_string()) {
      const auto& content = it->get_ref<const std::string&>();
      out["contentHash"] = support::hash::fnv1a_hex(content);
      out["contentChars"] = static_cast<std::int64_t>(support::text::char_count(content));
    }
    out["contentOmitted"] = true;
  }
  return out;
}

}  // namespace

bool is_opaque_identifier(const json& value) {
  if (!value.is_string()) return false;
  const std::int64_t n = chars_without_space(value.get_ref<const std::string&>());
  // The lower bound refuses both the empty string (0) and the -1 for white space or malformed
  // text.
  return n >= 1 && n <= 64;
}

json redact_paragraph_map(const json& paragraph_map) {
  json paragraphs = json::array();
  if (paragraph_map.is_object()) {
    const auto it = paragraph_map.find("paragraphs");
    if (it != paragraph_map.end() && it->is_array()) {
      for (const json& entry : *it) {
        json kept = json::object();
        if (entry.is_object()) {
          copy_if(kept, entry, "id", opaque);
          copy_if(kept, entry, "start_offset", is_number);
          copy_if(kept, entry, "end_offset", is_number);
        }
        // An entry that is not an object is kept as an empty one, so the number and positions of
        // the paragraphs do not change.
        paragraphs.push_back(std::move(kept));
      }
    }
  }
  return json{{"paragraphs", std::move(paragraphs)}};
}

std::optional<json> redact_item(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto id = item.find("id");
  const auto type = item.find("type");
  if (id == item.end() || !is_opaque_identifier(*id)) return std::nullopt;
  // Comparing the JSON value directly also drops a type that is not a string.
  if (type == item.end() || *type != "validate") return std::nullopt;
  json out = json::object();
  out["id"] = *id;
  out["type"] = *type;
  copy_if(out, item, "timestamp", is_number);
  copy_if(out, item, "retries", is_number);
  if (const auto params = item.find("params"); params != item.end()) out["params"] = redact_params(*params);
  return out;
}

// Keys come out in byte order because json keeps its objects sorted.
std::string redact_queue_json(std::string_view queue_json) {
  // The last argument turns off exceptions: malformed text comes back as a discarded value, tested
  // below.
  const json queue = json::parse(queue_json.begin(), queue_json.end(), nullptr, false);
  if (queue.is_discarded() || !queue.is_array()) return "[]";
  json kept = json::array();
  for (const json& item : queue) {
    if (auto redacted = redact_item(item)) kept.push_back(std::move(*redacted));
  }
  // dump throws on a string that is not valid UTF-8; the catch turns that into an empty queue.
  try {
    return kept.dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

}  // namespace db::offline_queue
