// The launch change scan: its four verdicts against the accepted baseline,
// and that it never writes to the store file.
#include <gtest/gtest.h>

#include "sync/sync_fixture.hpp"

namespace {

using sync_test::Doc;
using syncing::LaunchScan;

class LaunchScanTest : public sync_test::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sync_test::write_bundle(book_, docs_);
    test_support::write_file(script_, sync_test::screenplay({{"INT. ROOM", "1", "", "Quiet."}}));
  }
  // Each scan also compares the store file's bytes before and after. A failed scan is thrown,
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  LaunchScan scan(const sync_test::fs::path& path) {
    const std::string before = test_support::read_file(db_path_);
    auto verdict = syncing::scan_with_db(state_, path.string());
    EXPECT_EQ(test_support::read_file(db_path_), before) << "the scan wrote to the store";
    if (!verdict.ok()) throw std::runtime_error(verdict.error());
    return *verdict;
  }
  // A baseline takes both steps: the sync registers the source under the given scope, and the
  // completion accepts it. After a sync alone the scan still answers Unknown.
  void accept(const sync_test::fs::path& path, syncing::SourceScope scope = {}) {
    sync(path, std::move(scope));
    complete(path, true);
  }
  std::vector<Doc> docs_{{"A1", "One", "First text."}, {"B2", "Two", "Second text."}};
  sync_test::fs::path book_ = dir_ / "Book.scriv";
  sync_test::fs::path script_ = dir_ / "Pilot.fdx";
};

TEST_F(LaunchScanTest, NothingToCompareWithIsUnknown) {
  EXPECT_EQ(scan(book_), LaunchScan::Unknown);
  sync(book_);  // registered, but nothing accepted yet
  EXPECT_EQ(scan(book_), LaunchScan::Unknown);
  EXPECT_EQ(syncing::launch_scan_text(LaunchScan::Unknown), "unknown");
}

// The edits add up: each case starts from the disk the one before left. So in the third case B2 is
// still unreadable while A1 differs, which shows that Changed outranks Unreadable. The first case
// alters the RTF bytes but not the text, and the text is what counts.
TEST_F(LaunchScanTest, VerdictsAfterEditsOnDisk) {
  accept(book_);
  accept(script_);
  EXPECT_EQ(scan(book_), LaunchScan::Unchanged);
  EXPECT_EQ(scan(script_), LaunchScan::Unchanged);

  struct Case {
    const char* name;
    std::function<void()> edit;
    LaunchScan expected;
  };
  const auto data = book_ / "Files" / "Data";
  const Case cases[] = {
      {"formatting only",
       [&] { test_support::write_file(data / "A1" / "content.rtf", "{\\rtf1\\ansi\\b First text.}"); },
       LaunchScan::Unchanged},
      {"one document unreadable", [&] { sync_test::make_unreadable(book_, "B2"); }, LaunchScan::Unreadable},
      {"unreadable and another changed",
       [&] { test_support::write_file(data / "A1" / "content.rtf", "{\\rtf1\\ansi Other text.}"); },
       LaunchScan::Changed},
      {"restored",
       [&] {
         // Clears whatever stands at that path, file or folder, so that the bundle can be written
         // there again.
         sync_test::fs::remove_all(data / "B2" / "content.rtf");
         sync_test::write_bundle(book_, docs_);
       },
       LaunchScan::Unchanged},
      {"document gone from the binder", [&] { sync_test::write_bundle(book_, {docs_[0]}); }, LaunchScan::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    EXPECT_EQ(scan(book_), c.expected);
  }

  // A screenplay cut off in the middle of its XML is Unreadable, not Changed, although a baseline
  // exists.
  test_support::write_file(script_, "<FinalDraft><Content><Paragraph>");
  EXPECT_EQ(scan(script_), LaunchScan::Unreadable);
}

TEST_F(LaunchScanTest, TheAcceptedScopeDecidesWhatIsPresent) {
  accept(book_, {false, false, {"B2"}});
  sync_test::write_bundle(book_, docs_);
  // B2 was never uploaded under this scope; make it stored anyway, as an
  // earlier scope would have left it.
  raw_.exec("UPDATE source_units SET content_hash = 'old' WHERE external_id = 'B2'");
  // B2's stored hash "old" no longer fits the disk, but the accepted scope excludes B2, so it is
  // not compared.
  EXPECT_EQ(scan(book_), LaunchScan::Unchanged);

  const std::string key = "source_scope_accepted:scrivener:scrivx-id:PROJ-1";
  raw_.exec(
      "UPDATE settings SET value_json = '{\"includeResearch\":false,\"includeNonCompile\":false,"
      "\"excludedUnitIds\":[],\"extra\":1}' WHERE key = '" +
      key + "'");
  // A stored scope with an unknown field is refused, not read in part. Its exclusion list is
  // empty, so had it been used, B2 would have been compared and the verdict would be Changed.
  EXPECT_EQ(scan(book_), LaunchScan::Unreadable);
  raw_.exec("DELETE FROM settings WHERE key = '" + key + "'");
  EXPECT_EQ(scan(book_), LaunchScan::Changed);  // the default scope: B2 is stored with another hash
}

// The scene was accepted without an id of its own and now carries "pid-1". Its key differs but its
// text does not, so the scan must not take it for one scene removed and another added.
TEST_F(LaunchScanTest, AScreenplaySceneWhoseKeyImprovedIsUnchanged) {
  accept(script_);
  test_support::write_file(script_, sync_test::screenplay({{"INT. ROOM", "1", "pid-1", "Quiet."}}));
  EXPECT_EQ(scan(script_), LaunchScan::Unchanged);
}

// A state without a store gives an error, unlike a source without a baseline, which gets the
// verdict Unknown.
TEST_F(LaunchScanTest, OnlyTheStoreSlotFails) {
  state::CoreState without_store;
  EXPECT_EQ(syncing::scan_with_db(without_store, book_.string()).error(), "local metadata store is unavailable");
}

}  // namespace
