// The program itself on its own virtual display: the main window's size and
// a screenshot showing the embedded page.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "helpers/child_process.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"

namespace {

TEST(MainWindow, OpensAt480By760ShowingThePage) {
  test_support::TempDir dir;
  const std::string shot = std::string(QC_BINARY_DIR) + "/main-window.png";
  std::filesystem::remove(shot);
  // Own display and bus: nothing of parallel tests overlaps the window.
  const std::string script =
      "\"$QC_EXE\" & app=$!\n"
      "wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillory Companion$' | head -n1)\n"
      // Without a window, xwininfo would wait for a click for ever.
      "[ -n \"$wid\" ] || { echo 'no main window'; kill $app; exit 1; }\n"
      "xwininfo -id \"$wid\" | grep -E '^ +(Width|Height):'\n"
      "xprop -id \"$wid\" WM_NORMAL_HINTS WM_NAME\n"

      // The page paints shortly after the window maps.
      "for i in $(seq 1 100); do\n"
      "  import -window \"$wid\" \"$QC_SHOT\" 2>/dev/null\n"
      "  n=$(convert \"$QC_SHOT\" -format %k info: 2>/dev/null || echo 0)\n"
      "  [ \"$n\" -gt 8 ] && break; sleep 0.1\n"
      "done\n"
      "echo colours: $n\n"
      "kill $app; wait $app\n";
  test_support::ChildProcess run(
      {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", "sh", "-c", script},
      {{"QC_EXE", std::string(QC_BINARY_DIR) + "/quillory-companion"},
       {"QC_SHOT", shot},
       {"XDG_DATA_HOME", (dir / "data").string()},
       {"XDG_CONFIG_HOME", (dir / "config").string()},
       {"XDG_CACHE_HOME", (dir / "cache").string()},
       {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
       {"NO_AT_BRIDGE", "1"}});
  std::string out;
  while (auto line = run.read_line(std::chrono::seconds(90))) out += *line + "\n";
  run.wait(std::chrono::seconds(30));

  EXPECT_NE(out.find("Width: 480"), std::string::npos) << out;
  EXPECT_NE(out.find("Height: 760"), std::string::npos) << out;
  // The window manager is told the smallest size and the title.
  EXPECT_NE(out.find("program specified minimum size: 400 by 600"), std::string::npos) << out;
  EXPECT_NE(out.find("WM_NAME(STRING) = \"Quillory Companion\""), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("colours: ([0-9]+)"))) << out;
  // A blank or unpainted window has one or two colours; text has many.
  EXPECT_GT(std::stoi(m[1]), 8) << out;
  EXPECT_TRUE(std::filesystem::exists(shot));
  // The setup step created the store at the current schema version.
  const auto db = dir / "data" / "com.quillory.companion" / "companion.sqlite3";
  ASSERT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(test_support::SqliteFile(db).one("PRAGMA user_version"), "13");
}

}  // namespace
