/*
 * Decides whether a window may call a command, by looking the call up in a table of grants.
 * product_acl fills the table, first with the application's own names and then with plugin
 * commands written as "plugin:name|command", and check reads it for a call. A key leads to the
 * list of windows admitted to it. Nothing here takes a lock, so granting has to be finished before
 * several threads read the table.
 */
#include "host/acl.hpp"

namespace host {

// Granting the same pair twice changes nothing, so overlapping lists can be fed in without growing
// the table. The windows of one key stay in the order they were granted.
void Acl::grant(const std::string& key, const std::string& window) {
  // Creates an empty list for a new key. The push below then fills it, so a key in the table has
  // at least one window.
  auto& list = table_[key];
  for (const auto& g : list) {
    if (g.window == window) return;
  }
  list.push_back(Grant{window});
}

// The map's transparent comparison lets a string_view be looked up without building a string. The
// pointer leads into the table: it stays valid while the Acl lives and shows later grants to the
// same key.
const std::vector<Grant>* Acl::grants(std::string_view key) const {
  const auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

// The names come out sorted, since the map is ordered, and not in the order they were granted.
std::vector<std::string> Acl::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : table_) out.push_back(k);
  return out;
}

// An empty result lets the call go on; a string is the refusal to hand back. With the table of
// product_acl, "mini_open_main" from a local "mini" page passes, while "get_credential" from the
// same page is refused, because its only grant names "main".
std::optional<std::string> Acl::check(std::string_view key, std::string_view window, bool local, bool handled) const {
  const auto* list = grants(key);
  if (list == nullptr) {
    // An unknown key passes only if it is no plugin key, nothing handles it and the page is local.
    // A handler added without a grant is therefore refused from the start, not left open to every
    // window.
    if (key.starts_with("plugin:") || handled || !local) return acl_refusal(key);
    return std::nullopt;
  }
  // For a known key the origin is tested before the window, so a foreign page shown in "main" gets
  // none of that window's grants.
  if (!local) return acl_refusal(key);
  for (const auto& g : *list) {
    if (g.window == window) return std::nullopt;
  }
  return acl_refusal(key);
}

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// Built once, on the first call; the reference stays good for the rest of the run. The names must
// match what the page sends letter for letter, as the table compares whole keys.
const std::vector<std::string>& app_command_names() {
  // A word list, packed by hand.
  // clang-format off
  static const std::vector<std::string> names = {
      "acknowledge_diagnostic_export", "append_frontend_log", "begin_account_transition",
      "check_cloud_sync", "check_update_for_channel", "clear_account_scope", "clear_offline_queue",
      "create_diagnostic_bundle", "debug_log_enabled", "debug_log_path", "debug_log_persisted_enabled",
      "delete_credential", "generate_deep_link", "get_account_transition_epoch", "get_credential",
      "get_desktop_support", "get_floating_window", "get_identity_conflict", "get_notifications", "get_store_status",
      "get_sync_status",
      "get_unit_mapping", "get_watched_paths", "import_legacy_sources", "invalidate_account_session",
      "list_watched_sources", "load_offline_queue", "mark_canon_version_changed", "mark_session_clean",
      "mark_source_needs_relink", "mark_source_recovered", "mark_sync_complete", "mini_get_status",
      "mini_open_main", "notice_mark_seen", "notice_unseen", "notify_new_findings", "open_in_native_app",
      "parse_fdx_file", "parse_scrivener_project", "prepare_diagnostic_upload", "publish_mini_status",
      "purge_account_data", "reassign_watcher_owner", "record_diagnostic_event", "record_unit_mapping",
      "relink_source", "remove_source", "reopen_session_marker", "resolve_external_id",
      "resolve_identity_conflict", "restore_last_account_scope", "save_offline_queue",
      "scan_source_for_changes", "set_account_scope", "set_debug_log_enabled", "set_floating_window",
      "set_notifications", "start_watching", "stop_watching", "store_credential", "sync_to_quillory",
      "take_previous_run_outcome", "tray_notice_ack", "update_source_settings", "update_tray_status",
      "updater_identity"};
  // clang-format on
  return names;
}

Acl product_acl() {
  struct PluginSet {
    const char* plugin;
    std::vector<const char*> commands;
  };
  // What the "default" capability grants of the framework modules and plugins.
  // clang-format off
  static const std::vector<PluginSet> main_plugins = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
        "title"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"open"}},
      {"process", {"exit", "restart"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  // clang-format on
  Acl acl;
  // These names get no prefix: the page calls them just as they are listed.
  for (const auto& name : app_command_names()) acl.grant(name, "main");
  for (const auto& set : main_plugins) {
    for (const char* cmd : set.commands) {
      acl.grant(std::string("plugin:") + set.plugin + "|" + cmd, "main");
    }
  }
  // These four keys are already granted to "main" above, so each gets a second window and the
  // table gains no new key. "plugin:event|emit" is left out, so a call to it from "mini" is
  // refused.
  for (const char* key : {"mini_get_status", "mini_open_main", "plugin:event|listen", "plugin:event|unlisten"}) {
    acl.grant(key, "mini");
  }
  return acl;
}

}  // namespace host
