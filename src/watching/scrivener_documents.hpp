#pragma once

// The documents of a Scrivener bundle as the watcher names them: a document
// id is the first path component below the bundle's Files/Data folder, as
// UTF-8 text (normally the document's UUID). Any thread.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "watching/file_changes.hpp"

namespace watching {

// The id of the document `path` belongs to; none for the data folder itself,
// paths outside it and names that are not UTF-8.
std::optional<std::string> document_id_of(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// `ancestor` equals `path` or is a folder above it, compared by component.
bool is_at_or_above(const std::filesystem::path& ancestor, const std::filesystem::path& path);

// Every document folder now below the data folder. After the file-change
// queue overflowed, these all count as touched: the dedupe then drops what
// did not change. An unreadable data folder gives an empty set.
std::set<std::string> all_document_ids(const std::filesystem::path& data_dir);

// What one notification of kind Create or later does to the pending
// documents. It matches when a path is the data folder or one of its
// ancestors, or an .rtf file (any letter case) below it; then each path below
// the data folder names its document. A queue overflow matches and touches
// every document, since the saves it lost are unknown.
struct DocumentTouch {
  bool matched = false;
  std::set<std::string> ids;
};
DocumentTouch document_touch(const std::filesystem::path& data_dir, const file_changes::Notification& notification);

}  // namespace watching
