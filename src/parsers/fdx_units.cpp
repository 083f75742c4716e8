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

// Calls `emit` with each byte of normalize(text) while the text is ASCII,
// which headings and numbers mostly are, without building a string; false
// at the first byte that is not (what was emitted is then to be dropped).
template <class Emit>
bool fold_ascii(std::string_view text, Emit emit) {
  bool any = false;
  bool pending_space = false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    // ASCII White_Space is TAB to CR and the space.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      pending_space = any;
      continue;
    }
    if (pending_space) emit(' ');
    pending_space = false;
    any = true;
    emit(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return true;
}

// Hashes the texts of the ids as they are folded, a byte at a time; only a
// text that is not ASCII is built first.
class IdHasher {
 public:
  SceneId ordinal(std::string_view heading, std::uint64_t ordinal) {
    char digits[24];
    const std::string_view prefix(
        digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, ordinal).ptr - digits));
    std::uint64_t h = support::hash::kFnv1a64Basis;
    for (const char c : prefix) h = step(h, c);
    h = step(h, '|');
    if (!fold_ascii(heading, [&](char c) { h = step(h, c); })) {
      h = support::hash::fnv1a64(std::string(prefix) + "|" + normalize(heading));
    }
    return SceneId{h, 0, SceneId::Scheme::Ordinal, false};
  }
  SceneId content(const SceneKeyInput& s) {
    if (s.scene_number) {
      std::uint64_t h = support::hash::kFnv1a64Basis;
      bool any = false;
      if (fold_ascii(*s.scene_number, [&](char c) {
            h = step(h, c);
            any = true;
          })) {
        if (any) return SceneId{h, 0, SceneId::Scheme::Number, false};
      } else if (const std::string number = normalize(*s.scene_number); !number.empty()) {
        return SceneId{support::hash::fnv1a64(number), 0, SceneId::Scheme::Number, false};
      }
    }
    return ordinal(s.heading, s.ordinal);
  }

 private:
  static std::uint64_t step(std::uint64_t h, char c) {
    return support::hash::fnv1a64_step(h, static_cast<unsigned char>(c));
  }
};

std::uint64_t mix(const SceneId& id) {
  std::uint64_t h = id.hash ^ (static_cast<std::uint64_t>(id.suffix) * 0x9E3779B97F4A7C15ULL) ^
                    (static_cast<std::uint64_t>(id.scheme) << 1) ^ static_cast<std::uint64_t>(id.has_suffix);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
}

// A set of ids, held as one table slot per id pointing at the first index
// where it occurs: a few bytes a scene instead of a node per string. `At(i)`
// is the id of index i. Each slot keeps 32 bits of the id's hash beside the
// index, so a probe that passes another id is settled in the table without
// reading that id. On a million scenes every probe still misses the cache
// once: the callers prefetch the slots of the scenes a few ahead.
template <class At>
class IdTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  IdTable(At at, std::size_t size) : at_(std::move(at)) {
    std::size_t cap = 16;
    while (cap < size * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
  }
  // Inlined always: GCC finds a function whose one effect is a prefetch
  // free of effects, and drops the calls to it.
  [[gnu::always_inline]] void prefetch(const SceneId& id) const {
    __builtin_prefetch(&slots_[mix(id) & (slots_.size() - 1)]);
  }
  bool contains(const SceneId& id) const { return slots_[find(id, mix(id))].index != kNone; }
  // Adds index `index` unless its id is there already; then returns the
  // index that holds it, else kNone.
  std::uint32_t add(std::size_t index) {
    const SceneId& id = at_(index);
    const std::uint64_t h = mix(id);
    Slot& slot = slots_[find(id, h)];
    if (slot.index != kNone) return slot.index;
    slot = Slot{tag(h), static_cast<std::uint32_t>(index)};
    return kNone;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = kNone;
  };
  // The high half picks the tag; the low bits pick the slot.
  static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
  std::size_t find(const SceneId& id, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t t = tag(h);
    for (std::size_t slot = h & mask;; slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.index == kNone || (s.tag == t && at_(s.index) == id)) return slot;
    }
  }
  At at_;
  std::vector<Slot> slots_;
};

// How far ahead the slots are prefetched: enough misses in flight to hide
// most of their latency.
constexpr std::size_t kPrefetchAhead = 16;

// Marks in `shared` every index whose id another index has too; says
// whether there was any.
template <class At>
bool mark_shared(At at, std::size_t n, std::vector<bool>& shared) {
  IdTable table(at, n);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) table.prefetch(at(i + kPrefetchAhead));
    if (const std::uint32_t first = table.add(i); first != table.kNone) {
      shared[first] = true;
      shared[i] = true;
      any = true;
    }
  }
  return any;
}

}  // namespace

std::vector<SceneKey> scene_keys(const std::vector<SceneKeyInput>& scenes) {
  return scene_keys(scenes.size(), [&](std::size_t i) { return scenes[i]; });
}

std::vector<SceneKey> scene_keys(std::size_t n, const std::function<SceneKeyInput(std::size_t)>& input) {
  // Each key first holds (final content id, raw content id); the last pass
  // decides what stays. Nothing else a scene long is kept.
  std::vector<SceneKey> keys;
  keys.reserve(n);
  // GUID ids, only for the scenes that have one, and those scenes' indexes
  // in order: nothing a scene long for scenes without.
  std::vector<SceneId> guids;
  std::vector<std::uint32_t> guid_scene;
  IdHasher hasher;
  // The raw content ids first, in one pass over the scenes, so that the
  // probes below know the ids ahead and can prefetch their slots.
  for (std::size_t i = 0; i < n; ++i) {
    const SceneKeyInput s = input(i);
    const SceneId raw = hasher.content(s);
    keys.push_back(SceneKey{raw, raw, SceneKeyKind::ByContent});
    if (s.heading_id && !s.heading_id->empty()) {
      guid_scene.push_back(static_cast<std::uint32_t>(i));
      guids.push_back(SceneId{support::hash::fnv1a64(*s.heading_id), 0, SceneId::Scheme::Guid, false});
    }
  }
  // Which raw content ids more than one scene has.
  std::vector<bool> shared(n);
  const bool any_shared = mark_shared([&](std::size_t i) -> const SceneId& { return *keys[i].legacy; }, n, shared);
  // The final content id: the raw one unless an earlier scene's final id
  // took it, then the ordinal id, then that with the ordinal as a suffix.
  // While no raw id is shared, no earlier final id (each its scene's raw id)
  // can take one: every final id is the raw one, and the table of the final
  // ids, a second pass of cache misses over a million scenes, is not needed.
  if (any_shared) {
    IdTable used([&](std::size_t i) -> const SceneId& { return keys[i].external; }, n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) used.prefetch(*keys[i + kPrefetchAhead].legacy);
      if (used.add(i) == used.kNone) continue;
      const SceneKeyInput s = input(i);
      SceneId f = hasher.ordinal(s.heading, s.ordinal);
      if (used.contains(f)) {
        f.has_suffix = true;
        f.suffix = static_cast<std::uint32_t>(s.ordinal);
      }
      keys[i].external = f;
      used.add(i);
    }
  }
  // Whether each scene's content id is its own: unshared and not replaced.
  std::vector<bool> clean(n);
  for (std::size_t i = 0; i < n; ++i) clean[i] = !shared[i] && keys[i].external == *keys[i].legacy;
  shared = {};
  std::vector<bool> guid_shared(guids.size());
  mark_shared([&](std::size_t g) -> const SceneId& { return guids[g]; }, guids.size(), guid_shared);

  std::size_t g = 0;  // the next scene with a GUID id
  for (std::size_t i = 0; i < n; ++i) {
    SceneKey& key = keys[i];
    const SceneId final_id = key.external;
    const SceneId raw = *key.legacy;
    const bool content_clean = clean[i];
    if (g == guids.size() || guid_scene[g] != i) {
      key.legacy = content_clean ? std::nullopt : std::optional<SceneId>(raw);
      key.kind = content_clean ? SceneKeyKind::ByContent : SceneKeyKind::AmbiguousContent;
      continue;
    }
    key.external = guids[g];
    if (guid_shared[g++]) {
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
