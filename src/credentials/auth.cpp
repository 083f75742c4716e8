/*
 * Keeps a single credential in the system keyring or, when the keyring will not take it, in
 * process memory, and records in the settings store which of the two reads should trust. Storing
 * writes the value first and the flag last; reading looks at the flag first and then goes to the
 * keyring or to memory; deleting clears the keyring entry, the memory copy and the flag in that
 * order. The operations that change something hold the account transition lock from start to end,
 * while reading does not take it. The command functions at the end turn the results into replies.
 */
#include "credentials/auth.hpp"

#include <map>

#include "credentials/keyring.hpp"
#include "store/db_account.hpp"
#include "store/db_settings.hpp"
#include "support/app_dirs.hpp"
#include "support/poison_mutex.hpp"

namespace credentials::auth {

using host::json;
using host::Reply;

namespace {

// Names reported to the caller as the backend of a stored credential; a value under the second one
// is lost when the process ends.
constexpr std::string_view kOsKeyring = "os_keyring";
constexpr std::string_view kSessionMemory = "session_memory";

// Created empty on first use and kept until the process ends; holds at most
// the one credential.
support::poison::Mutex<std::optional<std::map<std::string, std::string>>>& session_store() {
  static support::poison::Mutex<std::optional<std::map<std::string, std::string>>> store;
  return store;
}

// Creates the map on the first put and replaces an earlier value for the same key.
// store_credential has checked the key by then, so the value lands where session_get looks for it.
Result<void> session_put(std::string_view key, std::string_view value) {
  auto guard = session_store().lock();
  if (!guard.ok()) return Err{guard.error()};
  auto& map = *guard.value();
  if (!map) map.emplace();
  (*map)[std::string(key)] = std::string(value);
  return {};
}

// The flag is the presence of the setting, not its content: true writes "1", false deletes the
// row, and get_credential just tests whether a value exists.
Result<void> set_tainted(state::CoreState& state, bool tainted) {
  return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<void> {
    auto written = tainted ? db.settings().set_setting(kTaintedSetting, "1")
                           : db.settings().delete_setting(kTaintedSetting);
    if (!written) return db::store_error(written.error());
    return {};
  });
}

// May fail before any password is touched; store_credential and get_credential then turn to the
// memory copy.
keyring::KeyringResult<keyring::Entry> credential_entry(std::string_view key) {
  return keyring::Entry::create(std::string(support::app_dirs::kIdentifier), std::string(key));
}

Reply null_or(const Result<void>& r) {
  if (!r.ok()) return Err{r.error()};
  return json();
}

}  // namespace

json to_json(const CredentialStorage& storage) {
  json out = json::object();
  out["durable"] = storage.durable;
  out["backend"] = storage.backend;
  return out;
}

// No map yet and no such key both give an empty optional. An error means that the lock could not
// be taken, not that the credential is missing.
Result<std::optional<std::string>> session_get() {
  auto guard = session_store().lock();
  if (!guard.ok()) return Err{guard.error()};
  const auto& map = *guard.value();
  if (!map) return std::optional<std::string>();
  const auto found = map->find(std::string(kCredentialKey));
  if (found == map->end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

// Succeeds when there is nothing to delete, so it can be called without checking first.
Result<void> session_delete() {
  auto guard = session_store().lock();
  if (!guard.ok()) return Err{guard.error()};
  if (auto& map = *guard.value()) map->erase(std::string(kCredentialKey));
  return {};
}

// The transition guard lives until the function returns, so the value and the flag are written
// under one lock. A refused epoch is reported before the key is looked at.
Result<CredentialStorage> store_credential(state::CoreState& state, std::string_view key, std::string_view value,
                                           std::optional<std::uint64_t> transition_epoch) {
  auto transition = state.lock_account_transition(transition_epoch);
  if (!transition.ok()) return Err{transition.error()};
  if (key != kCredentialKey) return Err{std::string(kUnknownKey)};

  bool durable = false;
  if (auto entry = credential_entry(key)) {
    if (entry->set_password(value)) {
      durable = true;
    } else {
      // A half-written entry must not be read back later.
      (void)entry->delete_credential();
    }
  }
  // Example: set_password fails, so durable stays false, the value goes to memory, the flag is set
  // and the reply is false with "session_memory". Later reads then skip the keyring.
  if (!durable) {
    if (auto put = session_put(key, value); !put) return Err{put.error()};
  }
  // Written once the value is in place, so the flag does not point reads at a place still to be
  // filled. If this write fails the caller gets an error although the value has been stored.
  if (auto flag = set_tainted(state, !durable); !flag) return Err{flag.error()};
  return CredentialStorage{durable, std::string(durable ? kOsKeyring : kSessionMemory)};
}

Result<std::optional<std::string>> get_credential(state::CoreState& state, std::string_view key) {
  auto tainted = state::with_store(state, kStoreTexts, [](db::Db& db) -> Result<bool> {
    auto flag = db.settings().get_setting(kTaintedSetting);
    if (!flag) return db::store_error(flag.error());
    return flag->has_value();
  });
  if (!tainted.ok()) return Err{tainted.error()};
  if (key != kCredentialKey) return Err{std::string(kUnknownKey)};
  // A flag left from an earlier run meets an empty memory: the answer is then no credential, and
  // not an old keyring entry.
  if (*tainted) return session_get();

  auto entry = credential_entry(key);
  if (!entry) return session_get();
  auto password = entry->get_password();
  if (password) return std::optional<std::string>(std::move(*password));
  // A missing entry is a definite answer, so memory is not consulted. Other keyring errors leave
  // the question open and fall through to the memory copy.
  if (password.error().is(keyring::ErrorKind::NoEntry)) return std::optional<std::string>();
  return session_get();
}

Result<void> delete_credential(state::CoreState& state, std::string_view key,
                               std::optional<std::uint64_t> transition_epoch) {
  auto transition = state.lock_account_transition(transition_epoch);
  if (!transition.ok()) return Err{transition.error()};
  if (key != kCredentialKey) return Err{std::string(kUnknownKey)};

  if (auto entry = credential_entry(key)) {
    auto deleted = entry->delete_credential();
    // An entry that was not there counts as deleted, which lets a repeated delete succeed.
    if (!deleted && !deleted.error().is(keyring::ErrorKind::NoEntry)) {
      // The entry may still hold a live token: keep reads away from it and
      // drop the memory copy, so that nothing of this session is restored.
      (void)set_tainted(state, true);
      (void)session_delete();
      return Err{std::string(kCouldNotClear) + std::string(keyring::kind_text(deleted.error().kind))};
    }
  }
  // The flag goes last: if the memory copy cannot be dropped, the flag stays as it was and the
  // error is returned.
  if (auto cleared = session_delete(); !cleared) return cleared;
  return set_tainted(state, false);
}

Result<void> invalidate_account_session(state::CoreState& state, std::uint64_t transition_epoch) {
  // The memory copy goes under the transition lock too, after the database mutex is released.
  auto transition = state.lock_account_transition(transition_epoch);
  if (!transition.ok()) return Err{transition.error()};
  auto invalidated = state::with_store(state, kStoreTexts,
                                       [](db::Db& db) { return db.accounts().invalidate_account_session(); });
  // When the database step fails the memory copy is kept, and the caller sees the error.
  if (!invalidated) return invalidated;
  return session_delete();
}

Reply store_credential_command(const host::Call&, const std::string& key, const std::string& value,
                               std::optional<std::uint64_t> transition_epoch, const CorePtr& state) {
  auto r = store_credential(*state, key, value, transition_epoch);
  if (!r.ok()) return Err{r.error()};
  return to_json(*r);
}

Reply get_credential_command(const host::Call&, const std::string& key, const CorePtr& state) {
  auto r = get_credential(*state, key);
  if (!r.ok()) return Err{r.error()};
  // Null tells the page that no credential is stored, as opposed to an error while looking.
  return r.value() ? json(*r.value()) : json();
}

Reply delete_credential_command(const host::Call&, const std::string& key,
                                std::optional<std::uint64_t> transition_epoch, const CorePtr& state) {
  return null_or(delete_credential(*state, key, transition_epoch));
}

Reply invalidate_account_session_command(const host::Call&, std::uint64_t transition_epoch, const CorePtr& state) {
  return null_or(invalidate_account_session(*state, transition_epoch));
}

}  // namespace credentials::auth
