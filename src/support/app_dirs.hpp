#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace support::app_dirs {

inline constexpr std::string_view kIdentifier = "com.quillory.companion";

// The user's data directory (XDG_DATA_HOME, else ~/.local/share) joined with
// the application identifier; nothing when neither can be resolved.
std::optional<std::filesystem::path> app_data_dir();

// The program's own folders under the user's configuration and cache
// directories (XDG_CONFIG_HOME, else ~/.config; XDG_CACHE_HOME, else
// ~/.cache), which the desktop libraries fill for it (the tray's icon).
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_cache_dir();

// The program's files are the user's alone: its folder is created 0700 and
// every file in it 0600, from their creation on.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` with its missing parents, the folder itself private; an
// existing folder is left as it is. The error of the first step that failed.
std::error_code create_private_dir(const std::filesystem::path& dir);

// Makes `dir` and every folder below it 0700 and every regular file in them
// 0600, whatever an earlier version of the program (or the umask) left: the
// store, the logs and the web engine's storage are the user's alone.
// Symbolic links are not followed; an entry that cannot be changed (another
// owner's) is passed over; a missing `dir` is nothing to do. Start-up only:
// it walks the whole tree.
void make_private_tree(const std::filesystem::path& dir);

}  // namespace support::app_dirs
