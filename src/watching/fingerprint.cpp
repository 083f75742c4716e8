/*
 * Answers three questions with plain values that can be compared: has a file's metadata moved, is
 * its content new, and which project does it belong to. The content answers rest on one SHA-256
 * function, so hashes made here can be compared with each other.
 */
#include "watching/fingerprint.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "source_files/binder_watch.hpp"
#include "source_files/source_guard.hpp"
#include "store/project_identity.hpp"
#include "support/sha256.hpp"

namespace watching {

std::optional<StatFingerprint> stat_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  StatFingerprint fp;
  fp.len = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is unknown for settling purposes.
  if (st.st_mtim.tv_sec >= 0) {
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    fp.modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                  static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return fp;
}

std::string content_hash(std::string_view bytes) { return support::hash::sha256_hex(bytes); }

std::optional<std::string> compute_fingerprint(const std::filesystem::path& source) {
  std::error_code ec;
  // A failed query counts as "not a folder"; the path is then read as a file, and a failure there
  // gives none.
  if (std::filesystem::is_directory(source, ec)) {
    auto manifest = source_files::binder_watch::locate_scrivx_manifest(source);
    if (!manifest.ok()) return std::nullopt;
    auto text = source_files::source_guard::read_source_to_string(*manifest);
    if (!text.ok()) return std::nullopt;
    if (auto identity = db::project_identity::scrivx_identity(*text)) return identity;
    return content_hash(*text);
  }
  auto text = source_files::source_guard::read_source_to_string(source);
  if (!text.ok()) return std::nullopt;
  return content_hash(*text);
}

std::string change_id(std::vector<std::pair<std::string, std::string>> documents) {
  // The pairs (b, 2) and (a, 1) are hashed as "a:1\nb:2\n" in either order of arrival.
  std::sort(documents.begin(), documents.end());
  std::string joined;
  for (const auto& [uuid, hash] : documents) {
    joined += uuid;
    joined += ':';
    joined += hash;
    joined += '\n';
  }
  return content_hash(joined);
}

// Keeps just the latest hash, so content going from A to B and back to A is a change each time.
bool ContentDedupe::changed(const std::string& key, const std::string& hash) {
  const auto it = last_.find(key);
  if (it != last_.end() && it->second == hash) return false;
  last_.insert_or_assign(key, hash);
  return true;
}

}  // namespace watching
