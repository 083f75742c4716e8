#include "sync/source_resolution.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "source_files/binder_watch.hpp"
#include "sync/identity.hpp"
#include "watching/fingerprint.hpp"

namespace syncing {

namespace {

// What the fingerprint was computed from; any difference recomputes it.
struct FileKey {
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

struct CachedFingerprint {
  FileKey key;
  std::optional<std::string> fingerprint;
};

// Enough for every registered source; past it the cache starts afresh.
constexpr std::size_t kMaxCachedPaths = 1024;

std::mutex g_cache_mu;
std::unordered_map<std::string, CachedFingerprint>& cache() {
  static std::unordered_map<std::string, CachedFingerprint> entries;
  return entries;
}
std::atomic<std::uint64_t> g_computations{0};

// The file a path's fingerprint is read from: a bundle's manifest, or the path itself.
std::optional<FileKey> file_key(const std::filesystem::path& path) {
  std::filesystem::path file = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    auto manifest = source_files::binder_watch::locate_scrivx_manifest(path);
    if (!manifest) return std::nullopt;
    file = *manifest;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileKey{file.string(), st.st_dev, st.st_ino, st.st_size,
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

ResolvedSource resolve_source_identity(db::Db& db, std::string_view path) {
  auto identity = source_identity_of_path(db, path);
  return {std::move(identity.source_id), std::move(identity.fingerprint)};
}

std::optional<std::string> cached_fingerprint(std::string_view path) {
  const std::string key_path(path);
  auto key = file_key(key_path);
  if (key) {
    std::lock_guard lock(g_cache_mu);
    const auto it = cache().find(key_path);
    if (it != cache().end() && it->second.key == *key) return it->second.fingerprint;
  }
  g_computations.fetch_add(1, std::memory_order_relaxed);
  auto fingerprint = watching::compute_fingerprint(key_path);
  // Stamped with the key taken before the read: a write in between changes
  // the key, so the next call computes again.
  if (key) {
    std::lock_guard lock(g_cache_mu);
    if (cache().size() >= kMaxCachedPaths) cache().clear();
    cache().insert_or_assign(key_path, CachedFingerprint{std::move(*key), fingerprint});
  }
  return fingerprint;
}

std::uint64_t fingerprint_computations() { return g_computations.load(std::memory_order_relaxed); }

}  // namespace syncing
