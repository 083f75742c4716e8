/*
 * Checks how two binder snapshots are compared and when a new one may replace the last. Small
 * trees are built by hand and flattened into rows with walk, and the ordered list of changes from
 * diff_binder is compared with the expected one. The apply_parse cases start from flat rows
 * instead and check both the outcome and the rows kept for the next comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_files/binder_watch.hpp"

namespace {

using source_files::binder_watch::ApplyOutcome;
using source_files::binder_watch::BinderChange;
using source_files::binder_watch::BinderEntry;
using source_files::binder_watch::BinderNode;
using source_files::binder_watch::ChangeKind;

// Takes the UUID first, unlike BinderNode, whose fields are filled by position below; a new or
// reordered field there must be matched in that initializer.
BinderNode item(std::string uuid, std::string title, std::vector<BinderNode> children = {}, std::string type = "Text",
                bool include = true) {
  return BinderNode{std::move(title), std::move(type), std::move(children), std::move(uuid), include};
}
// A node with no UUID yields no row of its own but still takes up a position among its siblings.
BinderNode unnamed(std::string title) { return BinderNode{std::move(title), "Text", {}, std::nullopt, true}; }

// The walk starts with an empty path in the Draft area, yet the Research and Trash folders still
// end up in their own areas, as AreasAndSortOrder checks. Parents come before their children.
std::vector<BinderEntry> flatten(const std::vector<BinderNode>& top) {
  std::vector<BinderEntry> rows;
  source_files::binder_watch::walk(top, {}, source_files::binder_watch::Area::Draft, rows);
  return rows;
}

// Draft > Chapter > {S1, S2}, Research > {R1}, Trash.
std::vector<BinderNode> base() {
  // The cases below edit this tree by index: [0].children[0] is the chapter and [2] the trash. The
  // odd capitals in "researchFOLDER" are deliberate test input, as its rows must still count as
  // Research.
  return {item("D", "Draft", {item("C", "Chapter", {item("S1", "One"), item("S2", "Two")}, "Folder")}, "DraftFolder"),
          item("R", "Research", {item("R1", "Notes")}, "researchFOLDER"), item("T", "Trash", {}, "TrashFolder")};
}

TEST(BinderDiff, EachKindOfChange) {
  struct Case {
    const char* name;
    std::vector<BinderNode> after;
    std::vector<BinderChange> changes;
  };
  auto renamed_chapter = base();
  // S1 and S2 keep their UUIDs and positions, but the folder titles above them are part of their
  // path, so both are expected as Moved.
  renamed_chapter[0].children[0].title = "Chapter 1";
  auto new_first = base();
  // S0 takes position 0, pushing S1 from 0 to 1 and S2 from 1 to 2. R, R1 and T stay unreported
  // because positions count among siblings, not over the whole binder.
  new_first[0].children[0].children.insert(new_first[0].children[0].children.begin(), item("S0", "Zero"));
  auto unnamed_first = base();
  unnamed_first[0].children[0].children.insert(unnamed_first[0].children[0].children.begin(), unnamed("no id"));
  auto to_trash = base();
  // S2 must be copied into the trash before pop_back destroys the original. Its path and its area
  // both change, hence two reports for one item.
  to_trash[2].children.push_back(to_trash[0].children[0].children[1]);
  to_trash[0].children[0].children.pop_back();
  auto renamed_and_moved = base();
  // S2 was second in the chapter and is now second in Draft, after the chapter, so its position
  // stays 1 and the move shows only through its path.
  renamed_and_moved[0].children.push_back(item("S2", "Two, later"));
  renamed_and_moved[0].children[0].children.pop_back();
  auto compile_off = base();
  compile_off[0].children[0].children[0].include_in_compile = false;
  auto removed = base();
  removed[1].children.clear();
  auto retyped = base();
  retyped[0].children[0].children[0].item_type = "Folder";

  const std::vector<Case> cases = {
      {"nothing", base(), {}},
      {"item type is not compared", retyped, {}},
      {"folder renamed moves everything below it",
       renamed_chapter,
       {{"C", ChangeKind::Renamed}, {"S1", ChangeKind::Moved}, {"S2", ChangeKind::Moved}}},
      {"new first child", new_first, {{"S0", ChangeKind::Added}, {"S1", ChangeKind::Moved}, {"S2", ChangeKind::Moved}}},
      {"item without a UUID shifts its siblings",
       unnamed_first,
       {{"S1", ChangeKind::Moved}, {"S2", ChangeKind::Moved}}},
      {"into the trash", to_trash, {{"S2", ChangeKind::Moved}, {"S2", ChangeKind::SectionChanged}}},
      {"renamed and moved", renamed_and_moved, {{"S2", ChangeKind::Renamed}, {"S2", ChangeKind::Moved}}},
      {"compile flag", compile_off, {{"S1", ChangeKind::CompileFlagChanged}}},
      {"removed", removed, {{"R1", ChangeKind::Removed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors are compared element by element, so the order of the changes is part of what is
    // tested, not just their presence.
    EXPECT_EQ(source_files::binder_watch::diff_binder(flatten(base()), flatten(c.after)), c.changes);
  }
}

TEST(BinderDiff, AreasAndSortOrder) {
  const auto rows = flatten(base());
  const std::vector<std::pair<std::string, source_files::binder_watch::Area>> areas = {
      {"D", source_files::binder_watch::Area::Draft},    {"C", source_files::binder_watch::Area::Draft},
      {"S1", source_files::binder_watch::Area::Draft},   {"S2", source_files::binder_watch::Area::Draft},
      {"R", source_files::binder_watch::Area::Research}, {"R1", source_files::binder_watch::Area::Research},
      {"T", source_files::binder_watch::Area::Trash}};
  // Stops the test on a mismatch, since the loop indexes areas by the row count.
  ASSERT_EQ(rows.size(), areas.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].uuid);
    EXPECT_EQ(rows[i].uuid, areas[i].first);
    EXPECT_EQ(rows[i].area, areas[i].second);
  }

  // Byte order of UUIDs (a prefix first, capitals before lower case), then kind.
  const std::vector<BinderEntry> before = {{"ab", "x", "Text", {}, 0, true, source_files::binder_watch::Area::Draft},
                                           {"B", "x", "Text", {}, 1, true, source_files::binder_watch::Area::Draft}};
  // B differs in title, position, compile flag and area, which gives four changes for one UUID.
  // "a" is new and "ab" is gone. The rows are not in UUID order on input, so the expected order
  // has to come from diff_binder.
  const std::vector<BinderEntry> after = {{"a", "x", "Text", {}, 0, true, source_files::binder_watch::Area::Draft},
                                          {"B", "y", "Text", {}, 0, false, source_files::binder_watch::Area::Trash}};
  EXPECT_EQ(source_files::binder_watch::diff_binder(before, after),
            (std::vector<BinderChange>{{"B", ChangeKind::Renamed},
                                       {"B", ChangeKind::Moved},
                                       {"B", ChangeKind::CompileFlagChanged},
                                       {"B", ChangeKind::SectionChanged},
                                       {"a", ChangeKind::Added},
                                       {"ab", ChangeKind::Removed}}));

  // The cast ties each name to the numeric value of its enumerator, so reordering ChangeKind fails
  // here even if the names are unchanged.
  const char* names[] = {"added", "removed", "renamed", "moved", "compile_flag_changed", "section_changed"};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(source_files::binder_watch::change_name(static_cast<ChangeKind>(k)), names[k]);
}

// Position equals index and the other fields are the same in each row, so rows_of(5) is exactly
// the start of rows_of(10) and comparing them yields removals only.
std::vector<BinderEntry> rows_of(int n) {
  std::vector<BinderEntry> rows;
  for (int i = 0; i < n; ++i) rows.push_back({"U" + std::to_string(i), "t", "Text", {}, std::uint64_t(i), true, {}});
  return rows;
}

TEST(ApplyParse, AcceptsOrRejectsSnapshots) {
  using Kind = ApplyOutcome::Kind;
  using Last = std::optional<std::vector<BinderEntry>>;
  auto duplicated = rows_of(3);
  // The UUIDs become U0, U1, U0. The count is still 3, so only the repetition can cause the
  // rejection.
  duplicated[2].uuid = "U0";
  struct Case {
    const char* name;
    Last last;
    source_files::binder_watch::BinderParse parse;
    Kind kind;
    std::string code;
    Last kept;
  };
  // A snapshot is rejected when it has fewer than half the last one's rows: 5 of 10 passes, 4 of
  // 10 does not, and 0 of 1 fails by the same measure, while 0 of 0 is merely unchanged. With no
  // last snapshot there is nothing to measure against, but a duplicate is still refused. A failed
  // parse passes its own code through.
  const Case cases[] = {
      {"first snapshot is the baseline", std::nullopt, rows_of(3), Kind::Baseline, "", rows_of(3)},
      {"empty against none is the baseline", std::nullopt, rows_of(0), Kind::Baseline, "", rows_of(0)},
      {"no differences", rows_of(3), rows_of(3), Kind::Unchanged, "", rows_of(3)},
      {"empty against empty", rows_of(0), rows_of(0), Kind::Unchanged, "", rows_of(0)},
      {"exactly half is accepted", rows_of(10), rows_of(5), Kind::Changed, "", rows_of(5)},
      {"fewer than half", rows_of(10), rows_of(4), Kind::Rejected, "corrupt_scrivx", rows_of(10)},
      {"suddenly empty", rows_of(1), rows_of(0), Kind::Rejected, "corrupt_scrivx", rows_of(1)},
      {"duplicated UUID", rows_of(3), duplicated, Kind::Rejected, "corrupt_scrivx", rows_of(3)},
      {"duplicated UUID as first snapshot", std::nullopt, duplicated, Kind::Rejected, "corrupt_scrivx", std::nullopt},
      {"parse failed with its code", rows_of(2), std::string("permission_denied"), Kind::Rejected, "permission_denied",
       rows_of(2)},
      {"first parse failed", std::nullopt, std::string("corrupt_scrivx"), Kind::Rejected, "corrupt_scrivx",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = source_files::binder_watch::apply_parse(c.last, c.parse);
    EXPECT_EQ(applied.outcome.kind, c.kind);
    EXPECT_EQ(applied.outcome.code, c.code);
    // After a rejection the former rows must survive, or stay absent if there were none, so that
    // the next good parse is compared with the last accepted state.
    EXPECT_EQ(applied.kept, c.kept);
    if (c.kind == Kind::Changed) {
      // The number fits the one Changed case in the table; another such case would need its own
      // count.
      EXPECT_EQ(applied.outcome.changes.size(), 5u);  // U5..U9 removed
    }
  }
}

}  // namespace
