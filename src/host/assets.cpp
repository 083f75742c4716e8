/*
 * Turns a request path into an embedded file with its MIME type. entry_for picks the entry, and
 * both is_page_path and resolve_asset go through it, so they agree on what answers a path.
 */
#include "host/assets.hpp"

#include <array>
#include <utility>

#include "host/embedded_assets.hpp"

namespace host {

std::string_view mime_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> table{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/readme" is not taken for an extension. The
  // comparison is case-sensitive: ".PNG" gets the general type at the end.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& [e, mime] : table) {
      if (e == ext) return mime;
    }
  }
  return "application/octet-stream";
}

namespace {
const embedded_assets::Entry* entry_for(std::string_view path) {
  const embedded_assets::Entry* entry = embedded_assets::find(path);
  if (entry == nullptr) entry = embedded_assets::find(std::string(path) + ".html");
  // A route that exists only inside the page, such as "/settings", ends here, and so does a
  // misspelt file name.
  if (entry == nullptr) entry = embedded_assets::find("/index.html");
  return entry;
}
}  // namespace

bool is_page_path(std::string_view path) {
  const auto* entry = entry_for(path);
  return entry != nullptr && entry->path == "/index.html";
}

std::optional<Asset> resolve_asset(std::string_view path) {
  const embedded_assets::Entry* entry = entry_for(path);
  if (entry == nullptr) return std::nullopt;
  auto body = embedded_assets::decompress(*entry);
  if (!body) return std::nullopt;
  // The type comes from the entry found, not from the request: "/settings" has no extension but is
  // served as "text/html".
  return Asset{std::string(entry->path), mime_for(entry->path), std::move(*body)};
}

}  // namespace host
