#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support::paths {

// Removes the Windows verbatim prefix ("\\?\UNC\" becomes "\\", "\\?\" goes);
// none for any other path, which the caller then uses unchanged.
std::optional<std::string> strip_verbatim_prefix(std::string_view path);

// Whether the last component's extension equals `extension` under ASCII case
// folding. A name whose only dot leads it (".scrivx") has no extension.
bool has_extension_ignoring_case(std::string_view path, std::string_view extension);

}  // namespace support::paths
