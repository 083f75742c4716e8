#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "source_files/source_guard.hpp"

// The binder as the source watcher sees it: a tree of nodes, flattened into
// rows that can be compared between saves.
namespace source_files::binder_watch {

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

// What changed for one UUID between two snapshots, in reporting order.
enum class ChangeKind : std::uint8_t { Added, Removed, Renamed, Moved, CompileFlagChanged, SectionChanged };

// "added", "removed", "renamed", "moved", "compile_flag_changed", "section_changed".
std::string_view change_name(ChangeKind kind);

struct BinderChange {
  std::string uuid;
  ChangeKind kind;
  bool operator==(const BinderChange&) const = default;
};

// The changes from `before` to `after`, sorted by UUID bytes, then kind.
// Item types are not compared.
std::vector<BinderChange> diff_binder(const std::vector<BinderEntry>& before, const std::vector<BinderEntry>& after);

struct ApplyOutcome {
  enum class Kind : std::uint8_t { Baseline, Unchanged, Changed, Rejected };
  Kind kind = Kind::Baseline;
  std::vector<BinderChange> changes;  // Changed
  std::string code;                   // Rejected: the failure code
};

// A new snapshot, or the failure code of reading or parsing the manifest.
using BinderParse = Outcome<std::vector<BinderEntry>, std::string>;

struct Applied {
  std::optional<std::vector<BinderEntry>> kept;
  ApplyOutcome outcome;
};

// Accepts or rejects a new snapshot against the last good one. A snapshot
// that looks damaged (failed, suddenly empty, duplicated UUIDs, fewer than
// half the rows) is rejected with "corrupt_scrivx" (or the parse's own code)
// and the last good snapshot is kept.
Applied apply_parse(std::optional<std::vector<BinderEntry>> last_good, BinderParse parse);

struct ScrivxLocateError {
  enum class Kind : std::uint8_t { NoneFound, Several, Unreadable } kind = Kind::NoneFound;
  std::size_t count = 0;                         // Several
  std::optional<source_guard::ReadError> error;  // Unreadable
};

// The single entry of `folder` whose extension is "scrivx" in any ASCII
// letter case; entries that cannot be read are skipped.
Outcome<std::filesystem::path, ScrivxLocateError> locate_scrivx_manifest(const std::filesystem::path& folder);

}  // namespace source_files::binder_watch
