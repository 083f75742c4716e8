#pragma once

// The refresh-token store: the one credential the web interface keeps across
// runs, held in the OS keyring, or in this process's memory when the keyring
// cannot take it. The settings flag `credential_tainted` routes reads to
// memory while it is present; a flag left by a memory-only run therefore
// restores nothing after a restart. The credential's value never reaches a
// log, an error text or the database.
//
// Locks: the account-transition lock (store, delete, invalidate hold it for
// the whole call), then the database mutex, held only around one store call;
// keyring calls run without the database mutex, and the memory store's own
// mutex is never held together with it. Commands run on the dispatcher thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"

namespace credentials::auth {

inline constexpr std::string_view kCredentialKey = "quillory_refresh_token";
inline constexpr std::string_view kTaintedSetting = "credential_tainted";
inline constexpr std::string_view kUnknownKey = "unknown credential key";
inline constexpr std::string_view kDatabaseUnavailable = "local database unavailable";
// What these commands answer when the database cannot be reached.
inline constexpr state::StoreTexts kStoreTexts{state::kPoisonedLock, kDatabaseUnavailable};
// Followed by the keyring failure's kind.
inline constexpr std::string_view kCouldNotClear = "could not clear the stored credential: ";

// Where store_credential put the value: {"durable":…,"backend":…}.
struct CredentialStorage {
  bool durable = false;
  std::string backend;  // "os_keyring" or "session_memory"
  bool operator==(const CredentialStorage&) const = default;
};
host::json to_json(const CredentialStorage& storage);

// The process's memory copy of the credential. Error: the poisoned-lock text.
Result<std::optional<std::string>> session_get();
Result<void> session_delete();

// Errors: the transition lock's texts, "unknown credential key", the
// database's (poisoned, unavailable, or its error text). The credential is
// written before the flag: a database failure leaves it stored.
Result<CredentialStorage> store_credential(state::CoreState& state, std::string_view key, std::string_view value,
                                           std::optional<std::uint64_t> transition_epoch);

// The stored value or none; takes no transition lock. Errors: the database's,
// then "unknown credential key".
Result<std::optional<std::string>> get_credential(state::CoreState& state, std::string_view key);

// Deletes the keyring entry by its attributes, without reading it, then the
// memory copy and the flag. When the entry may remain (any keyring failure
// but "no entry"), the memory copy goes, the flag is set instead of removed
// and "could not clear the stored credential: {kind}" is returned.
Result<void> delete_credential(state::CoreState& state, std::string_view key,
                               std::optional<std::uint64_t> transition_epoch);

// Sets the flag and forgets the last account scope (one transaction), then
// drops the memory copy; the keyring entry stays but is no longer read.
Result<void> invalidate_account_session(state::CoreState& state, std::uint64_t transition_epoch);

// --- command adapters ---
using CorePtr = std::shared_ptr<state::CoreState>;
host::Reply store_credential_command(const host::Call& call, const std::string& key, const std::string& value,
                                     std::optional<std::uint64_t> transition_epoch, const CorePtr& state);
host::Reply get_credential_command(const host::Call& call, const std::string& key, const CorePtr& state);
host::Reply delete_credential_command(const host::Call& call, const std::string& key,
                                      std::optional<std::uint64_t> transition_epoch, const CorePtr& state);
host::Reply invalidate_account_session_command(const host::Call& call, std::uint64_t transition_epoch,
                                               const CorePtr& state);

}  // namespace credentials::auth
