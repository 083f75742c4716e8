#include "sync/source_presence.hpp"

#include <filesystem>

#include "store/db_stmt.hpp"
#include "sync/identity.hpp"
#include "sync/store_access.hpp"
#include "watching/fingerprint.hpp"

namespace commands::sync {

Result<bool> relink_source(state::CoreState& state, const std::string& original_path, const std::string& new_path,
                           std::uint64_t transition_epoch) {
  // Read before any lock: a large file must not hold up other commands.
  const auto fingerprint = watcher::compute_fingerprint(std::filesystem::path(new_path));
  if (!fingerprint) return Err{"could not read new source path: " + new_path};
  return with_transition_and_db(state, transition_epoch, [&](db::Db& db) -> Result<bool> {
    const PathIdentity source = source_identity_of_path(db, original_path);
    auto relinked = db.relink_source(source.source_id, new_path, *fingerprint);
    if (!relinked) return Err{relinked.error().display()};
    return *relinked;
  });
}

Result<bool> mark_source_recovered(state::CoreState& state, const std::string& original_path,
                                   std::uint64_t transition_epoch) {
  const auto fingerprint = watcher::compute_fingerprint(std::filesystem::path(original_path));
  return with_transition_and_db(state, transition_epoch, [&](db::Db& db) -> Result<bool> {
    const PathIdentity source = source_identity_of_path(db, original_path);
    auto recovered = db.mark_source_recovered(source.source_id, original_path, fingerprint);
    if (!recovered) return Err{recovered.error().display()};
    return *recovered;
  });
}

Result<void> mark_source_needs_relink(state::CoreState& state, const std::string& original_path,
                                      std::uint64_t transition_epoch) {
  return with_transition_and_db(state, transition_epoch, [&](db::Db& db) -> Result<void> {
    const PathIdentity source = source_identity_of_path(db, original_path);
    auto stmt =
        db::Stmt::prepare(db.connection(), "UPDATE sources SET status='needs_relink', updated_at=unixepoch() WHERE id=?1");
    if (!stmt) return Err{stmt.error().display()};
    stmt->bind(1, source.source_id);
    if (auto r = stmt->run(); !r) return Err{r.error().display()};
    return {};
  });
}

host::Reply relink_source_command(const host::Call&, std::string original_path, std::string new_path,
                                  std::uint64_t transition_epoch, CoreStatePtr state) {
  return json_or_error(relink_source(*state, original_path, new_path, transition_epoch));
}

host::Reply mark_source_recovered_command(const host::Call&, std::string original_path,
                                          std::uint64_t transition_epoch, CoreStatePtr state) {
  return json_or_error(mark_source_recovered(*state, original_path, transition_epoch));
}

host::Reply mark_source_needs_relink_command(const host::Call&, std::string original_path,
                                             std::uint64_t transition_epoch, CoreStatePtr state) {
  return host::null_or(mark_source_needs_relink(*state, original_path, transition_epoch));
}

}  // namespace commands::sync
