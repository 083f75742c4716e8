/*
 * Updates the stored record of a source whose file moved, came back or went missing, and wraps
 * each update as a command reply. Each update resolves the original path to a source id and
 * changes that id's record within one `with_transition_and_store` call, so both steps work on the
 * same store state. Relinking and recovery read the file's fingerprint beforehand, while marking a
 * source as needing relink computes none of its own.
 */
#include "sync/source_presence.hpp"

#include <filesystem>

#include "sync/identity.hpp"
#include "sync/store_access.hpp"
#include "watching/fingerprint.hpp"

namespace syncing {

// The source is looked up by its old path and that path's kind; the new path only supplies the
// fingerprint and the value to store. A refusal by the store comes back as the value false, not as
// an error.
Result<bool> relink_source(state::CoreState& state, const std::string& original_path, const std::string& new_path,
                           std::uint64_t transition_epoch) {
  // Read before any lock: a large file must not hold up other commands.
  const auto fingerprint = watching::compute_fingerprint(std::filesystem::path(new_path));
  // Relinking cannot go on without a fingerprint to hand to the store, so this returns before any
  // lock is taken and leaves the store untouched.
  if (!fingerprint) return Err{"could not read new source path: " + new_path};
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<bool> {
    const PathIdentity source = source_identity_of_path(db, state.fingerprints, original_path,
                                                        support::kind_of(original_path));
    auto relinked = db.relink_source(source.source_id, new_path, *fingerprint);
    if (!relinked) return db::store_error(relinked.error());
    return *relinked;
  });
}

Result<bool> mark_source_recovered(state::CoreState& state, const std::string& original_path,
                                   std::uint64_t transition_epoch) {
  const auto fingerprint = watching::compute_fingerprint(std::filesystem::path(original_path));
  // Unlike in `relink_source`, a missing fingerprint does not end the call: the empty optional is
  // passed on and the store decides what it means for the recovery.
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<bool> {
    const PathIdentity source = source_identity_of_path(db, state.fingerprints, original_path,
                                                        support::kind_of(original_path));
    auto recovered = db.mark_source_recovered(source.source_id, original_path, fingerprint);
    if (!recovered) return db::store_error(recovered.error());
    return *recovered;
  });
}

Result<void> mark_source_needs_relink(state::CoreState& state, const std::string& original_path,
                                      std::uint64_t transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<void> {
    const PathIdentity source = source_identity_of_path(db, state.fingerprints, original_path,
                                                        support::kind_of(original_path));
    if (auto r = db.mark_source_needs_relink(source.source_id); !r) return db::store_error(r.error());
    return {};
  });
}

host::Reply relink_source_command(const host::Call&, const std::string& original_path, const std::string& new_path,
                                  std::uint64_t transition_epoch, const CoreStatePtr& state) {
  return json_or_error(relink_source(*state, original_path, new_path, transition_epoch));
}

host::Reply mark_source_recovered_command(const host::Call&, const std::string& original_path,
                                          std::uint64_t transition_epoch, const CoreStatePtr& state) {
  return json_or_error(mark_source_recovered(*state, original_path, transition_epoch));
}

host::Reply mark_source_needs_relink_command(const host::Call&, const std::string& original_path,
                                             std::uint64_t transition_epoch, const CoreStatePtr& state) {
  // `null_or` rather than `json_or_error`, as a `Result<void>` has no value to turn into JSON.
  return host::null_or(mark_source_needs_relink(*state, original_path, transition_epoch));
}

}  // namespace syncing
