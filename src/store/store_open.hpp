#pragma once

// Opening the store at start (and again later in a run that has none) so
// that a file the program cannot trust is never written to: a damaged file
// (not a database, or one SQLite's quick check finds damage in) is moved
// aside whole beside it, under a dated name that never replaces another,
// and a fresh store is made; a file of a newer version's shape is left as it
// is; a folder the program cannot write is told as read-only. What happened
// is answered as a `StoreReport` for the page to tell the writer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace db {

enum class StoreFault {
  None,          // the store is open
  KeptDamaged,   // the damaged file was moved to `kept_path`; a fresh store is open (when one could be made)
  NewerVersion,  // the file has a shape this program does not know; left as it is, no store
  ReadOnly,      // the store's folder (or file) cannot be written; no store
  Unavailable,   // any other failure (a full disk, a lock held too long); no store, tried again later
};

// "ok", "kept_damaged", "newer_version", "read_only", "unavailable".
std::string_view fault_name(StoreFault fault);

struct StoreReport {
  StoreFault fault = StoreFault::None;
  // The store's path.
  std::string path;
  // KeptDamaged: the full path the damaged file now has.
  std::string kept_path;
  // Why: "not_a_database", "failed_check" (KeptDamaged), the missing
  // "table.column" (NewerVersion), or SQLite's error text.
  std::string detail;
};

struct OpenedStore {
  std::optional<Db> db;
  StoreReport report;
};

// The name beside `path` a damaged store is moved to: "<path>.damaged-" and
// the UTC time as 20261219T093000Z.
std::string damaged_path(const std::string& path, std::chrono::system_clock::time_point at);

// The settings key of the fresh store that records the damaged file it
// replaced: {"kept":"<file name>","reason":"…","at":<Unix seconds>}.
inline constexpr std::string_view kStoreDamageKeptKey = "store_damage_kept";

// Opens `path` as above. A damaged file's SQLite side files (its journal,
// WAL and shared memory) go with it, so the fresh store is not rolled back
// into the old one. Any thread; `path` is not open elsewhere in this process.
OpenedStore open_store(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace db
