#include "watching/scrivener_documents.hpp"

#include "support/text.hpp"

namespace watcher {

std::optional<std::string> document_id_of(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto d = data_dir.begin(); d != data_dir.end(); ++d, ++p) {
    // A trailing separator of the data folder is an empty last component.
    if (d->empty() && std::next(d) == data_dir.end()) break;
    if (p == path.end() || *p != *d) return std::nullopt;
  }
  if (p == path.end() || p->empty()) return std::nullopt;
  if (!text::is_valid_utf8(p->native())) return std::nullopt;
  return p->native();
}

std::set<std::string> all_document_ids(const std::filesystem::path& data_dir) {
  std::set<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec), end;
  if (ec) return ids;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().native();
    if (text::is_valid_utf8(name)) ids.insert(name);
  }
  return ids;
}

}  // namespace watcher
