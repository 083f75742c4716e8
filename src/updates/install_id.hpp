#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The install identifier: 32 lower-case hex digits made once per installation.
namespace updates::install_id {

// The identifier in the text (white space around it and upper-case digits
// allowed), in lower case; none when the text is not one.
std::optional<std::string> sanitize_install_id(std::string_view text);

// The first 16 bytes of the seed's SHA-256 digest as lower-case hex.
std::string install_id_from_seed(std::string_view seed);

// Creates the directory with its parents, then writes exactly the bytes to
// the file in it, replacing any content. The error of the failing step, or
// none.
std::error_code persist_install_id(const std::filesystem::path& dir, std::string_view file_name,
                                   std::string_view bytes);

}  // namespace updates::install_id
