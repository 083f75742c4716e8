/*
 * Answers page commands by calling the modules below and turning their results into replies: an
 * error is passed on, a value becomes JSON, and an action with nothing to report answers null.
 * take_previous_run_outcome also lends the panic handler a callback that writes a crash into the
 * store, which is how a module that knows no database gets its record kept.
 */
#include "app/commands.hpp"

#include <chrono>

#include "diagnostics/debug_log_commands.hpp"
#include "diagnostics/panic_handler.hpp"
#include "store/db_journal.hpp"
#include "support/app_dirs.hpp"

namespace app::app_commands {

using host::json;
using host::null_or;
using host::Reply;

Reply get_account_transition_epoch(const host::Call&, const CorePtr& state) {
  auto e = state->current_account_transition_epoch();
  if (!e.ok()) return Err{e.error()};
  return json(*e);
}

Reply begin_account_transition(const host::Call&, const CorePtr& state) {
  auto e = state->begin_account_transition();
  if (!e.ok()) return Err{e.error()};
  return state::to_json(*e);
}

Reply take_previous_run_outcome(const host::Call&, CorePtr state) {
  // A poisoned mutex, a missing store or a failed insert all count as not
  // recorded; the marker stays for the next start.
  auto journal = [&state](const diagnostics::crash_signal::CrashSignal& s) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Turns true only when the callback runs and the insert succeeds, so every way to fail ends as
    // not recorded without being told apart.
    bool recorded = false;
    state::with_open_store(*state, [&](db::Db& db) {
      // A clock set before 1970 gives a negative count, which is stored as 0: -5 becomes 0, while
      // 1000 stays 1000.
      recorded = db.journal().insert_crash_event(s.kind, s.location, s.app_version, s.digest, now < 0 ? 0 : now).ok();
    });
    return recorded;
  };
  auto r = diagnostics::panic_handler::take_previous_run_outcome(journal);
  if (!r.ok()) return Err{r.error()};
  // The result has two layers: a failure became an error reply above, while success without an
  // outcome is null here.
  if (!r.value()) return json();
  return diagnostics::panic_handler::to_json(*r.value());
}

Reply get_store_status(const host::Call&, const CorePtr& state) {
  const db::StoreReport report = state::store_report(*state);
  json out;
  out["state"] = std::string(db::fault_name(report.fault));
  out["path"] = report.path.empty() ? json() : json(report.path);
  out["kept_path"] = report.kept_path.empty() ? json() : json(report.kept_path);
  out["detail"] = report.detail;
  return out;
}

Reply reopen_session_marker(const host::Call&) { return null_or(diagnostics::panic_handler::reopen_session_marker()); }
Reply mark_session_clean(const host::Call&) { return null_or(diagnostics::panic_handler::mark_session_clean()); }

Reply append_frontend_log(const host::Call&, const std::string& level, const std::string& code,
                          std::optional<std::int64_t> num) {
  diagnostics::debug_log::append_frontend_log(level, code, num);
  return json();
}

Reply debug_log_path(const host::Call&) {
  auto p = diagnostics::debug_log::debug_log_path();
  if (!p.ok()) return Err{p.error()};
  return json(*p);
}

Reply set_debug_log_enabled(const host::Call&, bool enabled) {
  return null_or(diagnostics::debug_log::set_debug_log_enabled(support::app_dirs::app_data_dir(), enabled));
}

Reply debug_log_persisted_enabled(const host::Call&) {
  // Must name the same directory as set_debug_log_enabled, or a stored choice would not be found
  // again.
  return json(diagnostics::debug_log::debug_log_persisted_enabled(support::app_dirs::app_data_dir()));
}

Reply debug_log_enabled(const host::Call&) { return json(diagnostics::debug_log::debug_log_enabled()); }

}  // namespace app::app_commands
