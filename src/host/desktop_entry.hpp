#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

// The program's entries with the desktop: launch at login (an XDG autostart
// entry) and the handler of the `quillory` URL scheme.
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

}  // namespace host::desktop_entry
