#pragma once

// Opening a watched source in the writer's own application: a Final Draft
// script as its file, a Scrivener document through Scrivener's
// `x-scrivener-item` link. The desktop's default handler is started detached
// through GIO with a file:// URI or the link itself; no shell or command line
// is ever built, so no path can be read as an option. Any thread.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace watching {

inline constexpr std::string_view kUnsupportedNetworkPath = "unsupported network path";

// The file path itself for a source ending in .fdx (any case); otherwise the
// item link of `document_id` in the bundle. Errors: "missing document id",
// "unsupported network path", "invalid deep link".
Result<std::string> native_open_target(std::string_view source_path, std::string_view document_id);

// Asks the desktop to open `target` (a link with a scheme, or a file path)
// with its default application, without waiting for it. The error is the
// kind of failure ("NotFound", "Unsupported", "PermissionDenied", "Other").
Outcome<void, std::string> open_with_default_app(const std::string& target);

}  // namespace watching
