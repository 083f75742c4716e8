// The store's opening with damaged and foreign files on a real file system:
// what is kept beside, byte for byte, what is left alone, and whether a
// working store comes out of it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "store/db_journal.hpp"
#include "store/db_settings.hpp"
#include "store/store_open.hpp"

namespace {

namespace fs = std::filesystem;
using db::StoreFault;
using test_support::read_file;
using test_support::write_file;

// 2026-12-19 09:30:00 UTC.
const auto kNow = std::chrono::system_clock::from_time_t(1797672600);
// Derived from kNow, which is passed to the opening so that the name is predictable: 1797672600
// becomes 20261219T093000Z.
constexpr const char* kKeptName = "companion.sqlite3.damaged-20261219T093000Z";

// A store of ours with enough rows to span many pages.
void make_store(const fs::path& path) {
  auto opened = db::Db::open(path.string());
  ASSERT_TRUE(opened.ok());
  // One transaction for 400 rows of 300 characters, about 120000 bytes, so the file reaches well
  // past the fifth 4 KiB page that a case below overwrites.
  auto written = opened->transaction([&]() -> db::StoreResult<void> {
    for (int i = 0; i < 400; ++i) {
      auto r = opened->settings().set_setting("row:" + std::to_string(i),
                                              std::string(300, static_cast<char>('a' + i % 26)));
      if (!r) return r;
    }
    return {};
  });
  ASSERT_TRUE(written.ok());
}

// Writes a fixed byte pattern (7, 138, 13, ...) over part of the file and keeps its size. The
// range has to lie inside the file; the ASSERT ends the helper before an index could run past the
// end.
void overwrite(const fs::path& path, std::size_t offset, std::size_t length) {
  std::string bytes = read_file(path);
  ASSERT_LE(offset + length, bytes.size());
  for (std::size_t i = 0; i < length; ++i) bytes[offset + i] = static_cast<char>((i * 131 + 7) & 0xff);
  write_file(path, bytes);
}

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(StoreOpen, DamagedAndForeignFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    StoreFault fault;
    std::string detail;
  };
  const Case cases[] = {
      {"no file yet", [](const fs::path&) {}, StoreFault::None, ""},
      {"a store of ours", make_store, StoreFault::None, ""},
      {"random bytes", [](const fs::path& p) { write_file(p, std::string(8192, '\x5a')); }, StoreFault::KeptDamaged,
       "not_a_database"},
      {"truncated to half",
       [](const fs::path& p) {
         make_store(p);
         // The header at the front survives the cut, so SQLite still takes the file for a
         // database, and the missing pages are told as malformed, not as not_a_database.
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       StoreFault::KeptDamaged, "malformed"},
      {"a few bytes", [](const fs::path& p) { write_file(p, "SQLite"); }, StoreFault::KeptDamaged, "not_a_database"},
      {"one 4 KiB page overwritten",
       [](const fs::path& p) {
         make_store(p);
         // Starts at byte 16384, the fifth page. The first page with the header stays whole, so
         // the damage shows only when the content is checked.
         overwrite(p, 4 * 4096, 4096);
       },
       StoreFault::KeptDamaged, "failed_check"},
      {"a newer version's shape",
       [](const fs::path& p) {
         make_store(p);
         test_support::SqliteFile f(p);
         // The renamed column is what stops the store, not the version number: the next case also
         // has a higher version, but its settings table still fits, and it opens.
         f.exec("ALTER TABLE settings RENAME COLUMN value_json TO value; PRAGMA user_version = 14;");
       },
       StoreFault::NewerVersion, "no such column: settings.value_json"},
      {"a newer version of the same shape",
       [](const fs::path& p) {
         make_store(p);
         test_support::SqliteFile(p).exec("PRAGMA user_version = " + std::to_string(db::kSchemaVersion + 1) +
                                          "; CREATE TABLE later_things (x TEXT);");
       },
       StoreFault::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path path = dir / "companion.sqlite3";
    c.make(path);
    const bool existed = fs::exists(path);
    // Read before the opening, which may move the file away; a case without a file has nothing to
    // compare.
    const std::string before = existed ? read_file(path) : "";

    auto opened = db::open_store(path.string(), kNow);
    EXPECT_EQ(opened.report.fault, c.fault);
    EXPECT_EQ(opened.report.detail, c.detail);

    const fs::path kept = dir / kKeptName;
    if (c.fault == StoreFault::KeptDamaged) {
      EXPECT_EQ(opened.report.kept_path, kept.string());
      EXPECT_EQ(read_file(kept), before);
      ASSERT_TRUE(opened.db.has_value());
      auto record = opened.db->settings().get_setting(db::kStoreDamageKeptKey);
      ASSERT_TRUE(record.ok());
      // The record names the kept file without its folder and carries kNow in seconds. A missing
      // record gives an empty string and fails the comparison.
      EXPECT_EQ(record->value_or(""),
                std::string("{\"kept\":\"") + kKeptName + "\",\"reason\":\"" + c.detail + "\",\"at\":1797672600}");
      // The support bundle's journal tells it too.
      auto events = opened.db->journal().list_diagnostic_events();
      ASSERT_TRUE(events.ok());
      ASSERT_EQ(events->size(), 1u);
      EXPECT_EQ((*events)[0].subsystem, "diagnostics");
      EXPECT_EQ((*events)[0].code, db::kStoreDamaged);
    } else {
      EXPECT_TRUE(opened.report.kept_path.empty());
      EXPECT_FALSE(fs::exists(kept));
    }
    // A newer store stays where it is, unchanged and with no other file beside it. With no
    // database to write to, the case ends here.
    if (c.fault == StoreFault::NewerVersion) {
      EXPECT_FALSE(opened.db.has_value());
      EXPECT_EQ(read_file(path), before);
      EXPECT_EQ(files_in(dir.path()), 1u);
      continue;
    }
    // Whatever the file was, the writer goes on with a store that works.
    ASSERT_TRUE(opened.db.has_value());
    ASSERT_TRUE(opened.db->settings().set_setting("after", "1").ok());
    EXPECT_EQ(opened.db->settings().get_setting("after")->value_or(""), "1");
  }
}

// A hot journal of the damaged file goes with it: left beside the fresh
// store, SQLite would roll the old file's pages into it.
TEST(StoreOpen, DamagedFileKeepsItsJournalAndNeverReplacesAKeptFile) {
  test_support::TempDir dir;
  const fs::path path = dir / "companion.sqlite3";
  write_file(path, std::string(8192, '\x5a'));
  write_file(fs::path(path.string() + "-journal"), "journal bytes");
  write_file(dir / kKeptName, "an earlier kept file");

  auto opened = db::open_store(path.string(), kNow);
  ASSERT_EQ(opened.report.fault, StoreFault::KeptDamaged);
  // The plain name is taken by the earlier file, so this one gets -1 and neither is lost.
  const fs::path kept = dir / (std::string(kKeptName) + "-1");
  EXPECT_EQ(opened.report.kept_path, kept.string());
  EXPECT_EQ(read_file(dir / kKeptName), "an earlier kept file");
  EXPECT_EQ(read_file(kept), std::string(8192, '\x5a'));
  // The journal takes the kept file's full new name plus -journal, the name under which SQLite
  // looks for it.
  EXPECT_EQ(read_file(fs::path(kept.string() + "-journal")), "journal bytes");
  EXPECT_FALSE(fs::exists(path.string() + "-journal"));
  ASSERT_TRUE(opened.db.has_value());
  EXPECT_TRUE(opened.db->settings().set_setting("after", "1").ok());
}

// A folder mounted read-only (in a mount namespace of a child, so even root
// cannot write it): told as read-only, nothing moved, no store.
TEST(StoreOpen, ReadOnlyFolderIsToldAndLeftAlone) {
  test_support::TempDir dir;
  const fs::path folder = dir / "data";
  const fs::path path = folder / "companion.sqlite3";
  fs::create_directories(folder);
  make_store(path);
  const std::string before = read_file(path);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes its mounts private first, so nothing reaches the parent's view. The folder is
  // then bound onto itself to become a mount of its own, which a second call can turn read-only.
  // The child leaves by _exit, which skips destructors, so its copy of dir does not act on the
  // folder the parent still uses.
  if (child == 0) {
    // 2: no mount namespace here; the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::_exit(2);
    }
    auto opened = db::open_store(path.string(), kNow);
    // The verdict travels as the exit code: 0 when all four conditions hold, 1 otherwise.
    const bool told = opened.report.fault == StoreFault::ReadOnly && !opened.db && opened.report.kept_path.empty() &&
                      opened.report.detail == "Read-only file system";
    ::_exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this has to pass before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace for a read-only folder";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(files_in(folder), 1u);
}

}  // namespace
