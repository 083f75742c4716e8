/*
 * Exercises the registration of the quillory link scheme with the desktop, against throwaway home
 * directories. Each case builds a DesktopHome, which redirects the lookup variables, then plants
 * entry files, calls the code under test and checks its answer or the files it leaves. The
 * variables belong to the whole process, so the home has to exist before the first call and
 * outlive the last read.
 */
#include "host/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace de = host::desktop_entry;
using test_support::read_file;
using test_support::write_file;

// The variables the desktop's file lookup reads, pointed into a fresh home
// for one case and put back afterwards.
class DesktopHome {
 public:
  // Each set() records the earlier value before replacing it, so the destructor can undo the
  // change. XDG_CURRENT_DESKTOP is cleared so that the session running the tests cannot bring in a
  // desktop-specific list.
  DesktopHome() {
    set("HOME", dir_.path().string());
    set("XDG_DATA_HOME", (dir_ / "data").string());
    set("XDG_CONFIG_HOME", (dir_ / "config").string());
    set("XDG_DATA_DIRS", (dir_ / "system").string());
    set("XDG_CURRENT_DESKTOP", std::nullopt);
  }
  // The body runs before the members are destroyed, so the variables point back to their old
  // values before dir_ goes. A variable that was absent is unset again, which is not the same as
  // setting it to an empty string.
  ~DesktopHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time when it ended.
  DesktopHome(const DesktopHome&) = delete;
  DesktopHome& operator=(const DesktopHome&) = delete;

  fs::path operator/(std::string_view name) const { return dir_ / name; }

  // An entry named `name` in `dir` that runs `program` for quillory links.
  static void entry(const fs::path& dir, const std::string& name, const std::string& program) {
    // `%u` is the field code the desktop replaces with the one link being opened. `program` goes
    // in as given, without quoting.
    write_file(dir / "applications" / name, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program +
                                                " %u\nMimeType=x-scheme-handler/quillory;\n");
  }
  void set_default(const std::string& name) const {
    write_file(dir_ / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/quillory=" + name + "\n");
  }
  std::string current_default() const {
    const auto list = read_file(dir_ / "config/mimeapps.list");
    const std::string key = "x-scheme-handler/quillory=";
    const auto at = list.find(key);
    // A list without the key gives an empty string, which is what the table's first case expects.
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    // The value ends at a semicolon or a line end, so `a.desktop;b.desktop` gives `a.desktop`.
    // With neither present, the count is npos minus start, still at least the remaining length,
    // and substr takes the rest.
    return list.substr(start, list.find_first_of(";\n", start) - start);
  }

 private:
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change. emplace keeps the first value saved for a name, so setting one
    // twice would still restore the original.
    saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  test_support::TempDir dir_;
  // An empty optional records that the variable was not set at all.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Who holds the default before registration runs. kLauncher also plants the launcher's file when
// the case is not an installed one.
enum class Before { kNoHandler, kRunTimeEntry, kLauncher, kAnother };

TEST(SchemeHandler, TheInstalledLauncherHandlesLinksAndAnotherProgramKeepsTheDefault) {
  // The running program here is the test binary, so an entry counts as this program's own only if
  // its Exec names that path.
  const std::string exe = de::current_executable().string();
  struct Case {
    const char* name;
    bool installed;
    Before before;
    bool entry_after;           // the run-time entry exists afterwards
    const char* default_after;  // mimeapps.list's default afterwards
  };
  const Case cases[] = {
      {"installed, no handler: nothing written, the launcher is found by its MimeType", true, Before::kNoHandler, false,
       ""},
      {"installed, a build-tree run's entry: it goes and the launcher takes over", true, Before::kRunTimeEntry, false,
       de::kLauncherName},
      {"installed, the launcher already", true, Before::kLauncher, false, de::kLauncherName},
      {"installed, another program's: kept", true, Before::kAnother, false, "other-app.desktop"},
      {"build tree, no handler: its entry becomes the default", false, Before::kNoHandler, true, de::kHandlerName},
      {"build tree, its own entry: rewritten, still the default", false, Before::kRunTimeEntry, true, de::kHandlerName},
      {"build tree, the installed launcher: kept", false, Before::kLauncher, true, de::kLauncherName},
      {"build tree, another program's: kept", false, Before::kAnother, true, "other-app.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home ends with each iteration, so no case sees another's files or default.
    DesktopHome home;
    // The launcher of an install; seen from the build tree, another copy's
    // (which the desktop offers for the scheme whether set or not).
    if (c.installed || c.before == Before::kLauncher) {
      // The file name is the same either way and only Exec differs: with `exe` it is this
      // program's launcher, with /usr/bin/true it belongs to something else and must not count as
      // installed.
      DesktopHome::entry(home / "system", de::kLauncherName, c.installed ? exe : "/usr/bin/true");
    }
    switch (c.before) {
      case Before::kNoHandler: break;
      case Before::kRunTimeEntry:
        // The path is deliberately stale. Registration from the build tree must replace it with
        // the current executable, and an installed run must remove the file.
        DesktopHome::entry(home / "data", de::kHandlerName, "/old/build/quillory-companion");
        home.set_default(de::kHandlerName);
        break;
      case Before::kLauncher: home.set_default(de::kLauncherName); break;
      case Before::kAnother:
        DesktopHome::entry(home / "data", "other-app.desktop", "/usr/bin/true");
        home.set_default("other-app.desktop");
        break;
    }
    // Asked before registering, so the answer rests on the planted files alone.
    EXPECT_EQ(de::installed_launcher({"quillory"}).has_value(), c.installed);

    const auto r = de::register_url_schemes({"quillory"});
    ASSERT_TRUE(r.ok()) << r.error();

    const auto entry = home / "data/applications" / de::kHandlerName;
    EXPECT_EQ(fs::exists(entry), c.entry_after);
    if (c.entry_after) {
      // The line breaks at both ends make this match the whole Exec line, so leftover text around
      // the path would fail.
      EXPECT_NE(read_file(entry).find("\nExec=" + de::exec_quote(exe) + " %u\n"), std::string::npos);
    }
    EXPECT_EQ(home.current_default(), c.default_after);
  }
}

// Each refused text differs from the accepted first one in a single respect, except the last,
// which has no group header and keeps only an Exec line.
TEST(SchemeHandler, ALauncherCountsAsInstalledOnlyForThisProgramAndEveryScheme) {
  const std::string exe = de::current_executable().string();
  struct Case {
    const char* name;
    std::string text;
    bool installed;
  };
  const Case cases[] = {
      {"runs this program for the scheme",
       "[Desktop Entry]\nType=Application\nName=Q\nExec=" + exe + " %u\nMimeType=x-scheme-handler/quillory;\n", true},
      {"runs another program",
       "[Desktop Entry]\nType=Application\nName=Q\nExec=/usr/bin/true %u\nMimeType=x-scheme-handler/quillory;\n",
       false},
      {"declares no scheme", "[Desktop Entry]\nType=Application\nName=Q\nExec=" + exe + " %u\n", false},
      {"declares another scheme",
       "[Desktop Entry]\nType=Application\nName=Q\nExec=" + exe + " %u\nMimeType=x-scheme-handler/https;\n", false},
      {"not a desktop entry", "Exec=" + exe + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHome home;
    write_file(home / "system/applications" / de::kLauncherName, c.text);
    EXPECT_EQ(de::installed_launcher({"quillory"}).has_value(), c.installed);
  }
}

}  // namespace
