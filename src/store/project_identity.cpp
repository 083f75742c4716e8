/*
 * Derives an identity string for a project from its manifest text, by substring search and not by
 * parsing XML. An identifier attribute on the project tag is tried first; failing that, the
 * identity is a hash over the UUID elements. The two forms carry different prefixes, so they
 * cannot collide. There is no result when neither yields a non-empty value.
 */
#include "store/project_identity.hpp"

#include <algorithm>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/sha256.hpp"
#include "support/text.hpp"

namespace db::project_identity {

namespace {

// Whether the character that ends just before `at` is Unicode white space.
bool white_space_before(std::string_view s, std::size_t at) {
  if (at == 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(p, 0, i, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::optional<std::string> identifier_attribute(std::string_view manifest) {
  const std::size_t open = manifest.find("<ScrivenerProject");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = manifest.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = manifest.substr(open, close - open);
  static constexpr std::string_view kOpener = "Identifier=\"";
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = tag.find(kOpener, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + kOpener.size();
    // Requiring white space in front skips longer attribute names that merely end the same way: in
    // `DocIdentifier="x" Identifier="y"` the first match follows a `c` and is passed over, and `y`
    // is taken.
    if (!white_space_before(tag, at)) continue;
    const std::size_t end = tag.find('"', from);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = support::text::trim_unicode_whitespace(tag.substr(from, end - from));
    // A blank value counts as no identifier, which sends scrivx_identity on to the UUIDs.
    if (value.empty()) return std::nullopt;
    return "scrivx-id:" + std::string(value);
  }
}

std::optional<std::string> binder_identity(std::string_view manifest) {
  std::vector<std::string> uuids;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = manifest.find("<UUID>", from);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + 6;
    const std::size_t close = manifest.find("</UUID>", start);
    if (close == std::string_view::npos) break;
    const std::string_view uuid = support::text::trim_unicode_whitespace(manifest.substr(start, close - start));
    // Repeats are dropped, so a UUID that occurs twice gives the same identity as one that occurs
    // once.
    if (!uuid.empty() && std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) uuids.emplace_back(uuid);
    from = close + 7;
  }
  if (uuids.empty()) return std::nullopt;
  // Sorting makes the hash independent of the order in the manifest: moving items about keeps the
  // identity, while adding or removing a UUID changes it.
  std::sort(uuids.begin(), uuids.end());
  std::string joined;
  for (const auto& u : uuids) {
    if (!joined.empty()) joined += '\n';
    joined += u;
  }
  return "scrivx-binder:" + support::hash::sha256_hex(joined);
}

}  // namespace

std::optional<std::string> scrivx_identity(std::string_view manifest) {
  if (auto id = identifier_attribute(manifest)) return id;
  return binder_identity(manifest);
}

}  // namespace db::project_identity
