#pragma once

// Which registered source a manuscript path stands for. The source registry
// owns the full identity rules (moves, copies, the writer's decisions) and
// installs them here; until it does, a path is its registered source, or the
// id its fingerprint (or, without one, its path) gives in the current scope.
// Every caller holds the database mutex.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace commands::sync {

struct ResolvedSource {
  std::string source_id;  // account-scoped
  std::optional<std::string> fingerprint;
};

using SourceIdentityResolver = std::function<ResolvedSource(db::Db&, std::string_view path)>;
// Installs the registry's resolution; an empty function restores the default.
void set_source_identity_resolver(SourceIdentityResolver resolver);
// Never fails: store errors count as nothing found.
ResolvedSource resolve_source_identity(db::Db& db, std::string_view path);

// The source fingerprint of a path (a bundle's project identity, a
// screenplay's content hash), computed again only when the file it comes from
// (the bundle's manifest, the screenplay) changes device, inode, size or
// modification time. None when it cannot be computed. Any thread.
std::optional<std::string> cached_fingerprint(std::string_view path);
// How many times a fingerprint was computed rather than taken from the cache.
std::uint64_t fingerprint_computations();

}  // namespace commands::sync
