#include "source_files/binder_watch.hpp"

#include <cerrno>

#include "support/paths.hpp"
#include "support/text.hpp"

namespace binder_watch {

void walk(const std::vector<BinderNode>& nodes, const std::vector<std::string>& ancestors, Area area,
          std::vector<BinderEntry>& out) {
  std::vector<std::string> path = ancestors;
  std::uint64_t position = 0;
  for (const auto& node : nodes) {
    Area node_area = area;
    const std::string type = text::ascii_lower(node.item_type);
    if (type == "researchfolder") node_area = Area::Research;
    if (type == "trashfolder") node_area = Area::Trash;
    if (node.uuid) {
      out.push_back(BinderEntry{*node.uuid, node.title, node.item_type, ancestors, position, node.include_in_compile,
                                node_area});
    }
    ++position;
    if (!node.children.empty()) {
      path.push_back(node.title);
      walk(node.children, path, node_area, out);
      path.pop_back();
    }
  }
}

Outcome<std::filesystem::path, ScrivxLocateError> locate_scrivx_manifest(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return ScrivxLocateError{ScrivxLocateError::Kind::Unreadable, 0, source_guard::ReadError::os(ec.value())};
  std::vector<std::filesystem::path> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (paths::has_extension_ignoring_case(p.string(), "scrivx")) found.push_back(p);
  }
  if (found.empty()) return ScrivxLocateError{};
  if (found.size() > 1) return ScrivxLocateError{ScrivxLocateError::Kind::Several, found.size(), std::nullopt};
  return found.front();
}

}  // namespace binder_watch
