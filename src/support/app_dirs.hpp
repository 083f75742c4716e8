#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace app_dirs {

inline constexpr std::string_view kIdentifier = "com.quillory.companion";

// The user's data directory (XDG_DATA_HOME, else ~/.local/share) joined with
// the application identifier; nothing when neither can be resolved.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace app_dirs
