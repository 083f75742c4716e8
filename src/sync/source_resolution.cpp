#include "sync/source_resolution.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "source_files/binder_watch.hpp"
#include "sync/identity.hpp"
#include "watching/fingerprint.hpp"

namespace syncing {

namespace {

// The file a path's fingerprint is read from: a bundle's manifest, or the path itself.
std::optional<state::FileStamp> file_stamp(const std::filesystem::path& path) {
  std::filesystem::path file = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    auto manifest = source_files::binder_watch::locate_scrivx_manifest(path);
    if (!manifest) return std::nullopt;
    file = *manifest;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return state::FileStamp{file.string(), st.st_dev, st.st_ino, st.st_size,
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

ResolvedSource resolve_source_identity(db::Db& db, state::FingerprintCache& fingerprints, std::string_view path) {
  auto identity = source_identity_of_path(db, fingerprints, path);
  return {std::move(identity.source_id), std::move(identity.fingerprint)};
}

std::optional<std::string> cached_fingerprint(state::FingerprintCache& fingerprints, std::string_view path) {
  const std::string key_path(path);
  auto stamp = file_stamp(key_path);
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
