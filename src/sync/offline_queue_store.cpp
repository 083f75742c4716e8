/*
 * Keeps each offline queue as one redacted settings value, under a key made from the held account
 * scope and an optional caller key. Saving, loading and clearing pass the caller's transition
 * epoch along with their store work and build the key through the same function, so a queue saved
 * under one scope is looked up under that scope. The sweep works on a bare database instead and
 * goes through the stored keys of all scopes.
 */
#include "sync/offline_queue_store.hpp"

#include <vector>

#include "diagnostics/logging.hpp"
#include "state/core_state.hpp"
#include "store/offline_queue.hpp"
#include "store/source_identity.hpp"
#include "sync/identity.hpp"
#include "sync/store_access.hpp"

namespace syncing {

namespace {

// The sweep finds stored queues by this prefix, so a change here leaves queues under the old name
// outside its reach.
constexpr std::string_view kBase = "offline_queue";

}  // namespace

std::string offline_queue_setting_key(const db::Db& db, std::string_view key) {
  std::string base(kBase);
  if (!key.empty()) {
    base += ':';
    base += key;
  }
  return db::source_identity::account_scoped_key(db.account_scope(), base);
}

Result<void> save_offline_queue(state::CoreState& state, std::string_view key, std::string_view queue_json,
                                std::uint64_t transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<void> {
    // An empty key names no path and skips the lookup. The check sits inside the callback because
    // the lookup needs the database mutex held; a refusal leaves the stored queue untouched.
    if (!key.empty() && find_identity_conflict(db, state.fingerprints, key, support::kind_of(key))) {
      return Err{std::string(kIdentityChoiceRequired)};
    }
    const std::string redacted = db::offline_queue::redact_queue_json(queue_json);
    if (auto r = db.set_setting(offline_queue_setting_key(db, key), redacted); !r) return db::store_error(r.error());
    return {};
  });
}

Result<std::optional<std::string>> load_offline_queue(state::CoreState& state, std::string_view key,
                                                      std::uint64_t transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts,
                                          [&](db::Db& db) -> Result<std::optional<std::string>> {
                                            auto v = db.get_setting(offline_queue_setting_key(db, key));
                                            if (!v) return db::store_error(v.error());
                                            return std::move(v).value();
                                          });
}

Result<void> clear_offline_queue(state::CoreState& state, std::string_view key, std::uint64_t transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<void> {
    if (auto r = db.delete_setting(offline_queue_setting_key(db, key)); !r) return db::store_error(r.error());
    return {};
  });
}

std::uint64_t purge_persisted_offline_queue_content(db::Db& db) {
  const std::string target = diagnostics::logging::target("commands::sync");
  auto plain = db.setting_keys_with_prefix(kBase);
  auto scoped = db.setting_keys_with_prefix(std::string(db::source_identity::kAccountKeyMarker));
  if (!plain || !scoped) {
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Error)) {
      diagnostics::logging::error(target, "offline-queue redaction sweep could not list settings keys");
    }
    return 0;
  }
  std::vector<std::string> keys = std::move(plain).value();
  for (auto& k : scoped.value()) {
    // The search starts at 5 to pass the colon of "acct:" and find the one that ends the scope: in
    // "acct:u1:offline_queue:/a" it stops at 7, and the rest starts with the base name.
    const auto colon = k.find(':', 5);
    if (colon != std::string::npos && std::string_view(k).substr(colon + 1).starts_with(kBase)) keys.push_back(k);
  }

  std::uint64_t rewritten = 0;
  std::uint64_t deleted = 0;
  for (const auto& key : keys) {
    auto stored = db.get_setting(key);
    if (!stored || !stored.value()) continue;
    const std::string redacted = db::offline_queue::redact_queue_json(*stored.value());
    // An already redacted value is not written or counted, so a store with nothing to redact also
    // skips the vacuum below.
    if (redacted == *stored.value()) continue;
    // A value that cannot be rewritten is deleted: losing the queue is preferred to keeping its
    // unredacted text.
    if (db.set_setting(key, redacted)) {
      ++rewritten;
    } else if (db.delete_setting(key)) {
      ++deleted;
    }
  }
  if (rewritten == 0 && deleted == 0) return 0;
  (void)db.vacuum();
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Info)) {
    diagnostics::logging::info(target, "offline-queue redaction sweep: redacted " + std::to_string(rewritten) +
                                           " blob(s) in place, deleted " + std::to_string(deleted) +
                                           " blob(s) that could not be rewritten");
  }
  return rewritten + deleted;
}

}  // namespace syncing
