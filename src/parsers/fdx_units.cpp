#include "parsers/fdx_units.hpp"

#include <algorithm>
#include <array>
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

SceneKey::SceneKey(SceneKeyKind k, const SceneId& external, const std::optional<SceneId>& legacy)
    : kind(k), external_hash_(external.hash), external_scheme_(external.scheme) {
  if (external.has_suffix) {
    flags_ |= kExternalSuffix;
    suffix_ = external.suffix;
  }
  if (!legacy) return;
  flags_ |= kHasLegacy;
  legacy_hash_ = legacy->hash;
  legacy_scheme_ = legacy->scheme;
  if (legacy->has_suffix) {
    flags_ |= kLegacySuffix;
    suffix_ = legacy->suffix;
  }
}

SceneId SceneKey::external() const {
  const bool suffixed = (flags_ & kExternalSuffix) != 0;
  return SceneId{external_hash_, suffixed ? suffix_ : 0, external_scheme_, suffixed};
}

std::optional<SceneId> SceneKey::legacy() const {
  if ((flags_ & kHasLegacy) == 0) return std::nullopt;
  const bool suffixed = (flags_ & kLegacySuffix) != 0;
  return SceneId{legacy_hash_, suffixed ? suffix_ : 0, legacy_scheme_, suffixed};
}

std::optional<std::string> SceneKey::legacy_id() const {
  const auto id = legacy();
  if (!id) return std::nullopt;
  return id->text();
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
    // The ordinal's digits are those of ordinal / 10 and then its last one.
    // Scenes count up one at a time, so the hash of the leading digits is
    // kept for the next scene: a chain of multiplications a digit long
    // instead of one as long as the number.
    const std::uint64_t leading = ordinal / 10;
    if (leading != leading_) {
      leading_ = leading;
      leading_hash_ = support::hash::kFnv1a64Basis;
      if (leading > 0) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, leading).ptr;
        for (const char* c = digits; c != end; ++c) leading_hash_ = step(leading_hash_, *c);
      }
    }
    std::uint64_t h = step(step(leading_hash_, static_cast<char>('0' + ordinal % 10)), '|');
    if (!fold_ascii(heading, [&](char c) { h = step(h, c); })) {
      h = support::hash::fnv1a64(std::to_string(ordinal) + "|" + normalize(heading));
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

  // ordinal / 10 of the last ordinal hashed (none yet), and the hash of its digits.
  std::uint64_t leading_ = UINT64_MAX;
  std::uint64_t leading_hash_ = 0;
};

std::uint64_t mix(const SceneId& id) {
  std::uint64_t h = id.hash ^ (static_cast<std::uint64_t>(id.suffix) * 0x9E3779B97F4A7C15ULL) ^
                    (static_cast<std::uint64_t>(id.scheme) << 1) ^ static_cast<std::uint64_t>(id.has_suffix);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
}

SceneId guid_id(std::string_view heading_id) {
  return SceneId{support::hash::fnv1a64(heading_id), 0, SceneId::Scheme::Guid, false};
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
    const SceneId id = at_(index);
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

// A set that keeps 32 bits of each id's mixed hash and nothing else: four
// bytes an id, and no id is read back. It can only tell that an id is new:
// a tag met again along its probe is the same id or, rarely, another whose
// hash agrees in those bits.
class TagSet {
 public:
  // At most two thirds full, so that probes stay short; sized exactly, not
  // to a power of two, since every page of it is touched.
  explicit TagSet(std::size_t size) : slots_(std::max<std::size_t>(16, size + size / 2), 0) {}
  [[gnu::always_inline]] void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[start(h)]); }
  // Adds the tag of `h`: false when it was there already.
  bool add(std::uint64_t h) {
    // 0 marks an empty slot, which no tag is.
    const std::uint32_t t = static_cast<std::uint32_t>(h >> 32) | 1U;
    for (std::size_t slot = start(h);;) {
      std::uint32_t& s = slots_[slot];
      if (s == t) return false;
      if (s == 0) {
        s = t;
        return true;
      }
      if (++slot == slots_.size()) slot = 0;
    }
  }

 private:
  // The low half of `h` scaled to the table: the high half is the tag. A
  // script's scenes number far below 2^32, and so do the slots.
  std::size_t start(std::uint64_t h) const { return ((h & 0xFFFFFFFFU) * slots_.size()) >> 32; }

  std::vector<std::uint32_t> slots_;
};

using Inputs = std::function<SceneKeyInput(std::size_t)>;

// Scenes whose ids are made before any is added: their slots are prefetched
// together, so that the cache misses of their probes overlap.
constexpr std::size_t kBlock = 32;

// The keys when no two scenes share a raw content id and no two a GUID id,
// as in nearly every script: each final id is then the raw one, and each key
// is written once, in one pass, without a table the size of the script that
// must read ids back. None when two scenes may share one.
std::optional<std::vector<SceneKey>> keys_of_distinct_ids(std::size_t n, const Inputs& input) {
  std::vector<SceneKey> keys;
  keys.reserve(n);
  IdHasher hasher;
  TagSet contents(n);
  std::optional<TagSet> guids;  // made at the first scene with a GUID id
  // Held as scalars: a whole SceneId copied through the block is written
  // and read back in pieces the store buffer cannot forward.
  struct Ids {
    std::uint64_t raw_hash = 0;
    std::uint64_t raw_mix = 0;
    std::uint64_t guid_hash = 0;
    std::uint64_t guid_mix = 0;
    SceneId::Scheme raw_scheme = SceneId::Scheme::Ordinal;
    bool has_guid = false;
  };
  std::array<Ids, kBlock> block;
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t count = std::min(kBlock, n - begin);
    for (std::size_t j = 0; j < count; ++j) {
      const SceneKeyInput s = input(begin + j);
      Ids& ids = block[j];
      const SceneId raw = hasher.content(s);
      ids.raw_hash = raw.hash;
      ids.raw_scheme = raw.scheme;
      ids.raw_mix = mix(raw);
      contents.prefetch(ids.raw_mix);
      ids.has_guid = s.heading_id && !s.heading_id->empty();
      if (ids.has_guid) {
        const SceneId guid = guid_id(*s.heading_id);
        ids.guid_hash = guid.hash;
        ids.guid_mix = mix(guid);
        if (!guids) guids.emplace(n - begin - j);
        guids->prefetch(ids.guid_mix);
      }
    }
    for (std::size_t j = 0; j < count; ++j) {
      const Ids& ids = block[j];
      if (!contents.add(ids.raw_mix)) return std::nullopt;
      const SceneId raw{ids.raw_hash, 0, ids.raw_scheme, false};
      if (!ids.has_guid) {
        keys.emplace_back(SceneKeyKind::ByContent, raw, std::nullopt);
        continue;
      }
      if (!guids->add(ids.guid_mix)) return std::nullopt;
      keys.emplace_back(SceneKeyKind::ByGuid, SceneId{ids.guid_hash, 0, SceneId::Scheme::Guid, false}, raw);
    }
  }
  return keys;
}

// The keys by the whole recipe, for scripts where some scenes share an id.
std::vector<SceneKey> keys_of_shared_ids(std::size_t n, const Inputs& input) {
  // The raw content ids; each key holds its scene's final content id as its
  // external id until the last pass decides the key.
  std::vector<SceneId> raw;
  raw.reserve(n);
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
    raw.push_back(hasher.content(s));
    keys.emplace_back(SceneKeyKind::ByContent, raw.back(), std::nullopt);
    if (s.heading_id && !s.heading_id->empty()) {
      guid_scene.push_back(static_cast<std::uint32_t>(i));
      guids.push_back(guid_id(*s.heading_id));
    }
  }
  // Which raw content ids more than one scene has.
  std::vector<bool> shared(n);
  const bool any_shared = mark_shared([&](std::size_t i) { return raw[i]; }, n, shared);
  // The final content id: the raw one unless an earlier scene's final id
  // took it, then the ordinal id, then that with the ordinal as a suffix.
  // While no raw id is shared, no earlier final id (each its scene's raw id)
  // can take one: every final id is the raw one, and the table of the final
  // ids, a second pass of cache misses over a million scenes, is not needed.
  if (any_shared) {
    IdTable used([&](std::size_t i) { return keys[i].external(); }, n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) used.prefetch(raw[i + kPrefetchAhead]);
      if (used.add(i) == used.kNone) continue;
      const SceneKeyInput s = input(i);
      SceneId f = hasher.ordinal(s.heading, s.ordinal);
      if (used.contains(f)) {
        f.has_suffix = true;
        f.suffix = static_cast<std::uint32_t>(s.ordinal);
      }
      keys[i] = SceneKey(SceneKeyKind::ByContent, f, std::nullopt);
      used.add(i);
    }
  }
  std::vector<bool> guid_shared(guids.size());
  mark_shared([&](std::size_t g) { return guids[g]; }, guids.size(), guid_shared);

  std::size_t g = 0;  // the next scene with a GUID id
  for (std::size_t i = 0; i < n; ++i) {
    const SceneId final_id = keys[i].external();
    // Whether the scene's content id is its own: unshared and not replaced.
    const bool clean = !shared[i] && final_id == raw[i];
    if (g == guids.size() || guid_scene[g] != i) {
      keys[i] = clean ? SceneKey(SceneKeyKind::ByContent, final_id, std::nullopt)
                      : SceneKey(SceneKeyKind::AmbiguousContent, final_id, raw[i]);
      continue;
    }
    keys[i] = guid_shared[g] ? SceneKey(SceneKeyKind::DuplicateGuid, guids[g], final_id)
                             : SceneKey(SceneKeyKind::ByGuid, guids[g], clean ? std::optional(raw[i]) : std::nullopt);
    ++g;
  }
  return keys;
}

}  // namespace

std::vector<SceneKey> scene_keys(const std::vector<SceneKeyInput>& scenes) {
  return scene_keys(scenes.size(), [&](std::size_t i) { return scenes[i]; });
}

std::vector<SceneKey> scene_keys(std::size_t n, const Inputs& input) {
  if (auto keys = keys_of_distinct_ids(n, input)) return std::move(*keys);
  return keys_of_shared_ids(n, input);
}

}  // namespace parsers::fdx_units
