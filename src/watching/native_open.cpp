/*
 * Works out what the desktop should open for a source, and opens it with the default application.
 * A screenplay is opened by its path, other sources by a deep link built from the source and a
 * document id. The two functions share the link scheme: the second uses it to tell a finished link
 * from a path that must first become a URI.
 */
#include "watching/native_open.hpp"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "host/gobject_ptr.hpp"
#include "support/paths.hpp"
#include "support/source_kind.hpp"
#include "watching/watcher_support.hpp"

namespace watching {

namespace {

constexpr std::string_view kScheme = "x-scrivener-item://";

// The verbatim network prefix is tested on the path as given, since stripping may have changed it;
// the plain double-slash forms are tested on the stripped one.
bool is_network_path(std::string_view source_path, std::string_view stripped) {
  return source_path.starts_with(R"(\\?\UNC\)") || stripped.starts_with("\\\\") || stripped.starts_with("//");
}

std::string kind_of(const GError* error) {
  static constexpr std::array<std::pair<GIOErrorEnum, std::string_view>, 3> kKinds = {{
      {G_IO_ERROR_NOT_FOUND, "NotFound"},
      {G_IO_ERROR_NOT_SUPPORTED, "Unsupported"},
      {G_IO_ERROR_PERMISSION_DENIED, "PermissionDenied"},
  }};
  // GLib error codes have meaning just within their domain, so the same number from another domain
  // must not match.
  if (error != nullptr && error->domain == G_IO_ERROR) {
    for (const auto& [code, kind] : kKinds) {
      if (error->code == code) return std::string(kind);
    }
  }
  return "Other";
}

}  // namespace

Result<std::string> native_open_target(std::string_view source_path, std::string_view document_id) {
  switch (support::kind_of(source_path)) {
    // Returns before the document id is looked at, so a screenplay needs none.
    case support::SourceKind::FinalDraft: return std::string(source_path);
    case support::SourceKind::Scrivener:
    case support::SourceKind::None: break;
  }
  const std::string id = escape_deep_link_component(document_id);
  if (id.empty()) return Err{"missing document id"};
  const auto stripped = support::paths::strip_verbatim_prefix(source_path);
  if (is_network_path(source_path, stripped ? std::string_view(*stripped) : source_path)) {
    return Err{std::string(kUnsupportedNetworkPath)};
  }
  std::string link = generate_scrivener_deep_link(source_path, id);
  // 19 is the length of kScheme.
  if (link.size() < 19 || !link.starts_with(kScheme)) return Err{"invalid deep link"};
  return link;
}

Outcome<void, std::string> open_with_default_app(const std::string& target) {
  std::string uri = target;
  if (!target.starts_with(kScheme)) {
    // A file becomes an absolute file:// URI, so "-name" stays a name.
    auto file = host::adopt(g_file_new_for_path(target.c_str()));
    g_autofree char* file_uri = g_file_get_uri(file.get());
    uri = file_uri;
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // The kind is copied into a string before the error is freed.
  std::string kind = kind_of(error);
  g_clear_error(&error);
  return kind;
}

}  // namespace watching
