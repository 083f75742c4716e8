#pragma once

// Whether a watched file has stopped changing (stat fingerprints), whether
// its content is new (content hashes and the per-watcher dedupe), and which
// project a source is (source fingerprints). Stateless functions may be called
// from any thread; a `ContentDedupe` belongs to one watcher thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace watching {

// A cheap snapshot of a file's metadata; equal snapshots taken at least
// 1.5 s apart mean the file has settled.
struct StatFingerprint {
  unsigned __int128 modified = 0;  // ns since 1970; 0 when unknown or before 1970
  std::uint64_t len = 0;
  bool operator==(const StatFingerprint&) const = default;
};

// One metadata query, following links; none when the file cannot be queried.
std::optional<StatFingerprint> stat_fingerprint(const std::filesystem::path& path);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string content_hash(std::string_view bytes);

// The project identity of a bundle's single manifest (or the manifest's
// content hash when it carries none), or the content hash of a Final Draft
// file. Every failure, safe-reading refusals included, gives none.
std::optional<std::string> compute_fingerprint(const std::filesystem::path& source);

// The content hash of "uuid:hash\n" lines sorted by UUID, then hash: one hash
// for a batch whatever order its documents settled in.
std::string change_id(std::vector<std::pair<std::string, std::string>> documents);

// The hash last reported per key (document UUID, or a screenplay's path).
class ContentDedupe {
 public:
  // True, and remembered, when `hash` is not the one recorded for `key`.
  bool changed(const std::string& key, const std::string& hash);
  void remove(const std::string& key) { last_.erase(key); }
  void clear() { last_.clear(); }

 private:
  std::map<std::string, std::string, std::less<>> last_;
};

}  // namespace watching
