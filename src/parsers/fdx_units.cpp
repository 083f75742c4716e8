#include "parsers/fdx_units.hpp"

#include <charconv>
#include <cstdint>

#include "support/hash.hpp"
#include "support/text.hpp"

namespace parsers::fdx_units {

std::string_view kind_name(SceneKeyKind kind) {
  switch (kind) {
    case SceneKeyKind::ByGuid: return "guid";
    case SceneKeyKind::ByContent: return "legacy";
    case SceneKeyKind::AmbiguousContent: return "ambiguous_legacy";
    case SceneKeyKind::DuplicateGuid: return "duplicate_guid";
  }
  return "legacy";
}

std::string normalize(std::string_view text) {
  return support::text::to_upper_full(support::text::collapse_whitespace(text));
}

namespace {

std::string ordinal_id(std::string_view heading, std::uint64_t ordinal) {
  return "fdx-scene-o-" + support::hash::fnv1a_hex(std::to_string(ordinal) + "|" + normalize(heading));
}

}  // namespace

std::string scene_external_id(std::string_view heading, std::optional<std::string_view> scene_number,
                              std::uint64_t ordinal) {
  if (scene_number) {
    const std::string number = normalize(*scene_number);
    if (!number.empty()) return "fdx-scene-n-" + support::hash::fnv1a_hex(number);
  }
  return ordinal_id(heading, ordinal);
}

std::string guid_external_id(std::string_view heading_id) {
  return "fdx-scene-g-" + support::hash::fnv1a_hex(heading_id);
}

std::string SceneId::text() const {
  static constexpr std::string_view kPrefixes[] = {"fdx-scene-n-", "fdx-scene-o-", "fdx-scene-g-"};
  std::string out(kPrefixes[static_cast<std::size_t>(scheme)]);
  out += support::hash::hex16(hash);
  // Appended in steps: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string&& when optimising.
  if (has_suffix) {
    out += '-';
    out += std::to_string(suffix);
  }
  return out;
}

std::optional<std::string> SceneKey::legacy_id() const {
  if (!legacy) return std::nullopt;
  return legacy->text();
}

namespace {

// Appends normalize(text) to `out`. ASCII, which headings and numbers
// mostly are, is folded here without building strings.
void append_normalized(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* const first = out.data() + start;
  char* at = first;
  bool pending_space = false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.resize(start);
      out += normalize(text);
      return;
    }
    // ASCII White_Space is TAB to CR and the space.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      pending_space = at != first;
      continue;
    }
    if (pending_space) *at++ = ' ';
    pending_space = false;
    *at++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
}

// Builds the texts the ids hash in one buffer reused from scene to scene.
class IdHasher {
 public:
  SceneId ordinal(std::string_view heading, std::uint64_t ordinal) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, ordinal).ptr;
    buffer_.assign(digits, end);
    buffer_ += '|';
    append_normalized(buffer_, heading);
    return SceneId{support::hash::fnv1a64(buffer_), 0, SceneId::Scheme::Ordinal, false};
  }
  SceneId content(const SceneKeyInput& s) {
    if (s.scene_number) {
      buffer_.clear();
      append_normalized(buffer_, *s.scene_number);
      if (!buffer_.empty()) return SceneId{support::hash::fnv1a64(buffer_), 0, SceneId::Scheme::Number, false};
    }
    return ordinal(s.heading, s.ordinal);
  }

 private:
  std::string buffer_;
};

std::uint64_t mix(const SceneId& id) {
  std::uint64_t h = id.hash ^ (static_cast<std::uint64_t>(id.suffix) * 0x9E3779B97F4A7C15ULL) ^
                    (static_cast<std::uint64_t>(id.scheme) << 1) ^ static_cast<std::uint64_t>(id.has_suffix);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
}

// Counts of ids, held as one table slot per entry pointing at the first
// index where each id occurs, plus a count per index: a few bytes a scene
// instead of a node per string. `At(i)` is the id of index i. Each slot
// keeps 32 bits of the id's hash beside the index, so a probe that passes
// another id is settled in the table without reading that id (a second
// cache miss per probe on a million scenes).
template <class At>
class IdCounter {
 public:
  IdCounter(At at, std::size_t size) : at_(std::move(at)) {
    std::size_t cap = 16;
    while (cap < size * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    counts_.assign(size, 0);
  }
  // Whether an equal id was added before.
  bool contains(const SceneId& id) const { return slots_[find(id, mix(id))].index != kEmpty; }
  void add(std::size_t index) {
    const SceneId& id = at_(index);
    const std::uint64_t h = mix(id);
    Slot& slot = slots_[find(id, h)];
    if (slot.index == kEmpty) slot = Slot{tag(h), static_cast<std::uint32_t>(index)};
    ++counts_[slot.index];
  }
  std::uint32_t count(const SceneId& id) const {
    const Slot& slot = slots_[find(id, mix(id))];
    return slot.index == kEmpty ? 0 : counts_[slot.index];
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = kEmpty;
  };
  // The high half picks the tag; the low bits pick the slot.
  static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
  std::size_t find(const SceneId& id, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t t = tag(h);
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.index == kEmpty || (s.tag == t && at_(s.index) == id)) return slot;
    }
  }
  At at_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> counts_;
};

}  // namespace

std::vector<SceneKey> scene_keys(const std::vector<SceneKeyInput>& scenes) {
  return scene_keys(scenes.size(), [&](std::size_t i) { return scenes[i]; });
}

std::vector<SceneKey> scene_keys(std::size_t n, const std::function<SceneKeyInput(std::size_t)>& input) {
  // Each key first holds (final content id, raw content id); the last pass
  // decides what stays. Nothing else a scene long is kept.
  std::vector<SceneKey> keys(n);
  // GUID ids, only for the scenes that have one.
  std::vector<SceneId> guids;
  std::vector<std::uint32_t> guid_of(n, UINT32_MAX);
  {
    IdHasher hasher;
    IdCounter used([&](std::size_t i) -> const SceneId& { return keys[i].external; }, n);
    for (std::size_t i = 0; i < n; ++i) {
      const SceneKeyInput s = input(i);
      const SceneId raw = hasher.content(s);
      SceneId f = raw;
      if (used.contains(f)) {
        f = hasher.ordinal(s.heading, s.ordinal);
        if (used.contains(f)) {
          f.has_suffix = true;
          f.suffix = static_cast<std::uint32_t>(s.ordinal);
        }
      }
      keys[i].external = f;
      keys[i].legacy = raw;
      used.add(i);
      if (s.heading_id && !s.heading_id->empty()) {
        guid_of[i] = static_cast<std::uint32_t>(guids.size());
        guids.push_back(SceneId{support::hash::fnv1a64(*s.heading_id), 0, SceneId::Scheme::Guid, false});
      }
    }
  }
  // Whether each scene's content id is its own: unshared and not replaced.
  std::vector<bool> clean(n);
  {
    IdCounter raw_count([&](std::size_t i) -> const SceneId& { return *keys[i].legacy; }, n);
    for (std::size_t i = 0; i < n; ++i) raw_count.add(i);
    for (std::size_t i = 0; i < n; ++i) {
      clean[i] = raw_count.count(*keys[i].legacy) == 1 && keys[i].external == *keys[i].legacy;
    }
  }

  IdCounter guid_count([&](std::size_t g) -> const SceneId& { return guids[g]; }, guids.size());
  for (std::size_t g = 0; g < guids.size(); ++g) guid_count.add(g);

  for (std::size_t i = 0; i < n; ++i) {
    SceneKey& key = keys[i];
    const SceneId final_id = key.external;
    const SceneId raw = *key.legacy;
    const bool content_clean = clean[i];
    if (guid_of[i] == UINT32_MAX) {
      key.legacy = content_clean ? std::nullopt : std::optional<SceneId>(raw);
      key.kind = content_clean ? SceneKeyKind::ByContent : SceneKeyKind::AmbiguousContent;
      continue;
    }
    const SceneId& guid = guids[guid_of[i]];
    key.external = guid;
    if (guid_count.count(guid) > 1) {
      key.legacy = final_id;
      key.kind = SceneKeyKind::DuplicateGuid;
    } else {
      key.legacy = content_clean ? std::optional<SceneId>(raw) : std::nullopt;
      key.kind = SceneKeyKind::ByGuid;
    }
  }
  return keys;
}

}  // namespace parsers::fdx_units
