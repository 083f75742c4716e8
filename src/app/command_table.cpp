/*
 * Binds each command name the page can call to its C++ handler, its dispatch mode and the readers
 * for its arguments. A row lists the page's arguments in the order of the handler's parameters,
 * then the shared objects it needs, so a row and its handler must change together. register_all
 * holds the ordinary commands, register_plugins those whose names start with "plugin:". acl() runs
 * register_all on a table of its own and derives the grants from it, so a new row brings its grant
 * along. QC_SELF_UPDATE changes handlers, but not the names or arguments the page uses.
 */
#include "app/command_table.hpp"

#include "app/commands.hpp"
#include "app/mini_window/floating.hpp"
#include "app/notice.hpp"
#include "app/tray.hpp"
#include "app/tray_host.hpp"
#include "credentials/auth.hpp"
#include "store/source_settings.hpp"
#include "support_bundle/commands.hpp"
#include "sync/account_commands.hpp"
#include "sync/commands.hpp"
#include "sync/identity.hpp"
#include "sync/registry_commands.hpp"
#include "sync/source_presence.hpp"
#include "updates/commands.hpp"
#include "watching/commands.hpp"

namespace app::command_table {

namespace {

using namespace host;
using namespace host::args;

// These helpers return empty markers that name a type in a row; the object meant is the one
// managed under that same type, as manage() in app_state.hpp does for the core state. Rows ask for
// CoreState rather than AppState, so handlers in lower subsystems need not know the shell.
State<::state::CoreState> core_state() { return {}; }
State<::watching::Registry> watcher_registry() { return {}; }
#if QC_SELF_UPDATE
State<::updates::updater::Updater> updater() { return {}; }
#endif
State<::syncing::sources::SourceRemovalHooks> removal_hooks() { return {}; }

// Offline-queue keys name settings rows: a page cannot make them unbounded.
constexpr std::size_t kMaxQueueKey = 256;

// A command the mini window's page calls as well as the main window's.
Command with_mini(Command c) {
  // Appends to the windows the command already names instead of replacing them, so the main window
  // keeps its access. acl() takes its grants from this list.
  c.windows.emplace_back(floating::kMiniWindow);
  return c;
}

}  // namespace

// Every row has the form name, mode, handler, arguments, shared objects. Two neighbouring
// arguments of the same type, such as level and code of append_frontend_log, can be swapped here
// and still compile, so compare a changed row with the handler's signature. The command name and
// the quoted argument names are what the page sends; renaming one breaks its callers.
void register_all(Dispatcher& c) {
  const auto S = Mode::Sync;
  const auto I = Mode::Inline;
  const auto A = Mode::Async;
  // Desktop notices, the mini window and the tray.
  c.add(command("notify_new_findings", S, notice::notify_new_findings_command, u32("count")));
  c.add(command("notice_mark_seen", S, notice::notice_mark_seen_command, strings("keys")));
  c.add(command("notice_unseen", I, notice::notice_unseen_command, strings("keys")));
  c.add(command("set_notifications", A, notice::set_notifications_command, boolean("enabled")));
  c.add(command("get_notifications", S, notice::get_notifications_command));
  // Only this row and the next are opened to the mini window. Publishing a status and switching
  // the window on or off stay with the windows a command has by default.
  c.add(with_mini(command("mini_open_main", S, floating::mini_open_main_command)));
  c.add(with_mini(command("mini_get_status", S, floating::mini_get_status_command)));
  // read_mini_status turns the argument into a MiniStatus before the handler runs, so
  // publish_mini_status_command works with typed values and a malformed status ends as an error.
  c.add(command("publish_mini_status", S, floating::publish_mini_status_command,
                record<floating::MiniStatus>("status", floating::read_mini_status)));
  c.add(command("set_floating_window", A, floating::set_floating_window_command, boolean("enabled")));
  c.add(command("get_floating_window", S, floating::get_floating_window_command));
  c.add(command("get_desktop_support", S, tray::get_desktop_support_command));
  c.add(command("tray_notice_ack", I, tray::tray_notice_ack_command, boolean("quit")));
  c.add(command("update_tray_status", S, tray::update_tray_status_command, string("status"), boolean("watcherActive"),
                boolean("sessionReady"), boolean("sourceFocused"), optional(boolean("signedIn"))));
  // Crash records and session markers.
  c.add(command("reopen_session_marker", S, app_commands::reopen_session_marker));
  c.add(command("mark_session_clean", S, app_commands::mark_session_clean));
  c.add(command("take_previous_run_outcome", S, app_commands::take_previous_run_outcome, core_state()));
  // The store's opening.
  c.add(command("get_store_status", S, app_commands::get_store_status, core_state()));
  // Updates.
#if QC_SELF_UPDATE
  c.add(
      command("check_update_for_channel", A, updates::updater::check_update_for_channel, string("channel"), updater()));
#else
  // The same command name and channel argument as above, so the page needs no knowledge of how
  // this build gets its updates.
  c.add(command("check_update_for_channel", A, updates::updater::check_update_by_system, string("channel")));
#endif
  c.add(command("updater_identity", S, updates::updater::updater_identity));
  // Debug log.
  c.add(command("append_frontend_log", S, app_commands::append_frontend_log, string("level"), string("code"),
                optional(i64("num"))));
  c.add(command("debug_log_path", S, app_commands::debug_log_path));
  c.add(command("set_debug_log_enabled", S, app_commands::set_debug_log_enabled, boolean("enabled")));
  // Two questions whose answers can differ: this one reads the choice stored in the app data
  // directory, the next asks the log module without naming a directory.
  c.add(command("debug_log_persisted_enabled", I, app_commands::debug_log_persisted_enabled));
  c.add(command("debug_log_enabled", S, app_commands::debug_log_enabled));
  // Diagnostics.
  c.add(command("acknowledge_diagnostic_export", I, support_bundle::acknowledge_diagnostic_export_command,
                string("exportId"), value("bundle"), core_state()));
  // Subsystem and code pass through their own readers, so the handler gets typed values and not
  // free text from the page.
  c.add(command("record_diagnostic_event", S, support_bundle::record_diagnostic_event_command,
                record<support_bundle::DiagnosticSubsystem>("subsystem", support_bundle::read_subsystem),
                record<support_bundle::DiagnosticCode>("code", support_bundle::read_code), core_state()));
  c.add(command("prepare_diagnostic_upload", S, support_bundle::prepare_diagnostic_upload_command, value("bundle"),
                boolean("userConfirmed")));
  c.add(command("create_diagnostic_bundle", S, support_bundle::create_diagnostic_bundle_command,
                boolean("userConfirmed"), boolean("includeFullPaths"), core_state()));
  // Credentials.
  c.add(command("invalidate_account_session", S, credentials::auth::invalidate_account_session_command,
                u64("transitionEpoch"), core_state()));
  // The epoch is optional here and in store_credential but required by invalidate_account_session.
  // Reading a credential takes none.
  c.add(command("delete_credential", S, credentials::auth::delete_credential_command, string("key"),
                optional(u64("transitionEpoch")), core_state()));
  c.add(command("get_credential", S, credentials::auth::get_credential_command, string("key"), core_state()));
  c.add(command("store_credential", S, credentials::auth::store_credential_command, string("key"), string("value"),
                optional(u64("transitionEpoch")), core_state()));
  // Parsers.
  c.add(command("parse_fdx_file", A, watching::parse_fdx_file, string("path"), core_state(), watcher_registry()));
  c.add(command("parse_scrivener_project", A, watching::parse_scrivener_project, string("path"), core_state(),
                watcher_registry()));
  // Account scope.
  c.add(command("purge_account_data", S, syncing::purge_account_data_command, optional(string("accountId")),
                optional(u64("transitionEpoch")), core_state()));
  c.add(command("clear_account_scope", S, syncing::clear_account_scope_command, optional(boolean("clearLastScope")),
                optional(u64("transitionEpoch")), core_state()));
  c.add(command("restore_last_account_scope", S, syncing::restore_last_account_scope_command,
                optional(u64("transitionEpoch")), core_state()));
  // Only accountId is required. The three optional values are independent, so adoptLegacy can
  // arrive without a legacyAccountId and the handler has to cope with that mix.
  c.add(command("set_account_scope", S, syncing::set_account_scope_command, string("accountId"),
                optional(boolean("adoptLegacy")), optional(string("legacyAccountId")), optional(u64("transitionEpoch")),
                core_state()));
  // Gives the page the number it sends back as transitionEpoch in many of the rows here.
  c.add(command("get_account_transition_epoch", I, app_commands::get_account_transition_epoch, core_state()));
  c.add(command("begin_account_transition", S, app_commands::begin_account_transition, core_state()));
  // Offline queues.
  c.add(command("clear_offline_queue", S, syncing::clear_offline_queue_command, short_string("key", kMaxQueueKey),
                u64("transitionEpoch"), core_state()));
  // Saving, loading and clearing share kMaxQueueKey, so a key that can be saved can also be loaded
  // and cleared. Changing the limit in one row alone could strand entries.
  c.add(command("save_offline_queue", S, syncing::save_offline_queue_command, short_string("key", kMaxQueueKey),
                string("queueJson"), u64("transitionEpoch"), core_state()));
  c.add(command("load_offline_queue", S, syncing::load_offline_queue_command, short_string("key", kMaxQueueKey),
                u64("transitionEpoch"), core_state()));
  // Sync engine.
  c.add(command("record_unit_mapping", I, syncing::record_unit_mapping, string("projectPath"), string("externalId"),
                string("documentId"), string("version"), optional(string("destinationProjectId")),
                u64("transitionEpoch"), core_state()));
  // The opposite direction of get_unit_mapping: this one starts from a document id, that one from
  // an external id, both within one project path. Neither takes an epoch.
  c.add(command("resolve_external_id", S, syncing::resolve_external_id, string("projectPath"), string("documentId"),
                core_state()));
  c.add(command("get_unit_mapping", S, syncing::get_unit_mapping, string("projectPath"), string("externalId"),
                core_state()));
  c.add(command("mark_source_needs_relink", I, syncing::mark_source_needs_relink_command, string("originalPath"),
                u64("transitionEpoch"), core_state()));
  c.add(command("relink_source", S, syncing::relink_source_command, string("originalPath"), string("newPath"),
                u64("transitionEpoch"), core_state()));
  c.add(command("mark_source_recovered", S, syncing::mark_source_recovered_command, string("originalPath"),
                u64("transitionEpoch"), core_state()));
  c.add(command("resolve_identity_conflict", I, syncing::resolve_identity_conflict_command, string("projectPath"),
                string("choice"), u64("transitionEpoch"), core_state()));
  c.add(command("get_identity_conflict", S, syncing::get_identity_conflict_command, string("projectPath"),
                u64("transitionEpoch"), core_state()));
  c.add(command("mark_canon_version_changed", I, syncing::mark_canon_version_changed, string("canonVersion"),
                u64("transitionEpoch"), core_state()));
  c.add(command("scan_source_for_changes", A, syncing::scan_source_for_changes, string("projectPath"), core_state()));
  c.add(command("get_sync_status", I, syncing::get_sync_status, core_state()));
  // This row does not tie error and failedUnitIds to accepted: a call may carry accepted true
  // together with failed units, or accepted false with no error text.
  c.add(command("mark_sync_complete", S, syncing::mark_sync_complete, string("projectPath"), boolean("accepted"),
                optional(string("error")), optional(strings("failedUnitIds")), u64("transitionEpoch"), core_state()));
  c.add(command("sync_to_quillory", A, syncing::sync_to_quillory, string("projectPath"), string("apiUrl"),
                record<syncing::SourceScope>("sourceScope", syncing::scope_from_json),
                optional(string("destinationProjectId")), u64("transitionEpoch"), optional(u64("pageSize")),
                core_state()));
  c.add(command("sync_plan_page", S, syncing::sync_plan_page, string("projectPath"), u64("token"), string("part"),
                u64("offset"), u64("limit"), core_state()));
  // Source registry.
  c.add(command("remove_source", S, syncing::sources::remove_source_command, string("path"), u64("ownerEpoch"),
                core_state(), removal_hooks()));
  c.add(command("update_source_settings", S, syncing::sources::update_source_settings_command, string("path"),
                optional(string("projectId")),
                record<db::SourceSettings>("settings", [](const json& v) { return db::SourceSettings::from_json(v); }),
                optional(boolean("globallyPaused")), u64("transitionEpoch"), core_state()));
  c.add(command("list_watched_sources", I, syncing::sources::list_watched_sources_command, core_state()));
  c.add(command(
      "import_legacy_sources", I, syncing::sources::import_legacy_sources_command,
      record<std::vector<syncing::sources::LegacySourceEntry>>("entries", syncing::sources::read_legacy_entries),
      core_state()));
  // Source watching.
  c.add(command("open_in_native_app", A, watching::open_in_native_app, string("bundlePath"), string("uuid"),
                watcher_registry()));
  c.add(command("check_cloud_sync", I, watching::check_cloud_sync, string("path")));
  c.add(command("stop_watching", I, watching::stop_watching, string("path"), optional(u64("ownerEpoch")),
                watcher_registry()));
  c.add(command("get_watched_paths", I, watching::get_watched_paths, watcher_registry()));
  // previousOwnerEpoch comes before newOwnerEpoch. Both are u64, so swapping them would compile
  // and reverse the hand-over.
  c.add(command("reassign_watcher_owner", I, watching::reassign_watcher_owner, string("path"),
                u64("previousOwnerEpoch"), u64("newOwnerEpoch"), core_state(), watcher_registry()));
  c.add(command("generate_deep_link", I, watching::generate_deep_link, string("bundlePath"), string("uuid")));
  c.add(command("start_watching", A, watching::start_watching, string("path"), optional(u64("ownerEpoch")),
                core_state(), watcher_registry()));
}

// acl() does not call this function, so a row added here gets no grant from the command table and
// needs one from elsewhere, such as framework_acl().
void register_plugins(Dispatcher& p) {
#if QC_SELF_UPDATE
  p.add(command("plugin:updater|download_and_install", Mode::Async, updates::updater::download_and_install, u32("rid"),
                string("onEvent"), updater()));
#else
  // rid and onEvent stay the same in both builds; only the updater object is absent.
  p.add(command("plugin:updater|download_and_install", Mode::Async, updates::updater::download_and_install_by_system,
                u32("rid"), string("onEvent")));
#endif
}

// The table built here serves only to be read and is gone on return; its handlers are not run.
// Deriving the grants from the rows keeps a single list, so a command cannot be added to
// register_all and forgotten here.
host::Acl acl() {
  Dispatcher table;
  register_all(table);
  auto acl = framework_acl();
  acl.grant_commands(table);
  return acl;
}

}  // namespace app::command_table
