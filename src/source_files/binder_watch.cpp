/*
 * Flattens a binder tree into rows and works out what changed between two such lists. A new parse
 * is first checked for plausibility against the last good rows; only if it passes are the two
 * compared by uuid and the new rows handed back as the next state. A rejected parse hands the old
 * rows back, so the caller can keep passing the returned rows into the next call. A separate
 * lookup finds the single manifest in a project folder.
 */
#include "source_files/binder_watch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "support/paths.hpp"
#include "support/text.hpp"

namespace source_files::binder_watch {

// Appends rows depth first, a parent before its children. A node without a uuid gets no row, yet
// it still takes up a position, and its title still appears in its children's ancestors.
void walk(const std::vector<BinderNode>& nodes, const std::vector<std::string>& ancestors, Area area,
          std::vector<BinderEntry>& out) {
  std::vector<std::string> path = ancestors;
  std::uint64_t position = 0;
  for (const auto& node : nodes) {
    // Set per node and passed down, so everything below a research or trash folder inherits that
    // area while its siblings keep the caller's.
    Area node_area = area;
    const std::string type = support::text::ascii_lower(node.item_type);
    if (type == "researchfolder") node_area = Area::Research;
    if (type == "trashfolder") node_area = Area::Trash;
    if (node.uuid) {
      out.push_back(
          BinderEntry{*node.uuid, node.title, node.item_type, ancestors, position, node.include_in_compile, node_area});
    }
    ++position;
    if (!node.children.empty()) {
      path.push_back(node.title);
      walk(node.children, path, node_area, out);
      path.pop_back();
    }
  }
}

std::string_view change_name(ChangeKind kind) {
  // Indexed by the enum's numeric value, so the order here must match ChangeKind.
  static constexpr std::array<std::string_view, 6> kNames{
      "added", "removed", "renamed", "moved", "compile_flag_changed", "section_changed"};
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

constexpr std::string_view kCorrupt = "corrupt_scrivx";

using Index = std::map<std::string_view, const BinderEntry*>;

// Keys and pointers borrow from `rows`, which must stay alive and unmodified while the index is
// used. For a repeated uuid, emplace keeps the first row.
Index index_by_uuid(const std::vector<BinderEntry>& rows) {
  Index index;
  for (const auto& row : rows) index.emplace(row.uuid, &row);
  return index;
}

bool has_duplicate_uuid(const std::vector<BinderEntry>& rows) {
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    if (!seen.insert(row.uuid).second) return true;
  }
  return false;
}

Applied rejected(std::optional<std::vector<BinderEntry>> last_good, std::string code) {
  return Applied{std::move(last_good), ApplyOutcome{ApplyOutcome::Kind::Rejected, {}, std::move(code)}};
}

}  // namespace

std::vector<BinderChange> diff_binder(const std::vector<BinderEntry>& before, const std::vector<BinderEntry>& after) {
  const Index old_rows = index_by_uuid(before);
  const Index new_rows = index_by_uuid(after);
  std::vector<BinderChange> changes;
  for (const auto& [uuid, row] : new_rows) {
    const auto old = old_rows.find(uuid);
    if (old == old_rows.end()) {
      changes.push_back({std::string(uuid), ChangeKind::Added});
      continue;
    }
    const BinderEntry& was = *old->second;
    // Tested independently, so one row can yield several changes. Moved also covers indirect
    // shifts: a new first sibling pushes the next from position 0 to 1, and renaming a folder
    // alters its descendants' ancestors.
    const std::array<std::pair<bool, ChangeKind>, 4> checks{{
        {row->title != was.title, ChangeKind::Renamed},
        {row->ancestors != was.ancestors || row->position != was.position, ChangeKind::Moved},
        {row->include_in_compile != was.include_in_compile, ChangeKind::CompileFlagChanged},
        {row->area != was.area, ChangeKind::SectionChanged},
    }};
    for (const auto& [differs, kind] : checks) {
      if (differs) changes.push_back({std::string(uuid), kind});
    }
  }
  for (const auto& [uuid, row] : old_rows) {
    if (!new_rows.contains(uuid)) changes.push_back({std::string(uuid), ChangeKind::Removed});
  }
  // Removals were appended last; sorting places them among the others by uuid, with kinds in enum
  // order within a uuid.
  std::stable_sort(changes.begin(), changes.end(), [](const BinderChange& a, const BinderChange& b) {
    if (a.uuid != b.uuid) return a.uuid < b.uuid;
    return a.kind < b.kind;
  });
  return changes;
}

Applied apply_parse(std::optional<std::vector<BinderEntry>> last_good, BinderParse parse) {
  if (!parse.ok()) return rejected(std::move(last_good), parse.error());
  std::vector<BinderEntry> rows = std::move(parse).value();
  const bool had_rows = last_good && !last_good->empty();
  // An empty list is accepted only when there were no rows to lose.
  if (rows.empty() && had_rows) return rejected(std::move(last_good), std::string(kCorrupt));
  // Checked before the baseline is taken, since the comparison by uuid would drop repeated rows.
  if (has_duplicate_uuid(rows)) return rejected(std::move(last_good), std::string(kCorrupt));
  if (!last_good) return Applied{std::move(rows), ApplyOutcome{ApplyOutcome::Kind::Baseline, {}, {}}};
  // Exactly half is still a plausible save; fewer looks like a damaged file.
  if (had_rows && rows.size() * 2 < last_good->size()) return rejected(std::move(last_good), std::string(kCorrupt));
  auto changes = diff_binder(*last_good, rows);
  const auto kind = changes.empty() ? ApplyOutcome::Kind::Unchanged : ApplyOutcome::Kind::Changed;
  return Applied{std::move(rows), ApplyOutcome{kind, std::move(changes), {}}};
}

// Looks only at the folder's direct entries and succeeds on exactly one match; with several, the
// error carries their count.
Outcome<std::filesystem::path, ScrivxLocateError> locate_scrivx_manifest(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return ScrivxLocateError{ScrivxLocateError::Kind::Unreadable, 0, source_guard::ReadError::os(ec.value())};
  std::vector<std::filesystem::path> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (support::paths::has_extension_ignoring_case(p.string(), "scrivx")) found.push_back(p);
  }
  if (found.empty()) return ScrivxLocateError{};
  if (found.size() > 1) return ScrivxLocateError{ScrivxLocateError::Kind::Several, found.size(), std::nullopt};
  return found.front();
}

}  // namespace source_files::binder_watch
