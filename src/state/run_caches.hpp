#pragma once

// What the sync engine keeps for the length of a run, held by the core state
// beside the database: each source's fingerprint with the file state it was
// computed from, each path's parse generation, and the plans the page fetches
// in pages. All start empty with the state; any thread may call them.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace state {

// The file a fingerprint is read from (a bundle's manifest, or the
// screenplay) as stat reported it before the read.
struct FileStamp {
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Fingerprints by path, each valid while its file keeps the stamp it was
// computed under. Enough room for every registered source; past it the cache
// starts afresh.
class FingerprintCache {
 public:
  static constexpr std::size_t kMaxPaths = 1024;

  // The fingerprint stored for `path` (none when it could not be computed),
  // if it was computed under `stamp`; nothing otherwise.
  std::optional<std::optional<std::string>> find(const std::string& path, const FileStamp& stamp) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
    return it->second.fingerprint;
  }
  void store(const std::string& path, FileStamp stamp, std::optional<std::string> fingerprint) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxPaths) entries_.clear();
    entries_.insert_or_assign(path, Entry{std::move(stamp), std::move(fingerprint)});
  }

  // How many fingerprints were computed rather than found here.
  void count_computation() { computations_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t computations() const { return computations_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    FileStamp stamp;
    std::optional<std::string> fingerprint;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::atomic<std::uint64_t> computations_{0};
};

// Per project path (taken as given), a counter a sync bumps before it parses
// and checks again before it writes: a newer sync, or a removal of the
// source, in between makes its result stale.
class ParseGenerations {
 public:
  // The path's next generation; the first is 1.
  std::uint64_t bump(const std::string& path) {
    std::lock_guard lock(mu_);
    return ++by_path_[path];
  }
  // The path's current generation, 0 before its first bump.
  std::uint64_t current(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = by_path_.find(path);
    return it == by_path_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> by_path_;  // guarded by mu_
};

// The last paged plan of each path: its lists as JSON text, one element after
// another, kept from the sync that made it until the page has read them (the
// sync's completion) or a later sync of the path replaces them. A plan is
// named by a token (the sync's parse generation), so a page asked of a
// replaced plan is refused rather than taken from the newer one.
class PlanPages {
 public:
  // Room for every source syncing at once; past it the oldest plan goes.
  static constexpr std::size_t kMaxPlans = 16;

  // One list: element i is text[ends[i - 1], ends[i]) (from 0 for the first).
  struct List {
    std::string text;
    std::vector<std::size_t> ends;
    void close_element() { ends.push_back(text.size()); }
    std::size_t size() const { return ends.size(); }
    // Elements [offset, offset + limit), joined by commas.
    std::string slice(std::size_t offset, std::size_t limit) const {
      std::string out;
      for (std::size_t i = offset; i < ends.size() && i - offset < limit; ++i) {
        if (i > offset) out += ',';
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        out.append(text, begin, ends[i] - begin);
      }
      return out;
    }
  };
  struct Plan {
    std::uint64_t token = 0;
    List changed_units;
    List accepted_unit_hashes;
  };

  void keep(const std::string& path, Plan plan) {
    std::lock_guard lock(mu_);
    std::erase_if(plans_, [&](const auto& kept) { return kept.first == path; });
    if (plans_.size() >= kMaxPlans) plans_.erase(plans_.begin());
    plans_.emplace_back(path, std::move(plan));
  }
  // The elements [offset, offset + limit) of the list that `pick` chooses,
  // joined by commas; none when the path has no plan of that token.
  template <class Pick>
  std::optional<std::string> slice(const std::string& path, std::uint64_t token, Pick&& pick, std::size_t offset,
                                   std::size_t limit) const {
    std::lock_guard lock(mu_);
    for (const auto& [kept_path, plan] : plans_) {
      if (kept_path == path && plan.token == token) return pick(plan).slice(offset, limit);
    }
    return std::nullopt;
  }
  void forget(const std::string& path) {
    std::lock_guard lock(mu_);
    std::erase_if(plans_, [&](const auto& kept) { return kept.first == path; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Plan>> plans_;  // oldest first; guarded by mu_
};

}  // namespace state
