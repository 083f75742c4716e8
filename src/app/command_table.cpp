#include "app/command_table.hpp"

#include "app/commands.hpp"
#include "app/mini_window/floating.hpp"
#include "app/notice.hpp"
#include "app/tray.hpp"
#include "credentials/auth.hpp"
#include "store/source_settings.hpp"
#include "support_bundle/commands.hpp"
#include "sync/commands.hpp"
#include "updates/commands.hpp"
#include "watching/commands.hpp"

namespace command_table {

namespace {

using namespace host;
using namespace host::args;

State<::state::CoreState> core_state() { return {}; }
State<::watching::Registry> watcher_registry() { return {}; }
State<::commands::updater::Updater> updater() { return {}; }

// Offline-queue keys name settings rows: a page cannot make them unbounded.
constexpr std::size_t kMaxQueueKey = 256;

// The answer of a command whose operation has not landed yet.
Reply not_implemented(const Call& call) { return Err{"not implemented: " + call.command}; }
template <class... A>
Reply pending(const Call& call, A&&...) {
  return not_implemented(call);
}

// Records read by their own types' readers; a JSON value until those land.
Value<json> record_value(std::string key) { return value(std::move(key)); }

}  // namespace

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
  c.add(command("mini_open_main", S, floating::mini_open_main_command));
  c.add(command("mini_get_status", S, floating::mini_get_status_command));
  c.add(command("publish_mini_status", S, floating::publish_mini_status_command,
                record<floating::MiniStatus>("status", floating::read_mini_status)));
  c.add(command("set_floating_window", A, floating::set_floating_window_command, boolean("enabled")));
  c.add(command("get_floating_window", S, floating::get_floating_window_command));
  c.add(command("tray_notice_ack", I, tray::tray_notice_ack_command, boolean("quit")));
  c.add(command("update_tray_status", S, tray::update_tray_status_command, string("status"),
                boolean("watcherActive"), boolean("sessionReady"), boolean("sourceFocused")));
  // Crash records and session markers.
  c.add(command("reopen_session_marker", S, app_commands::reopen_session_marker));
  c.add(command("mark_session_clean", S, app_commands::mark_session_clean));
  c.add(command("take_previous_run_outcome", S, app_commands::take_previous_run_outcome, core_state()));
  // Updates.
  c.add(command("check_update_for_channel", A, commands::updater::check_update_for_channel, string("channel"),
                updater()));
  c.add(command("updater_identity", S, commands::updater::updater_identity));
  // Debug log.
  c.add(command("append_frontend_log", S, app_commands::append_frontend_log, string("level"), string("code"),
                optional(i64("num"))));
  c.add(command("debug_log_path", S, app_commands::debug_log_path));
  c.add(command("set_debug_log_enabled", S, app_commands::set_debug_log_enabled, boolean("enabled")));
  c.add(command("debug_log_persisted_enabled", I, app_commands::debug_log_persisted_enabled));
  c.add(command("debug_log_enabled", S, app_commands::debug_log_enabled));
  // Diagnostics.
  c.add(command("acknowledge_diagnostic_export", I, commands::diagnostics::acknowledge_diagnostic_export_command,
                string("exportId"), value("bundle"), core_state()));
  c.add(command("record_diagnostic_event", S, commands::diagnostics::record_diagnostic_event_command,
                record<commands::diagnostics::DiagnosticSubsystem>("subsystem", commands::diagnostics::read_subsystem),
                record<commands::diagnostics::DiagnosticCode>("code", commands::diagnostics::read_code), core_state()));
  c.add(command("prepare_diagnostic_upload", S, commands::diagnostics::prepare_diagnostic_upload_command,
                value("bundle"), boolean("userConfirmed")));
  c.add(command("create_diagnostic_bundle", S, commands::diagnostics::create_diagnostic_bundle_command,
                boolean("userConfirmed"), boolean("includeFullPaths"), core_state()));
  // Credentials.
  c.add(command("invalidate_account_session", S, commands::auth::invalidate_account_session_command,
                u64("transitionEpoch"), core_state()));
  c.add(command("delete_credential", S, commands::auth::delete_credential_command, string("key"),
                optional(u64("transitionEpoch")), core_state()));
  c.add(command("get_credential", S, commands::auth::get_credential_command, string("key"), core_state()));
  c.add(command("store_credential", S, commands::auth::store_credential_command, string("key"), string("value"),
                optional(u64("transitionEpoch")), core_state()));
  // Parsers.
  c.add(command("parse_fdx_file", A, commands::parsers::parse_fdx_file, string("path"), core_state(),
                watcher_registry()));
  c.add(command("parse_scrivener_project", A, commands::parsers::parse_scrivener_project, string("path"),
                core_state(), watcher_registry()));
  // Account scope.
  c.add(command("purge_account_data", S, pending<std::optional<std::string>, std::optional<std::uint64_t>>,
                optional(string("accountId")), optional(u64("transitionEpoch"))));
  c.add(command("clear_account_scope", S, pending<std::optional<bool>, std::optional<std::uint64_t>>,
                optional(boolean("clearLastScope")), optional(u64("transitionEpoch"))));
  c.add(command("restore_last_account_scope", S, pending<std::optional<std::uint64_t>>,
                optional(u64("transitionEpoch"))));
  c.add(command("set_account_scope", S,
                pending<std::string, std::optional<bool>, std::optional<std::string>, std::optional<std::uint64_t>>,
                string("accountId"), optional(boolean("adoptLegacy")), optional(string("legacyAccountId")),
                optional(u64("transitionEpoch"))));
  c.add(command("get_account_transition_epoch", I, app_commands::get_account_transition_epoch, core_state()));
  c.add(command("begin_account_transition", S, app_commands::begin_account_transition, core_state()));
  // Offline queues.
  c.add(command("clear_offline_queue", S, commands::sync::clear_offline_queue_command, short_string("key", kMaxQueueKey),
                u64("transitionEpoch"), core_state()));
  c.add(command("save_offline_queue", S, commands::sync::save_offline_queue_command, short_string("key", kMaxQueueKey),
                string("queueJson"), u64("transitionEpoch"), core_state()));
  c.add(command("load_offline_queue", S, commands::sync::load_offline_queue_command, short_string("key", kMaxQueueKey),
                u64("transitionEpoch"), core_state()));
  // Sync engine.
  c.add(command("record_unit_mapping", I, commands::sync::record_unit_mapping, string("projectPath"),
                string("externalId"), string("documentId"), string("version"),
                optional(string("destinationProjectId")), u64("transitionEpoch"), core_state()));
  c.add(command("resolve_external_id", S, commands::sync::resolve_external_id, string("projectPath"),
                string("documentId"), core_state()));
  c.add(command("get_unit_mapping", S, commands::sync::get_unit_mapping, string("projectPath"),
                string("externalId"), core_state()));
  c.add(command("mark_source_needs_relink", I, pending<std::string, std::uint64_t>, string("originalPath"),
                u64("transitionEpoch")));
  c.add(command("relink_source", S, pending<std::string, std::string, std::uint64_t>, string("originalPath"),
                string("newPath"), u64("transitionEpoch")));
  c.add(command("mark_source_recovered", S, pending<std::string, std::uint64_t>, string("originalPath"),
                u64("transitionEpoch")));
  c.add(command("resolve_identity_conflict", I, pending<std::string, std::string, std::uint64_t>,
                string("projectPath"), string("choice"), u64("transitionEpoch")));
  c.add(command("get_identity_conflict", S, pending<std::string, std::uint64_t>, string("projectPath"),
                u64("transitionEpoch")));
  c.add(command("mark_canon_version_changed", I, commands::sync::mark_canon_version_changed, string("canonVersion"),
                u64("transitionEpoch"), core_state()));
  c.add(command("scan_source_for_changes", A, commands::sync::scan_source_for_changes, string("projectPath"),
                core_state()));
  c.add(command("get_sync_status", I, commands::sync::get_sync_status, core_state()));
  c.add(command("mark_sync_complete", S, commands::sync::mark_sync_complete, string("projectPath"),
                boolean("accepted"), optional(string("error")), optional(strings("failedUnitIds")),
                u64("transitionEpoch"), core_state()));
  c.add(command("sync_to_quillory", A, commands::sync::sync_to_quillory, string("projectPath"), string("apiUrl"),
                record<commands::sync::SourceScope>("sourceScope", commands::sync::scope_from_json),
                optional(string("destinationProjectId")), u64("transitionEpoch"), core_state()));
  // Source registry.
  c.add(command("remove_source", S, pending<std::string, std::uint64_t>, string("path"), u64("ownerEpoch")));
  c.add(command("update_source_settings", S,
                pending<std::string, std::optional<std::string>, db::SourceSettings, std::optional<bool>, std::uint64_t>,
                string("path"), optional(string("projectId")),
                record<db::SourceSettings>("settings",
                                           [](const json& v) { return db::SourceSettings::from_json(v); }),
                optional(boolean("globallyPaused")), u64("transitionEpoch")));
  c.add(command("list_watched_sources", I, pending<>));
  c.add(command("import_legacy_sources", I, pending<json>, record_value("entries")));
  // Source watching.
  c.add(command("open_in_native_app", A, commands::file_watcher::open_in_native_app, string("bundlePath"),
                string("uuid"), watcher_registry()));
  c.add(command("check_cloud_sync", I, commands::file_watcher::check_cloud_sync, string("path")));
  c.add(command("stop_watching", I, commands::file_watcher::stop_watching, string("path"),
                optional(u64("ownerEpoch")), watcher_registry()));
  c.add(command("get_watched_paths", I, commands::file_watcher::get_watched_paths, watcher_registry()));
  c.add(command("reassign_watcher_owner", I, commands::file_watcher::reassign_watcher_owner, string("path"),
                u64("previousOwnerEpoch"), u64("newOwnerEpoch"), core_state(), watcher_registry()));
  c.add(command("generate_deep_link", I, commands::file_watcher::generate_deep_link, string("bundlePath"),
                string("uuid")));
  c.add(command("start_watching", A, commands::file_watcher::start_watching, string("path"),
                optional(u64("ownerEpoch")), core_state(), watcher_registry()));
}

void register_plugins(Dispatcher& p) {
  p.add(command("plugin:updater|download_and_install", Mode::Async, commands::updater::download_and_install,
                u32("rid"), string("onEvent"), updater()));
}

}  // namespace command_table
