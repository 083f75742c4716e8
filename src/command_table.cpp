/*
 * Binds command names to a run mode, a handler and the readers of its arguments, and adapts the
 * results of the modules behind them to replies. A call's arguments are read first and handed to
 * the handler in table order; the handler calls its module and turns a failed Result into Err, a
 * missing value into JSON null and the rest into JSON. Handlers get the application state in one
 * of two ways: as an argument supplied by shared_state() in the table, or through with_state
 * inside the body. Names whose operation is not there yet are bound to pending, which answers with
 * an error naming the command.
 */
#include "command_table.hpp"

#include <exception>

#include "app_dirs.hpp"
#include "cloud_sync.hpp"
#include "commands/debug_log.hpp"
#include "commands/offline_queue_store.hpp"
#include "commands/parsers/fdx.hpp"
#include "commands/parsers/scrivener.hpp"
#include "debug_log.hpp"
#include "floating.hpp"
#include "notice.hpp"
#include "panic_handler.hpp"
#include "source_settings.hpp"
#include "source_guard.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "watcher_support.hpp"

namespace command_table {

namespace {

using namespace host;
using namespace host::args;
using AppStatePtr = std::shared_ptr<::state::AppState>;
// Serves twice: as a reader in the table, where it fills a handler's AppStatePtr parameter, and in
// app_state, where the same read is made by hand.
State<::state::AppState> shared_state() { return {}; }

// The answer of a command whose operation has not landed yet.
Reply not_implemented(const Call& call) { return Err{"not implemented: " + call.command}; }
// Takes the argument types a command will have and ignores their values. The types written out in
// the table have to agree, in number and order, with the readers that follow them, so a real
// handler can later take the place of pending without a change to the readers.
template <class... A>
Reply pending(const Call& call, A&&...) {
  return not_implemented(call);
}

// For operations that yield nothing: success becomes JSON null, so the caller can tell it from a
// failure, which carries the error text.
Reply null_or(Result<void> r) {
  if (!r.ok()) return Err{r.error()};
  return json();
}

// The managed state; commands that take the application handle reach it
// through the handle, and it is installed before any command can run.
Result<AppStatePtr> app_state(const Call& call) {
  // Gives a shared pointer, so whoever holds the result also keeps the state alive.
  return shared_state().read(call);
}

// Runs f on the state, or returns the read error without calling f. The local s owns a share of
// the state just until f returns, so f must not keep the reference or hand it to work that runs
// later.
template <class F>
Reply with_state(const Call& call, F&& f) {
  auto s = app_state(call);
  if (!s.ok()) return Err{s.error()};
  return f(**s);
}

// --- crash records and session markers ---

Reply take_previous_run_outcome(const Call& call) {
  // The return type is spelled out because the branches return different types. Three answers are
  // possible: an error, null when there is no outcome to report, or the outcome as JSON.
  return with_state(call, [](::state::AppState& st) -> Reply {
    auto r = panic_handler::take_previous_run_outcome(st);
    if (!r.ok()) return Err{r.error()};
    if (!r.value()) return json();
    return panic_handler::to_json(*r.value());
  });
}

// --- parsers ---

// Runs a parser on the blocking pool. A failed task is contained, but still
// leaves its crash marker; its text becomes the command's error.
template <class F>
auto run_parser(const Call& call, F&& parse) -> Result<decltype(parse())> {
  // The returned Result tells whether the task ran to its end, not whether the parse succeeded. A
  // parser that reports failure by value has that failure nested inside a successful Result, so
  // callers check twice: first the outer Result, then what it holds.
  try {
    return call.app.runtime().run_blocking(std::forward<F>(parse));
  } catch (...) {
    // std::current_exception() is null outside a handler, so both the report and the message have
    // to be made within this catch block.
    panic_handler::report_exception(std::current_exception());
    return Err{panic_handler::exception_message(std::current_exception())};
  }
}

// Parses one Final Draft file and reports a bad file twice: as a failure event and as the
// command's error.
Reply parse_fdx_file(const Call& call, std::string path, AppStatePtr st) {
  // Taken before the parse, so that a failure event carries the owner epoch the work began under,
  // even if the owner changes while the file is being read. Without an epoch nothing is parsed and
  // no event is sent.
  auto epoch = commands::file_watcher::ensure_watched_owner_epoch(*st, path);
  if (!epoch.ok()) return Err{epoch.error()};
  // The path is captured by copy: the task gets a string of its own to use on the pool thread, and
  // this function still needs path for the event.
  auto outcome = run_parser(call, [path] { return commands::parsers::fdx::read_fdx_file(path); });
  // The task itself failed by an exception. run_parser has already recorded it, so the text is
  // returned without a failure event.
  if (!outcome.ok()) return Err{outcome.error()};
  // The failure has separate texts for its two readers: code and message go into the event, error
  // goes into the reply.
  if (auto* failure = std::get_if<commands::parsers::fdx::FdxFailure>(&*outcome)) {
    watcher::emit_failure(call.app, path, failure->code, failure->message, *epoch);
    return Err{failure->error};
  }
  // The variant has two alternatives and the failure was handled above, so the document is what
  // remains.
  return commands::parsers::fdx::to_json(std::get<commands::parsers::fdx::FdxDocument>(*outcome));
}

// Follows the same steps as parse_fdx_file, but knows two degrees of failure: a project that
// cannot be parsed ends in an error, while single unreadable documents are announced and the
// project is still returned.
Reply parse_scrivener_project(const Call& call, std::string path, AppStatePtr st) {
  namespace scrivener = commands::parsers::scrivener;
  auto epoch = commands::file_watcher::ensure_watched_owner_epoch(*st, path);
  if (!epoch.ok()) return Err{epoch.error()};
  // The parser returns a Result itself, so outcome is a Result within a Result: outcome.ok()
  // speaks for the task, outcome->ok() for the project.
  auto outcome = run_parser(call, [path] { return scrivener::parse_scrivener_project_inner_with_failures(path); });
  if (!outcome.ok()) return Err{outcome.error()};
  if (!outcome->ok()) {
    const auto& error = outcome->error();
    // The error's code is optional; one without a code is sent as "corrupt_scrivx". The reply has
    // no code, just the message.
    watcher::emit_failure(call.app, path, error.code.value_or("corrupt_scrivx"), error.message, *epoch);
    return Err{error.message};
  }
  // Unreadable documents are reported against the project, without their ids.
  const auto& parsed = outcome->value();
  // Sends one event per failure and then goes on. With two unreadable documents, two events with
  // the same path and epoch go out before the command succeeds.
  for (const auto& failure : parsed.failures) {
    watcher::emit_failure(call.app, path, failure.code, failure.message, *epoch);
  }
  return scrivener::to_json(parsed.project);
}

// --- bodies that live in the dispatcher ---

Reply get_watched_paths(const Call&, AppStatePtr st) {
  // The guard stays in scope until the function returns, so the registry cannot change under the
  // loop. The paths are copied into the JSON, which therefore stays valid once the lock is
  // released.
  auto registry = st->watchers.lock();
  if (!registry.ok()) return Err{registry.error()};
  json out = json::array();
  for (const auto& [path, _] : *registry.value()) out.push_back(path);
  return out;
}

// An .fdx path serves as its own link: "a/pilot.fdx" comes back unchanged and uuid goes unused.
// Any other path is handed to the Scrivener link builder together with uuid.
Reply generate_deep_link(const Call&, std::string bundle_path, std::string uuid) {
  if (bundle_path.size() >= 4 && bundle_path.ends_with(".fdx")) return json(bundle_path);
  return json(watcher::generate_scrivener_deep_link(bundle_path, uuid));
}

// Null means that no cloud sync was detected for the path; it is not an error.
Reply check_cloud_sync(const Call&, std::string path) {
  auto advisory = cloud_sync::detect_cloud_sync(path);
  return advisory ? json(*advisory) : json();
}

Reply get_account_transition_epoch(const Call&, AppStatePtr st) {
  auto e = st->current_account_transition_epoch();
  if (!e.ok()) return Err{e.error()};
  return json(*e);
}

// Unlike the query above, which answers with the bare value, this returns what the state reports
// about the new transition, through that type's own to_json.
Reply begin_account_transition(const Call&, AppStatePtr st) {
  auto e = st->begin_account_transition();
  if (!e.ok()) return Err{e.error()};
  return state::to_json(*e);
}

// --- offline queues ---

Reply clear_offline_queue(const Call& call, std::string key, std::uint64_t epoch) {
  // Capturing by reference is fine here because with_state calls the lambda before it returns. The
  // epoch is passed on unchecked; judging it is left to the queue store.
  return with_state(call, [&](::state::AppState& st) { return null_or(commands::sync::clear_offline_queue(st, key, epoch)); });
}
Reply save_offline_queue(const Call& call, std::string key, std::string queue, std::uint64_t epoch) {
  return with_state(call, [&](::state::AppState& st) {
    return null_or(commands::sync::save_offline_queue(st, key, queue, epoch));
  });
}
Reply load_offline_queue(const Call& call, std::string key, std::uint64_t epoch) {
  // Keeps a failed load apart from an empty one: an error is returned as Err, a key with nothing
  // stored as null.
  return with_state(call, [&](::state::AppState& st) -> Reply {
    auto r = commands::sync::load_offline_queue(st, key, epoch);
    if (!r.ok()) return Err{r.error()};
    return r.value() ? json(*r.value()) : json();
  });
}

// --- debug log ---

Reply debug_log_path(const Call&) {
  auto p = commands::debug_log::debug_log_path();
  if (!p.ok()) return Err{p.error()};
  return json(*p);
}

// Records read by their own types' readers; a JSON value until those land.
Value<json> record_value(std::string key) { return value(std::move(key)); }

}  // namespace

// Readers are matched to handler parameters by position, after the Call; the quoted names are the
// keys the page sends. The order therefore matters most where neighbours share a type: swapping
// two string readers would still compile and feed each value to the wrong parameter.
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
  c.add(command("reopen_session_marker", S, [](const Call&) { return null_or(panic_handler::reopen_session_marker()); }));
  c.add(command("mark_session_clean", S, [](const Call&) { return null_or(panic_handler::mark_session_clean()); }));
  c.add(command("take_previous_run_outcome", S, take_previous_run_outcome));
  // Updates.
  c.add(command("check_update_for_channel", A, pending<std::string>, string("channel")));
  // No argument types and no readers: the command takes nothing from the page.
  c.add(command("updater_identity", S, pending<>));
  // Debug log.
  c.add(command(
      "append_frontend_log", S,
      [](const Call&, std::string level, std::string code, std::optional<std::int64_t> num) -> Reply {
        // The reply is null whatever happens to the log line, so the page gets no word on whether
        // it was written. A call without "num" reaches the log with an empty optional.
        commands::debug_log::append_frontend_log(level, code, num);
        return json();
      },
      string("level"), string("code"), optional(i64("num"))));
  c.add(command("debug_log_path", S, debug_log_path));
  c.add(command(
      "set_debug_log_enabled", S,
      [](const Call&, bool enabled) {
        // The data directory is looked up on each call, here and in the query for the persisted
        // setting, so both work on the same place.
        return null_or(commands::debug_log::set_debug_log_enabled(app_dirs::app_data_dir(), enabled));
      },
      boolean("enabled")));
  c.add(command("debug_log_persisted_enabled", I, [](const Call&) -> Reply {
    return json(commands::debug_log::debug_log_persisted_enabled(app_dirs::app_data_dir()));
  }));
  // Takes no directory, unlike the persisted query above: the two are separate questions and can
  // have different answers.
  c.add(command("debug_log_enabled", S, [](const Call&) -> Reply { return json(commands::debug_log::debug_log_enabled()); }));
  // Diagnostics.
  c.add(command("acknowledge_diagnostic_export", I, pending<std::string, json>, string("exportId"), value("bundle")));
  c.add(command("record_diagnostic_event", S, pending<json, json>, record_value("subsystem"), record_value("code")));
  c.add(command("prepare_diagnostic_upload", S, pending<json, bool>, value("bundle"), boolean("userConfirmed")));
  c.add(command("create_diagnostic_bundle", S, pending<bool, bool>, boolean("userConfirmed"),
                boolean("includeFullPaths")));
  // Credentials.
  c.add(command("invalidate_account_session", S, pending<std::uint64_t>, u64("transitionEpoch")));
  c.add(command("delete_credential", S, pending<std::string, std::optional<std::uint64_t>>, string("key"),
                optional(u64("transitionEpoch"))));
  c.add(command("get_credential", S, pending<std::string>, string("key")));
  c.add(command("store_credential", S, pending<std::string, std::string, std::optional<std::uint64_t>>,
                string("key"), string("value"), optional(u64("transitionEpoch"))));
  // Parsers.
  c.add(command("parse_fdx_file", A, parse_fdx_file, string("path"), shared_state()));
  // The page sends just the path; shared_state() supplies the third parameter. The handler
  // receives that pointer by value, so the state stays alive for as long as the parse runs.
  c.add(command("parse_scrivener_project", A, parse_scrivener_project, string("path"), shared_state()));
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
  c.add(command("get_account_transition_epoch", I, get_account_transition_epoch, shared_state()));
  c.add(command("begin_account_transition", S, begin_account_transition, shared_state()));
  // Offline queues.
  c.add(command("clear_offline_queue", S, clear_offline_queue, string("key"), u64("transitionEpoch")));
  // The page's "queueJson" becomes the handler's queue parameter. No state reader is listed for
  // the three queue commands, since they fetch the state through with_state.
  c.add(command("save_offline_queue", S, save_offline_queue, string("key"), string("queueJson"),
                u64("transitionEpoch")));
  c.add(command("load_offline_queue", S, load_offline_queue, string("key"), u64("transitionEpoch")));
  // Sync engine.
  c.add(command("record_unit_mapping", I,
                pending<std::string, std::string, std::string, std::string, std::optional<std::string>, std::uint64_t>,
                string("projectPath"), string("externalId"), string("documentId"), string("version"),
                optional(string("destinationProjectId")), u64("transitionEpoch")));
  c.add(command("resolve_external_id", S, pending<std::string, std::string>, string("projectPath"),
                string("documentId")));
  c.add(command("get_unit_mapping", S, pending<std::string, std::string>, string("projectPath"),
                string("externalId")));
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
  c.add(command("mark_canon_version_changed", I, pending<std::string, std::uint64_t>, string("canonVersion"),
                u64("transitionEpoch")));
  c.add(command("scan_source_for_changes", A, pending<std::string>, string("projectPath")));
  c.add(command("get_sync_status", I, pending<>));
  c.add(command("mark_sync_complete", S,
                pending<std::string, bool, std::optional<std::string>, std::optional<std::vector<std::string>>,
                        std::uint64_t>,
                string("projectPath"), boolean("accepted"), optional(string("error")),
                optional(strings("failedUnitIds")), u64("transitionEpoch")));
  // "sourceScope" is passed on as plain JSON, so its shape is not checked by a type of its own at
  // this point.
  c.add(command("sync_to_quillory", A, pending<std::string, std::string, json, std::optional<std::string>, std::uint64_t>,
                string("projectPath"), string("apiUrl"), record_value("sourceScope"),
                optional(string("destinationProjectId")), u64("transitionEpoch")));
  // Source registry.
  c.add(command("remove_source", S, pending<std::string, std::uint64_t>, string("path"), u64("ownerEpoch")));
  // The settings are read through db::SourceSettings::from_json, so the handler's parameter is the
  // typed record and not raw JSON as with record_value.
  c.add(command("update_source_settings", S,
                pending<std::string, std::optional<std::string>, db::SourceSettings, std::optional<bool>, std::uint64_t>,
                string("path"), optional(string("projectId")),
                record<db::SourceSettings>("settings",
                                           [](const json& v) { return db::SourceSettings::from_json(v); }),
                optional(boolean("globallyPaused")), u64("transitionEpoch")));
  c.add(command("list_watched_sources", I, pending<>));
  c.add(command("import_legacy_sources", I, pending<json>, record_value("entries")));
  // Source watching.
  c.add(command("open_in_native_app", A, pending<std::string, std::string, AppStatePtr>, string("bundlePath"),
                string("uuid"), shared_state()));
  c.add(command("check_cloud_sync", I, check_cloud_sync, string("path")));
  c.add(command("stop_watching", I, pending<std::string, std::optional<std::uint64_t>, AppStatePtr>, string("path"),
                optional(u64("ownerEpoch")), shared_state()));
  c.add(command("get_watched_paths", I, get_watched_paths, shared_state()));
  // The two epochs have the same type, so their order here is all that tells the previous owner
  // from the new one.
  c.add(command("reassign_watcher_owner", I, pending<std::string, std::uint64_t, std::uint64_t, AppStatePtr>,
                string("path"), u64("previousOwnerEpoch"), u64("newOwnerEpoch"), shared_state()));
  c.add(command("generate_deep_link", I, generate_deep_link, string("bundlePath"), string("uuid")));
  c.add(command("start_watching", A, pending<std::string, std::optional<std::uint64_t>>, string("path"),
                optional(u64("ownerEpoch"))));
}

}  // namespace command_table
