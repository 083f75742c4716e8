#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "source_files/source_guard.hpp"

// The binder as the source watcher sees it: a tree of nodes, flattened into
// rows that can be compared between saves.
namespace binder_watch {

struct BinderNode {
  std::string title;
  std::string item_type;
  std::vector<BinderNode> children;
  std::optional<std::string> uuid;
  bool include_in_compile = true;
};

enum class Area : std::uint8_t { Draft, Research, Trash };

// One binder item with a UUID, flattened.
struct BinderEntry {
  std::string uuid;
  std::string title;
  std::string item_type;
  std::vector<std::string> ancestors;  // titles from the top level down to the parent
  std::uint64_t position = 0;          // among its siblings, from 0
  bool include_in_compile = true;
  Area area = Area::Draft;
  bool operator==(const BinderEntry&) const = default;
};

// Appends one row per node with a UUID, in pre-order. A research folder
// (itself included) moves its subtree to the research area, a trash folder
// to the trash area.
void walk(const std::vector<BinderNode>& nodes, const std::vector<std::string>& ancestors, Area area,
          std::vector<BinderEntry>& out);

struct ScrivxLocateError {
  enum class Kind : std::uint8_t { NoneFound, Several, Unreadable } kind = Kind::NoneFound;
  std::size_t count = 0;                         // Several
  std::optional<source_guard::ReadError> error;  // Unreadable
};

// The single entry of `folder` whose extension is "scrivx" in any ASCII
// letter case; entries that cannot be read are skipped.
Outcome<std::filesystem::path, ScrivxLocateError> locate_scrivx_manifest(const std::filesystem::path& folder);

}  // namespace binder_watch
