#include "sync/source_resolution.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "source_files/binder_watch.hpp"
#include "sync/identity.hpp"
#include "watching/fingerprint.hpp"

namespace syncing {

namespace {}  // namespace

ResolvedSource resolve_source_identity(db::Db& db, state::FingerprintCache& fingerprints, std::string_view path,
                                       support::SourceKind kind) {
  auto identity = source_identity_of_path(db, fingerprints, path, kind);
  return {std::move(identity.source_id), std::move(identity.fingerprint)};
}

std::optional<std::string> cached_fingerprint(state::FingerprintCache& fingerprints, std::string_view path) {
  const std::string key_path(path);
  auto stamp = watching::fingerprint_stamp(key_path);
  if (stamp) {
    if (auto found = fingerprints.find(key_path, *stamp)) return std::move(*found);
  }
  fingerprints.count_computation();
  auto fingerprint = watching::compute_fingerprint(key_path);
  // Stamped as the file was before the read: a write in between changes the
  // stamp, so the next call computes again.
  if (stamp) fingerprints.store(key_path, std::move(*stamp), fingerprint);
  return fingerprint;
}

}  // namespace syncing
