/*
 * Changes which account the local store works under: sets, clears, restores or purges it. Each
 * operation runs its body through with_transition_and_store, passing on the caller's optional
 * transition epoch, and maps store failures with db::store_error. Clearing and purging deal with
 * two separate pieces, the scope current on the Db and the setting under kLastAccountScopeKey. The
 * command functions at the end fill in absent flags and turn results into replies.
 */
#include "sync/account_commands.hpp"

#include "diagnostics/logging.hpp"
#include "store/db_account.hpp"
#include "store/db_settings.hpp"
#include "support/hash.hpp"
#include "sync/store_access.hpp"

namespace syncing {

namespace {

// Built on first use and kept for the rest of the program, so the returned reference stays valid;
// the language runs the initialisation once even when threads race.
const std::string& sync_target() {
  static const std::string target = diagnostics::logging::target("commands::sync");
  return target;
}

}  // namespace

Result<std::string> set_account_scope(state::CoreState& state, const std::string& account_id, bool adopt_legacy,
                                      const std::optional<std::string>& legacy_account_id,
                                      std::optional<std::uint64_t> transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<std::string> {
    // The store call takes the legacy id before the adopt flag, the reverse of this function's own
    // parameters. The string it yields is handed to the caller as the result.
    auto scope = db.accounts().set_account_scope_migrating(account_id, legacy_account_id, adopt_legacy);
    if (!scope) return db::store_error(scope.error());
    return std::move(scope).value();
  });
}

Result<void> clear_account_scope(state::CoreState& state, bool clear_last_scope,
                                 std::optional<std::uint64_t> transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<void> {
    // Cleared first: a failing delete below must not leave the account current.
    db.set_account_scope(std::nullopt);
    // Without the flag only the current scope is dropped and the stored setting stays as it was.
    if (!clear_last_scope) return {};
    if (auto r = db.settings().delete_setting(db::kLastAccountScopeKey); !r) return db::store_error(r.error());
    return {};
  });
}

// The bool is the store's own answer passed through; a store failure comes back as an error, not
// as false.
Result<bool> restore_last_account_scope(state::CoreState& state, std::optional<std::uint64_t> transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<bool> {
    auto restored = db.accounts().restore_last_account_scope();
    if (!restored) return db::store_error(restored.error());
    return *restored;
  });
}

// Gives true once a purge has gone through and false when there was no scope to purge. In both
// cases, and also on an error from the store calls in the body, the Db is left with no current
// account.
Result<bool> purge_account_data(state::CoreState& state, const std::optional<std::string>& account_id,
                                std::optional<std::uint64_t> transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<bool> {
    // An empty id counts as absent, and both fall back to the current scope. A given id is hashed
    // because purge_account takes a scope; the Db's value already is one and must not be hashed
    // again. This has to be read before the scope is cleared below.
    const std::optional<std::string> scope = account_id && !account_id->empty()
                                                 ? std::optional(support::hash::fnv1a_hex(*account_id))
                                                 : db.account_scope();
    if (!scope) {
      if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, sync_target())) {
        diagnostics::logging::warn(sync_target(), "sign-out purge skipped: no account scope");
      }
      // Having nothing to purge is no error, but the sign-out still completes: the current scope
      // and the stored setting both go.
      db.set_account_scope(std::nullopt);
      if (auto r = db.settings().delete_setting(db::kLastAccountScopeKey); !r) return db::store_error(r.error());
      return false;
    }
    // A failure is held in counts rather than returned at once, so that the two clearing steps
    // below still run.
    auto counts = db.accounts().purge_account(*scope);
    // Signing out leaves no account current whether or not the purge went through.
    db.set_account_scope(std::nullopt);
    auto forgot = db.settings().delete_setting(db::kLastAccountScopeKey);
    // Both outcomes are checked only after every step has run. When both failed, the purge's error
    // is the one reported.
    if (!counts) return db::store_error(counts.error());
    if (!forgot) return db::store_error(forgot.error());
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, sync_target())) {
      const db::PurgeCounts& c = *counts;
      // The line carries row counts only, neither the account id nor its scope.
      diagnostics::logging::info(sync_target(), "sign-out purge: sources=" + std::to_string(c.sources) +
                                                    " units=" + std::to_string(c.source_units) +
                                                    " ops=" + std::to_string(c.sync_operations) +
                                                    " cache=" + std::to_string(c.validation_cache) +
                                                    " settings=" + std::to_string(c.settings));
    }
    // True even when every count is zero: it says the purge ran, not that it removed something.
    return true;
  });
}

host::Reply set_account_scope_command(const host::Call&, const std::string& account_id,
                                      std::optional<bool> adopt_legacy,
                                      const std::optional<std::string>& legacy_account_id,
                                      std::optional<std::uint64_t> transition_epoch, const CoreStatePtr& state) {
  // An absent adopt_legacy means false, so legacy data is adopted only when the caller asks for
  // it.
  return json_or_error(
      set_account_scope(*state, account_id, adopt_legacy.value_or(false), legacy_account_id, transition_epoch));
}

host::Reply clear_account_scope_command(const host::Call&, std::optional<bool> clear_last_scope,
                                        std::optional<std::uint64_t> transition_epoch, const CoreStatePtr& state) {
  // Success carries no value here, hence null_or where the other commands use json_or_error.
  return host::null_or(clear_account_scope(*state, clear_last_scope.value_or(false), transition_epoch));
}

host::Reply restore_last_account_scope_command(const host::Call&, std::optional<std::uint64_t> transition_epoch,
                                               const CoreStatePtr& state) {
  return json_or_error(restore_last_account_scope(*state, transition_epoch));
}

host::Reply purge_account_data_command(const host::Call&, const std::optional<std::string>& account_id,
                                       std::optional<std::uint64_t> transition_epoch, const CoreStatePtr& state) {
  return json_or_error(purge_account_data(*state, account_id, transition_epoch));
}

}  // namespace syncing
