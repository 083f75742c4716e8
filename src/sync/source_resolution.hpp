#pragma once

// Which registered source a manuscript path stands for, by the identity rules
// of the source registry (moves, copies, the writer's decisions), and the
// cached fingerprints those rules read (the cache is the run's, in the core
// state). Every caller of the resolution holds the database mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/run_caches.hpp"
#include "store/db.hpp"
#include "support/source_kind.hpp"

namespace syncing {

struct ResolvedSource {
  std::string source_id;  // account-scoped
  std::optional<std::string> fingerprint;
};

// `source_identity_of_path` for the sync engine: a registered path-derived id
// moves to its fingerprinted id, a moved manuscript keeps its source, a copy
// gets an id of its own. Never fails: store errors count as nothing found.
ResolvedSource resolve_source_identity(db::Db& db, state::FingerprintCache& fingerprints, std::string_view path,
                                       support::SourceKind kind);

// The source fingerprint of a path (a bundle's project identity, a
// screenplay's content hash), computed again only when the file it comes from
// (the bundle's manifest, the screenplay) changes device, inode, size or
// modification time. None when it cannot be computed. Any thread; each
// computation is counted in the cache.
std::optional<std::string> cached_fingerprint(state::FingerprintCache& fingerprints, std::string_view path);

}  // namespace syncing
