#include "parsers/fdx_units.hpp"

#include <unordered_map>
#include <unordered_set>

#include "support/hash.hpp"
#include "support/text.hpp"

namespace fdx_units {

std::string_view kind_name(SceneKeyKind kind) {
  switch (kind) {
    case SceneKeyKind::ByGuid: return "guid";
    case SceneKeyKind::ByContent: return "legacy";
    case SceneKeyKind::AmbiguousContent: return "ambiguous_legacy";
    case SceneKeyKind::DuplicateGuid: return "duplicate_guid";
  }
  return "legacy";
}

std::string normalize(std::string_view text) { return text::to_upper_full(text::collapse_whitespace(text)); }

namespace {

std::string ordinal_id(std::string_view heading, std::uint64_t ordinal) {
  return "fdx-scene-o-" + hash::fnv1a_hex(std::to_string(ordinal) + "|" + normalize(heading));
}

}  // namespace

std::string scene_external_id(std::string_view heading, std::optional<std::string_view> scene_number,
                              std::uint64_t ordinal) {
  if (scene_number) {
    const std::string number = normalize(*scene_number);
    if (!number.empty()) return "fdx-scene-n-" + hash::fnv1a_hex(number);
  }
  return ordinal_id(heading, ordinal);
}

std::string guid_external_id(std::string_view heading_id) { return "fdx-scene-g-" + hash::fnv1a_hex(heading_id); }

std::vector<SceneKey> scene_keys(const std::vector<SceneKeyInput>& scenes) {
  const std::size_t n = scenes.size();
  std::vector<std::string> raw(n);
  std::vector<std::string> final_ids(n);
  std::vector<std::optional<std::string>> guids(n);
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, std::size_t> raw_count;
  std::unordered_map<std::string, std::size_t> guid_count;
  used.reserve(n * 2);
  raw_count.reserve(n);

  for (std::size_t i = 0; i < n; ++i) {
    const SceneKeyInput& s = scenes[i];
    raw[i] = scene_external_id(s.heading, s.scene_number, s.ordinal);
    std::string f = raw[i];
    if (used.contains(f)) {
      f = ordinal_id(s.heading, s.ordinal);
      if (used.contains(f)) f += "-" + std::to_string(s.ordinal);
    }
    used.insert(f);
    final_ids[i] = std::move(f);
    ++raw_count[raw[i]];
    if (s.heading_id && !s.heading_id->empty()) {
      guids[i] = guid_external_id(*s.heading_id);
      ++guid_count[*guids[i]];
    }
  }

  std::vector<SceneKey> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool content_clean = raw_count[raw[i]] == 1 && final_ids[i] == raw[i];
    SceneKey key;
    if (!guids[i]) {
      key.external_id = final_ids[i];
      if (content_clean) {
        key.kind = SceneKeyKind::ByContent;
      } else {
        key.legacy_id = raw[i];
        key.kind = SceneKeyKind::AmbiguousContent;
      }
    } else if (guid_count[*guids[i]] > 1) {
      key.external_id = *guids[i];
      key.legacy_id = final_ids[i];
      key.kind = SceneKeyKind::DuplicateGuid;
    } else {
      key.external_id = *guids[i];
      if (content_clean) key.legacy_id = raw[i];
      key.kind = SceneKeyKind::ByGuid;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace fdx_units
