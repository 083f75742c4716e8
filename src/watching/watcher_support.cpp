/*
 * Reports watcher failures to the page, builds Scrivener item links, and checks which account
 * transition owns a watched path. The list reporters send their entries through emit_failure, so
 * they share one event and payload shape. For a link, generate_scrivener_deep_link sorts out the
 * path's form, escape_deep_link_path splits it at slashes, and escape_deep_link_component escapes
 * the bytes.
 */
#include "watching/watcher_support.hpp"

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "host/app_handle.hpp"
#include "state/core_state.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "watching/watcher_events.hpp"

namespace watching {

void emit_failure(host::AppHandle& app, std::string_view path, std::string_view code, std::string_view message,
                  std::uint64_t transition_epoch) {
  emit(app, kWatcherError,
       WatcherErrorPayload{std::string(path), std::string(code), std::string(message), transition_epoch});
}

void emit_new_conflicts(host::AppHandle& app, std::vector<std::filesystem::path>& conflicts,
                        std::uint64_t transition_epoch) {
  // The list is emptied before the first event goes out, so a queued entry is reported once and
  // the caller can reuse the same vector.
  auto taken = std::exchange(conflicts, {});
  for (const auto& path : taken) {
    if (!support::text::is_valid_utf8(path.native())) {
      emit_failure(app, "", "unsupported_path", kUnsupportedPathMessage, transition_epoch);
      continue;
    }
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, log_target())) {
      diagnostics::logging::info(log_target(), diagnostics::log_event::Line("cloud.conflict_detected")
                                                   .kv("file", diagnostics::log_event::path_id(path.native())));
    }
    emit_failure(app, path.native(), "cloud_conflict", kConflictCopyMessage, transition_epoch);
  }
}

void emit_watch_failures(host::AppHandle& app, const std::vector<file_changes::WatchError>& failures,
                         std::uint64_t transition_epoch) {
  for (const auto& failure : failures) {
    emit_failure(app, path_text(failure.path), "source_unreadable", failure.message(), transition_epoch);
  }
}

std::string escape_deep_link_component(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte such as 0xC3 would be negative in a signed char and index outside
  // kHex. It becomes "%C3": 0xC3 >> 4 is 12 and 0xC3 & 15 is 3.
  for (unsigned char c : segment) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string escape_deep_link_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // "/a b//c" gives "/a%20b//c": an empty segment adds nothing, but its slashes stay.
    out += escape_deep_link_component(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string generate_scrivener_deep_link(std::string_view bundle_path, std::string_view uuid) {
  const auto stripped = support::paths::strip_verbatim_prefix(bundle_path);
  std::string rest = stripped ? *stripped : std::string(bundle_path);
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // A drive path such as "C:\Books\My Novel" ends up as "C:/Books/My%20Novel". The colon is added
  // back by hand, since escaping would turn it into %3A.
  if (rest.size() >= 3 && is_letter(rest[0]) && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/')) {
    for (auto& c : rest) {
      if (c == '\\') c = '/';
    }
    return "x-scrivener-item://" + std::string(1, rest[0]) + ":" + escape_deep_link_path(rest.substr(2)) +
           "?id=" + std::string(uuid);
  }
  // Here a backslash is an ordinary byte and becomes %5C. A relative path gets a leading slash, so
  // three slashes follow the scheme's colon either way.
  const std::string escaped = escape_deep_link_path(rest);
  if (!escaped.empty() && escaped.front() == '/') return "x-scrivener-item://" + escaped + "?id=" + std::string(uuid);
  return "x-scrivener-item:///" + escaped + "?id=" + std::string(uuid);
}

}  // namespace watching

namespace watching {

Result<std::uint64_t> ensure_watched_owner_epoch(state::CoreState& state, Registry& watchers, std::string_view path) {
  // The transition is locked before the registry; code that needs both must keep this order or
  // risk a deadlock. Both results live until the return, so the comparison and the returned epoch
  // belong together.
  auto transition = state.lock_account_transition(std::nullopt);
  if (!transition.ok()) return Err{transition.error()};
  auto registry = watchers.lock();
  if (!registry.ok()) return Err{registry.error()};
  const auto it = registry.value()->find(std::string(path));
  if (it == registry.value()->end()) return Err{std::string(kNotWatched)};
  if (it->second.owner_epoch != transition->epoch()) return Err{std::string(kOtherTransition)};
  return it->second.owner_epoch;
}

}  // namespace watching
