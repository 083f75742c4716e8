#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace db::project_identity {

// "scrivx-id:" and the project's Identifier attribute, else "scrivx-binder:"
// and the SHA-256 of its sorted distinct binder UUIDs, else none. Plain
// substring searches: no XML reader, no entity decoding.
std::optional<std::string> scrivx_identity(std::string_view manifest);

}  // namespace db::project_identity
