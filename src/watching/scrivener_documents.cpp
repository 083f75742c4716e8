/*
 * Turns file-change notifications into the ids of the documents they touch. Paths are compared
 * component by component, so a sibling folder such as Data2 is not taken for Data. Only the
 * overflow answer lists the disk; the others come from the notification's paths alone, and so also
 * work for files that are already deleted.
 */
#include "watching/scrivener_documents.hpp"

#include <algorithm>

#include "support/paths.hpp"
#include "support/text.hpp"

namespace watching {

std::optional<std::string> document_id_of(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto d = data_dir.begin(); d != data_dir.end(); ++d, ++p) {
    // A trailing separator of the data folder is an empty last component.
    if (d->empty() && std::next(d) == data_dir.end()) break;
    // With data folder /b/Files/Data, the path /b/Files/Data/X/content.rtf leaves `p` at X, which
    // becomes the id.
    if (p == path.end() || *p != *d) return std::nullopt;
  }
  if (p == path.end() || p->empty()) return std::nullopt;
  if (!support::text::is_valid_utf8(p->native())) return std::nullopt;
  return p->native();
}

std::set<std::string> all_document_ids(const std::filesystem::path& data_dir) {
  std::set<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec), end;
  if (ec) return ids;
  for (; it != end; it.increment(ec)) {
    // A listing that fails midway gives the ids gathered so far.
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().native();
    if (support::text::is_valid_utf8(name)) ids.insert(name);
  }
  return ids;
}

bool is_at_or_above(const std::filesystem::path& ancestor, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto a = ancestor.begin(); a != ancestor.end(); ++a, ++p) {
    if (a->empty() && std::next(a) == ancestor.end()) break;
    if (p == path.end() || *p != *a) return false;
  }
  return true;
}

DocumentTouch document_touch(const std::filesystem::path& data_dir, const file_changes::Notification& notification) {
  if (notification.overflow) return DocumentTouch{true, all_document_ids(data_dir)};
  // One matching path is enough for the whole notification. A path at or above the data folder
  // matches without naming a document, so `ids` may stay empty.
  const bool matched = std::any_of(notification.paths.begin(), notification.paths.end(), [&](const auto& path) {
    if (is_at_or_above(path, data_dir)) return true;
    return document_id_of(data_dir, path) && support::paths::has_extension_ignoring_case(path.native(), "rtf");
  });
  DocumentTouch touch;
  if (!matched) return touch;
  touch.matched = true;
  for (const auto& path : notification.paths) {
    if (auto id = document_id_of(data_dir, path)) touch.ids.insert(std::move(*id));
  }
  return touch;
}

}  // namespace watching
