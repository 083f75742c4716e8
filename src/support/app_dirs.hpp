#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace app_dirs {

inline constexpr std::string_view kIdentifier = "com.quillory.companion";

// The user's data directory (XDG_DATA_HOME, else ~/.local/share) joined with
// the application identifier; nothing when neither can be resolved.
std::optional<std::filesystem::path> app_data_dir();

// The program's files are the user's alone: its folder is created 0700 and
// every file in it 0600, from their creation on.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` with its missing parents, the folder itself private; an
// existing folder is left as it is. The error of the first step that failed.
std::error_code create_private_dir(const std::filesystem::path& dir);

}  // namespace app_dirs
