#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Stable external ids for the scenes of a screenplay. The web interface
// derives the same ids with the same recipe; both must agree byte for byte.
namespace parsers::fdx_units {

enum class SceneKeyKind : std::uint8_t {
  ByGuid = 0,            // a heading id no other scene shares
  ByContent = 1,         // no heading id; the content id is unique
  AmbiguousContent = 2,  // no heading id; the content id is shared or was replaced
  DuplicateGuid = 3,     // the heading id is shared by several scenes
};

// The web interface's name of a kind: "guid", "legacy", "ambiguous_legacy",
// "duplicate_guid".
std::string_view kind_name(SceneKeyKind kind);

struct SceneKeyInput {
  std::string_view heading;
  std::optional<std::string_view> scene_number;
  std::uint64_t ordinal = 0;  // from 1
  std::optional<std::string_view> heading_id;
};

// A scene id held as its parts, so that a million keys stay small: equal
// parts spell equal text. "fdx-scene-" + "n-"/"o-"/"g-" + 16 hex digits of
// `hash`, then "-" + `suffix` for the second fallback of an ordinal id.
struct SceneId {
  enum class Scheme : std::uint8_t { Number, Ordinal, Guid };
  std::uint64_t hash = 0;
  // An ordinal: scenes of one file under the size cap number far below 2^32.
  std::uint32_t suffix = 0;
  Scheme scheme = Scheme::Ordinal;
  bool has_suffix = false;

  std::string text() const;
  bool operator==(const SceneId&) const = default;
};

// A scene's key in 24 bytes, so that a million of them are written once and
// stay small: both ids' hashes and schemes, and the ordinal that the second
// fallback appends, which only a final content id carries (the GUID and raw
// content ids never do). Equal keys spell equal ids and kind.
class SceneKey {
 public:
  SceneKeyKind kind = SceneKeyKind::ByContent;

  SceneKey() = default;
  // `external` and `legacy` may not both carry a suffix.
  SceneKey(SceneKeyKind kind, const SceneId& external, const std::optional<SceneId>& legacy);

  SceneId external() const;
  std::optional<SceneId> legacy() const;
  std::string external_id() const { return external().text(); }
  std::optional<std::string> legacy_id() const;
  bool operator==(const SceneKey&) const = default;

 private:
  static constexpr std::uint8_t kExternalSuffix = 1;
  static constexpr std::uint8_t kLegacySuffix = 2;
  static constexpr std::uint8_t kHasLegacy = 4;

  std::uint64_t external_hash_ = 0;
  std::uint64_t legacy_hash_ = 0;  // 0 without a legacy id
  std::uint32_t suffix_ = 0;       // 0 when neither id has one
  SceneId::Scheme external_scheme_ = SceneId::Scheme::Ordinal;
  SceneId::Scheme legacy_scheme_ = SceneId::Scheme::Ordinal;
  std::uint8_t flags_ = 0;
};

// Words split at runs of Unicode White_Space, joined by one space, fully
// upper-cased.
std::string normalize(std::string_view text);

// "fdx-scene-n-" + H(normalised number) when the number normalises to
// something, else the ordinal id "fdx-scene-o-" + H("<ordinal>|<normalised heading>").
std::string scene_external_id(std::string_view heading, std::optional<std::string_view> scene_number,
                              std::uint64_t ordinal);

// One key per input, in order. Never fails.
std::vector<SceneKey> scene_keys(const std::vector<SceneKeyInput>& scenes);
// The same over `count` scenes whose inputs `input(i)` gives on demand, so
// that no list of inputs is held beside the scenes.
std::vector<SceneKey> scene_keys(std::size_t count, const std::function<SceneKeyInput(std::size_t)>& input);

}  // namespace parsers::fdx_units
