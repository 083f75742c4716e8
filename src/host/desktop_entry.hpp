#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

// The program's entries with the desktop: launch at login (an XDG autostart
// entry), the handler of the `quillory` URL scheme, and opening an address
// with the desktop's own handler of its scheme.
namespace host::desktop_entry {

// Quotes one argument for an Exec line of a desktop entry.
std::string exec_quote(std::string_view arg);

// The running executable's absolute path.
std::filesystem::path current_executable();

// $XDG_CONFIG_HOME/autostart/quillory-companion.desktop (or under ~/.config).
std::filesystem::path autostart_file();
bool autostart_enabled();
Result<void> enable_autostart();
Result<void> disable_autostart();

// The launcher an install puts in the applications menu, named after the
// app id; it declares the URL schemes itself.
inline constexpr const char* kLauncherName = "com.quillory.companion.desktop";
// The entry a program run from its build tree writes for itself.
inline constexpr const char* kHandlerName = "quillory-companion-handler.desktop";

// The installed launcher of this very executable: the first
// applications/com.quillory.companion.desktop of $XDG_DATA_HOME and
// $XDG_DATA_DIRS whose Exec runs the running executable and whose MimeType
// lists x-scheme-handler/<scheme> for every one of `schemes`. None for a
// program run from its build tree (or from any other copy).
std::optional<std::filesystem::path> installed_launcher(const std::vector<std::string>& schemes);

// Who handles a scheme now, as `xdg-mime query default` tells.
enum class SchemeHandler { kNone, kRunTimeEntry, kInstalledLauncher, kAnother };

// What registering does, decided from where the program runs and the
// scheme's handler now. Never takes the default from another program.
struct SchemePlan {
  bool write_entry = false;                 // (re)write the run-time entry
  bool remove_entry = false;                // remove a run-time entry left by a build-tree run
  std::optional<std::string> take_default;  // the entry to make the default
};
SchemePlan plan_scheme_handler(bool installed, SchemeHandler current);

// Registers the program for the schemes. Installed, the launcher is the
// handler: no entry is written and the default is left alone, except that
// a default naming the run-time entry of a build-tree run moves to the
// launcher and that entry goes. From the build tree it writes
// $XDG_DATA_HOME/applications/quillory-companion-handler.desktop, refreshes
// the desktop database and makes the entry the default of a scheme nobody
// handles (or that it handles already). No shell is involved. Blocking:
// call it from a worker thread.
Result<void> register_url_schemes(const std::vector<std::string>& schemes);
std::filesystem::path scheme_handler_file();

// Opens `uri` with the desktop's default handler of its scheme (GIO, no
// shell) and watches the program launched for `watch`: one that ends within
// it with a failure did not open the address (a browser command that cannot
// be run, a browser that refuses to start, as Chromium does as root), and
// the answer is the error "the browser quit at once (exit status N)". One
// still running then, or ended without a failure (a browser handing the
// address to its running instance), opened it; GLib reaps it later. Errors:
// GIO's own text when nothing can be launched. Blocks for up to `watch`:
// call it from a worker thread, never the main one.
Result<void> open_with_default_handler(const std::string& uri, std::chrono::milliseconds watch);

}  // namespace host::desktop_entry
