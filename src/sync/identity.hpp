#pragma once

// Which registered source a manuscript path belongs to. A source is known by
// its fingerprint, not its path: a path that is not registered but whose
// fingerprint a stored source carries was moved there (every stored path is
// gone), copied there (a stored path still exists: the writer decides), or
// already decided. Stored paths are probed on short-lived threads, at most
// one per path at a time and at most 2 s per path; the waiting side holds no
// lock of the probe table. Every function here except the probes and the
// commands runs with the database mutex held by its caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "store/db.hpp"
#include "support/result.hpp"
#include "support/source_kind.hpp"

namespace syncing {

inline constexpr std::string_view kUnknownIdentityChoice = "unknown identity choice";

// What probing a stored path found.
enum class StoredPath {
  Present,      // its metadata can be read
  Missing,      // it does not exist, and its parent folder can be read
  Unreachable,  // any other failure: no parent, an unreadable parent, another error
};

// One probe, following links. Any thread; may block as long as the file
// system does.
StoredPath probe_stored_path(const std::filesystem::path& stored);

// The probe on a detached thread, waited for at most `limit`; none when it
// did not answer in time. A caller arriving while a probe of the same path is
// in flight waits for that probe's answer instead of starting another. A
// thread that cannot be started counts as Unreachable.
using StoredPathProbe = std::function<StoredPath(const std::filesystem::path&)>;
std::optional<StoredPath> probe_stored_path_bounded(const std::string& stored,
                                                    const StoredPathProbe& probe = probe_stored_path,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(2));

// The outcome of matching a fingerprinted path against the stored sources.
struct IdentityCheck {
  enum class Kind {
    NoMatch,     // no stored source of the platform has the fingerprint (or they could not be read)
    SameSource,  // the path is the stored source: same path, or every stored path is gone
    Conflict,    // a source with the fingerprint still exists (or may) under another path
    Separate,    // the writer decided this path is a separate source
  };
  Kind kind = Kind::NoMatch;
  std::string source_id;    // SameSource, Conflict
  std::string stored_path;  // Conflict
  bool operator==(const IdentityCheck&) const = default;
};

// Never fails: a store error counts as nothing found (a failed decision
// lookup as no decision). `probe` stands in for the bounded probe in tests.
using BoundedProbe = std::function<std::optional<StoredPath>(const std::string&)>;
IdentityCheck identity_check(db::Db& db, std::string_view platform, std::string_view path, std::string_view fingerprint,
                             const BoundedProbe& probe = {});

// The pending conflict of a path: (stored source id, stored path). None when
// the path is registered, cannot be fingerprinted or matches without conflict.
// `fingerprints`: the run's cache, from the core state.
std::optional<std::pair<std::string, std::string>> find_identity_conflict(db::Db& db,
                                                                          state::FingerprintCache& fingerprints,
                                                                          std::string_view path,
                                                                          support::SourceKind kind);

// The account-scoped source id a path stands for, and the path's fingerprint.
// A registered path-derived id is moved to its fingerprinted id once the path
// has a fingerprint (kept when the move is refused or fails). Never fails.
struct PathIdentity {
  std::string source_id;
  std::optional<std::string> fingerprint;
  bool operator==(const PathIdentity&) const = default;
};
PathIdentity source_identity_of_path(db::Db& db, state::FingerprintCache& fingerprints, std::string_view path,
                                     support::SourceKind kind);

// {"stored_path", "new_path"}, or none when no conflict is pending.
struct IdentityConflictInfo {
  std::string stored_path;
  std::string new_path;
  bool operator==(const IdentityConflictInfo&) const = default;
};
nlohmann::ordered_json to_json(const IdentityConflictInfo& info);

Result<std::optional<IdentityConflictInfo>> get_identity_conflict(state::CoreState& state,
                                                                  const std::string& project_path,
                                                                  std::uint64_t transition_epoch);
// "replace" points the stored source at the new path; "separate" keeps them
// apart. Both store the decision. False when nothing was pending (or the
// store refused the relink); store failures answer with the error's kind.
Result<bool> resolve_identity_conflict(state::CoreState& state, const std::string& project_path,
                                       const std::string& choice, std::uint64_t transition_epoch);

host::Reply get_identity_conflict_command(const host::Call& call, const std::string& project_path,
                                          std::uint64_t transition_epoch,
                                          const std::shared_ptr<state::CoreState>& state);
host::Reply resolve_identity_conflict_command(const host::Call& call, const std::string& project_path,
                                              const std::string& choice, std::uint64_t transition_epoch,
                                              const std::shared_ptr<state::CoreState>& state);

}  // namespace syncing
