#pragma once

#include <chrono>
#include <filesystem>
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

// Writes $XDG_DATA_HOME/applications/quillory-companion-handler.desktop
// for the schemes, refreshes the desktop database and makes the entry the
// default handler of each scheme. No shell is involved.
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
