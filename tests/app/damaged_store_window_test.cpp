// The real program started on a store it cannot trust, in the real window:
// a damaged file is kept beside, byte for byte, a fresh store works and
// records what it replaced, and the page tells the writer where the kept
// file is; a newer version's store is left as it is and the page says so,
// never asking to retry the sign-in. (A read-only folder needs a mount
// namespace the window host cannot be started in; the store's own tests and
// the page's browser tests cover it.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/wait.hpp"
#include "helpers/window_host.hpp"
#include "store/db.hpp"
#include "store/db_settings.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

void make_store(const fs::path& path) {
  auto opened = db::Db::open(path.string());
  ASSERT_TRUE(opened.ok());
  auto written = opened->transaction([&]() -> db::StoreResult<void> {
    for (int i = 0; i < 200; ++i) {
      if (auto r = opened->settings().set_setting("row:" + std::to_string(i), std::string(300, 'r')); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(written.ok());
}

// The kept file beside the store, or an empty path.
fs::path kept_beside(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("companion.sqlite3.damaged-")) return entry.path();
  }
  return {};
}

TEST(DamagedStoreWindow, EachDamageIsKeptAndToldPlainly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool kept;
  };
  const Case cases[] = {
      {"truncated",
       [](const fs::path& p) {
         make_store(p);
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       true},
      {"random bytes", [](const fs::path& p) { write_file(p, std::string(12288, '\x37')); }, true},
      {"a failed quick check",
       [](const fs::path& p) {
         make_store(p);
         std::string bytes = read_file(p);
         for (std::size_t i = 0; i < 4096; ++i) bytes[3 * 4096 + i] = static_cast<char>(i * 29);
         write_file(p, bytes);
       },
       true},
      {"a newer version's shape",
       [](const fs::path& p) {
         make_store(p);
         test_support::SqliteFile(p).exec(
             "ALTER TABLE settings RENAME COLUMN value_json TO value; PRAGMA user_version = 14;");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::SessionBus bus;
    const fs::path folder = dir / "data" / "com.quillory.companion";
    const fs::path store = folder / "companion.sqlite3";
    fs::create_directories(folder);
    c.make(store);
    const std::string before = read_file(store);

    test_support::Host host(dir, bus);
    ASSERT_TRUE(host.wait_loaded("main"));
    const fs::path kept = kept_beside(folder);
    const std::string notice =
        c.kept ? "Quillory Companion couldn't read its local data, so it started a fresh copy. The damaged file is "
                 "kept, unchanged, at " +
                     kept.string() + "."
               : "Quillory Companion's local data at " + store.string() +
                     " was written by a newer version of the companion. It was left as it is: update Quillory "
                     "Companion to go on.";
    const std::string shown = "return document.body.innerText.includes(" + json(notice).dump() + ");";
    EXPECT_TRUE(test_support::wait_until([&] { return host.js(shown)["ok"] == true; }));
    EXPECT_EQ(host.js("return document.body.innerText.includes('Retry sign-in');")["ok"], false);

    if (c.kept) {
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(read_file(kept), before);
      // The fresh store works and records the file it replaced.
      EXPECT_EQ(host.js(test_support::invoke("list_watched_sources", json::object()))["ok"],
                json({{"ok", json::array()}}));
      test_support::SqliteFile fresh(store);
      const std::string record = fresh.one("SELECT value_json FROM settings WHERE key = 'store_damage_kept'");
      EXPECT_NE(record.find(kept.filename().string()), std::string::npos) << record;
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(host.js(test_support::invoke("list_watched_sources", json::object()))["ok"],
                json({{"err", "local metadata store is unavailable"}}));
    }
    EXPECT_EQ(host.quit(), 0);
    if (!c.kept) {
      EXPECT_EQ(read_file(store), before);
    }
  }
}

}  // namespace
