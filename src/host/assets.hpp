#pragma once

#include <optional>
#include <string>
#include <string_view>

// Answers for the page's own origin, from the assets embedded in the executable.
namespace host {

struct Asset {
  std::string path;  // the entry that answered
  std::string_view mime;
  std::string body;
};

// The exact path if present, else the path with ".html" appended, else
// "/index.html". Nothing only when the embedded data is damaged or missing.
std::optional<Asset> resolve_asset(std::string_view path);

// Whether the path is answered by the page itself ("/index.html" or one of
// its routes), not by another embedded file.
bool is_page_path(std::string_view path);

// The MIME type served for a path, by its extension.
std::string_view mime_for(std::string_view path);

}  // namespace host
