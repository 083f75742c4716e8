// A home an earlier version left readable by others (folders 0755, files
// 0644): the next start makes the program's folders 0700 and its files 0600,
// the web engine's storage among them, and touches nothing else.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

// Every mode below `root`, links not followed, by path relative to the home.
std::map<std::string, fs::perms> modes_below(const fs::path& home, const fs::path& root) {
  std::map<std::string, fs::perms> out;
  out[fs::relative(root, home).string()] = fs::symlink_status(root).permissions();
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;
    out[fs::relative(e.path(), home).string()] = e.symlink_status().permissions();
  }
  return out;
}

void make_all(const std::map<std::string, fs::perms>& modes, const fs::path& home, fs::perms dir, fs::perms file) {
  for (const auto& [relative, _] : modes) {
    const fs::path p = home / relative;
    fs::permissions(p, fs::is_directory(p) ? dir : file);
  }
}

TEST(UpgradedHome, StartMakesTheProgramsFoldersAndFilesPrivate) {
  test_support::TempDir home;
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()}};
  auto start = [&] {
    test_support::ChildProcess driver({std::string(QC_BINARY_DIR) + "/companion-test-driver"}, env);
    driver.write_line(json{{"id", 1}, {"cmd", "get_notifications"}, {"args", json::object()}}.dump());
    driver.close_stdin();
    while (driver.read_line()) {
    }
    ASSERT_EQ(driver.wait(), 0);
  };
  start();  // the store as a run makes it

  // What an earlier version left beside it, with the modes it left.
  const fs::path data = home / "data/com.quillory.companion";
  const fs::path config = home / "config/com.quillory.companion";
  const fs::path cache = home / "cache/com.quillory.companion";
  for (const char* name :
       {"debug.log", "debug.log.1", "install_id", "session_open", "webview/localstorage/app.localstorage",
        "webview/databases/indexeddb/v1/app/IndexedDB.sqlite3", "webview-cache/CacheStorage/salt"}) {
    write_file(data / name, "x");
  }
  write_file(config / "state.ini", "x");
  write_file(cache / "tray/quillory-companion.png", "x");
  // Not the program's: a file elsewhere that a link inside points at.
  write_file(home / "elsewhere/notes.txt", "x");
  fs::create_symlink(home / "elsewhere", data / "linked-folder");
  fs::create_symlink(home / "elsewhere/notes.txt", data / "linked-file");
  for (const auto& root : {data, config, cache}) {
    make_all(modes_below(home.path(), root), home.path(), fs::perms(0755), fs::perms(0644));
  }
  fs::permissions(home / "elsewhere", fs::perms(0755));
  fs::permissions(home / "elsewhere/notes.txt", fs::perms(0644));
  const fs::perms above = fs::status(home / "data").permissions();
  ASSERT_TRUE(fs::exists(data / "companion.sqlite3"));

  start();

  for (const auto& root : {data, config, cache}) {
    for (const auto& [relative, mode] : modes_below(home.path(), root)) {
      SCOPED_TRACE(relative);
      EXPECT_EQ(mode, fs::is_directory(home / relative) ? fs::perms(0700) : fs::perms(0600));
    }
  }
  // The folders above the program's and what links point at stay as they were.
  EXPECT_EQ(fs::status(home / "data").permissions(), above);
  EXPECT_EQ(fs::status(home / "elsewhere").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(home / "elsewhere/notes.txt").permissions(), fs::perms(0644));
}

}  // namespace
