#include "support/source_kind.hpp"

#include <algorithm>
#include <string>

#include "support/text.hpp"

namespace support {

namespace {

constexpr bool is_kind(SourceKind kind) {
  switch (kind) {
    case SourceKind::None:
    case SourceKind::Scrivener:
    case SourceKind::FinalDraft: return true;
  }
  return false;
}

// kSourceKinds is read for endings and names, so it must hold every kind but
// None: once a new kind joins the switch above, this fails until it is listed.
constexpr bool every_kind_listed() {
  for (int value = 0; value < 64; ++value) {
    const auto kind = static_cast<SourceKind>(value);
    if (!is_kind(kind) || kind == SourceKind::None) continue;
    if (std::find(std::begin(kSourceKinds), std::end(kSourceKinds), kind) == std::end(kSourceKinds)) return false;
  }
  return true;
}
static_assert(every_kind_listed(), "kSourceKinds must name every kind but None");

}  // namespace

std::string_view ending_of(SourceKind kind) {
  switch (kind) {
    case SourceKind::Scrivener: return ".scriv";
    case SourceKind::FinalDraft: return ".fdx";
    case SourceKind::None: break;
  }
  return "";
}

bool is_folder(SourceKind kind) {
  switch (kind) {
    case SourceKind::FinalDraft: return false;
    case SourceKind::Scrivener:
    case SourceKind::None: break;
  }
  return true;
}

SourceKind kind_of(std::string_view path) {
  // ASCII folding is enough: no other character lower-cases into an ending.
  const std::string lower = text::ascii_lower(path);
  std::string_view folder = lower;
  while (folder.ends_with('/')) folder.remove_suffix(1);
  for (const auto kind : kSourceKinds) {
    const std::string_view name = is_folder(kind) ? folder : std::string_view(lower);
    if (name.ends_with(ending_of(kind))) return kind;
  }
  return SourceKind::None;
}

std::string_view platform_of(SourceKind kind) {
  switch (kind) {
    case SourceKind::FinalDraft: return "final_draft";
    case SourceKind::Scrivener:
    case SourceKind::None: break;
  }
  return "scrivener";
}

SourceKind kind_named(std::string_view platform) {
  const auto* found = std::find_if(std::begin(kSourceKinds), std::end(kSourceKinds),
                                   [&](SourceKind kind) { return platform_of(kind) == platform; });
  return found == std::end(kSourceKinds) ? SourceKind::None : *found;
}

}  // namespace support
