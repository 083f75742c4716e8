/*
 * Decides whether a project path is a source the store already knows, the same manuscript moved,
 * or a separate copy, and gives it an id. A lookup by path comes first; failing that,
 * `identity_check` matches platform and fingerprint and probes the stored paths of the matches.
 * `source_identity_of_path` turns that verdict into an id, while the conflict commands deal only
 * with the undecided case. A choice stored by `resolve_identity_conflict` is read back by the next
 * `identity_check`, which is how a copy stays settled as separate.
 */
#include "sync/identity.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "diagnostics/log_event.hpp"
#include "store/source_identity.hpp"
#include "support/bounded_probe.hpp"
#include "sync/source_resolution.hpp"
#include "sync/store_access.hpp"

namespace syncing {

namespace {

// Both are the choices accepted from the caller and the texts stored as decisions.
// `identity_check` compares stored decisions with `separate`, so changing that text would make
// settled copies conflict again.
constexpr std::string_view kSeparate = "separate";
constexpr std::string_view kReplace = "replace";

}  // namespace

// Missing needs evidence: the path gives ENOENT and its parent still answers. For
// /mnt/disk/book.txt with /mnt/disk gone as well, both calls fail and the result is Unreachable;
// with only the file gone, it is Missing. The difference matters because Missing lets another path
// take over the source.
StoredPath probe_stored_path(const std::filesystem::path& stored) {
  struct stat st {};
  if (::stat(stored.c_str(), &st) == 0) return StoredPath::Present;
  // `errno` is read before another call can overwrite it. Other errors, such as EACCES, do not
  // show that the file is gone.
  if (errno != ENOENT) return StoredPath::Unreachable;
  const std::filesystem::path parent = stored.parent_path();
  // A bare file name has no parent to ask, so its absence proves nothing.
  if (parent.empty()) return StoredPath::Unreachable;
  return ::stat(parent.c_str(), &st) == 0 ? StoredPath::Missing : StoredPath::Unreachable;
}

std::optional<StoredPath> probe_stored_path_bounded(const std::string& stored, const StoredPathProbe& probe,
                                                    std::chrono::milliseconds limit) {
  return support::bounded_probe::run<StoredPath>(
      stored, [probe](const std::string& p) { return probe(p); }, limit);
}

IdentityCheck identity_check(db::Db& db, std::string_view platform, std::string_view path, std::string_view fingerprint,
                             const BoundedProbe& probe) {
  auto candidates = db.sources_for_fingerprint(platform, fingerprint);
  if (!candidates || candidates->empty()) return {};
  const std::string fallback = candidates->front().first;
  for (const auto& [id, stored] : *candidates) {
    // The path itself is the stored source whatever a probe would say.
    if (stored == path) return {IdentityCheck::Kind::SameSource, id, {}};
    const auto verdict = probe ? probe(stored) : probe_stored_path_bounded(stored);
    // An empty verdict is not equal to Missing, so a probe without an answer goes on to the
    // decision too. With stored paths A missing and B present, A is skipped and B decides; with
    // both missing, the first candidate's id is returned after the loop.
    if (verdict == StoredPath::Missing) continue;
    // Present, unreachable or silent: the stored source may still be there.
    auto decision = db.identity_decision(path, fingerprint);
    // Only a stored `separate` silences the conflict; no decision, a failed read or a stored
    // `replace` leaves it standing.
    if (decision && *decision == kSeparate) return {IdentityCheck::Kind::Separate, {}, {}};
    return {IdentityCheck::Kind::Conflict, id, stored};
  }
  // Every stored path is gone: the manuscript moved.
  return {IdentityCheck::Kind::SameSource, fallback, {}};
}

std::optional<std::pair<std::string, std::string>> find_identity_conflict(db::Db& db,
                                                                          state::FingerprintCache& fingerprints,
                                                                          std::string_view path,
                                                                          support::SourceKind kind) {
  auto registered = db.source_id_for_canonical_path(path);
  // A path already registered under an id is not reported as a conflict. A failed lookup falls
  // through to the fingerprint.
  if (registered && *registered) return std::nullopt;
  const auto fingerprint = cached_fingerprint(fingerprints, path);
  if (!fingerprint) return std::nullopt;
  auto check = identity_check(db, support::platform_of(kind), path, *fingerprint);
  if (check.kind != IdentityCheck::Kind::Conflict) return std::nullopt;
  return std::pair{std::move(check.source_id), std::move(check.stored_path)};
}

PathIdentity source_identity_of_path(db::Db& db, state::FingerprintCache& fingerprints, std::string_view path,
                                     support::SourceKind kind) {
  const std::string_view platform = support::platform_of(kind);
  auto fingerprint = cached_fingerprint(fingerprints, path);
  const auto& scope = db.account_scope();
  auto registered = db.source_id_for_canonical_path(path);
  if (registered && *registered) {
    std::string id = std::move(**registered);
    // An id made from the path alone is exchanged for one made with the fingerprint once that can
    // be had. The new id is used only if the store reports the migration done; otherwise the old
    // one is kept.
    if (db::source_identity::is_path_derived(id) && fingerprint) {
      const std::string moved = db::source_identity::source_id_for_account(platform, fingerprint, path, scope);
      auto migrated = db.migrate_source_id(id, moved);
      if (migrated && *migrated) id = moved;
    }
    return {std::move(id), std::move(fingerprint)};
  }
  if (!fingerprint)
    return {db::source_identity::source_id_for_account(platform, std::nullopt, path, scope), std::nullopt};
  auto check = identity_check(db, platform, path, *fingerprint);
  switch (check.kind) {
    case IdentityCheck::Kind::NoMatch:
      // Braced initialisers are evaluated left to right, so the id is built from `fingerprint`
      // before it is moved out.
      return {db::source_identity::source_id_for_account(platform, fingerprint, path, scope), std::move(fingerprint)};
    case IdentityCheck::Kind::SameSource: return {std::move(check.source_id), std::move(fingerprint)};
    case IdentityCheck::Kind::Conflict:
    case IdentityCheck::Kind::Separate: break;
  }
  // Never the stored source's id: the copy gets one of its own.
  return {db::source_identity::source_id_for_account(platform, std::nullopt, path, scope), std::move(fingerprint)};
}

nlohmann::ordered_json to_json(const IdentityConflictInfo& info) {
  nlohmann::ordered_json j;
  j["stored_path"] = info.stored_path;
  j["new_path"] = info.new_path;
  return j;
}

Result<std::optional<IdentityConflictInfo>> get_identity_conflict(state::CoreState& state,
                                                                  const std::string& project_path,
                                                                  std::uint64_t transition_epoch) {
  return state::with_transition_and_store(
      state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<std::optional<IdentityConflictInfo>> {
        auto conflict = find_identity_conflict(db, state.fingerprints, project_path, support::kind_of(project_path));
        if (!conflict) return std::optional<IdentityConflictInfo>();
        return std::optional(IdentityConflictInfo{std::move(conflict->second), project_path});
      });
}

Result<bool> resolve_identity_conflict(state::CoreState& state, const std::string& project_path,
                                       const std::string& choice, std::uint64_t transition_epoch) {
  return state::with_transition_and_store(state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<bool> {
    if (choice != kReplace && choice != kSeparate) return Err{std::string(kUnknownIdentityChoice)};
    // Worked out afresh here, since the conflict may have gone since the caller saw it; false then
    // means there was nothing to resolve.
    auto conflict = find_identity_conflict(db, state.fingerprints, project_path, support::kind_of(project_path));
    if (!conflict) return false;
    const auto fingerprint = cached_fingerprint(state.fingerprints, project_path);
    if (!fingerprint) return false;
    // Relinking comes before the decision is stored: if it fails or reports false, the function
    // leaves without recording `replace`. For `separate` nothing is relinked and only the decision
    // is written.
    if (choice == kReplace) {
      auto relinked = db.relink_source(conflict->first, project_path, *fingerprint);
      if (!relinked) return Err{diagnostics::log_event::error_kind(relinked.error())};
      if (!*relinked) return false;
    }
    if (auto stored = db.set_identity_decision(project_path, *fingerprint, choice); !stored) {
      return Err{diagnostics::log_event::error_kind(stored.error())};
    }
    return true;
  });
}

host::Reply get_identity_conflict_command(const host::Call&, const std::string& project_path,
                                          std::uint64_t transition_epoch,
                                          const std::shared_ptr<state::CoreState>& state) {
  auto conflict = get_identity_conflict(*state, project_path, transition_epoch);
  if (!conflict) return Err{conflict.error()};
  return *conflict ? to_json(**conflict) : host::json();
}

host::Reply resolve_identity_conflict_command(const host::Call&, const std::string& project_path,
                                              const std::string& choice, std::uint64_t transition_epoch,
                                              const std::shared_ptr<state::CoreState>& state) {
  return json_or_error(resolve_identity_conflict(*state, project_path, choice, transition_epoch));
}

}  // namespace syncing
