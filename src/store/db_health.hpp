#pragma once

// What the opening of the store (store_open) reads before it trusts a file:
// SQLite's quick check and whether the file has this program's tables and
// columns. Reached as `db.health()`.

#include <chrono>
#include <string>
#include <vector>

#include "store/db.hpp"

namespace db {

// The health checks of one connection (db_health.cpp). Same thread rules as
// the connection.
class Health {
 public:
  explicit Health(Db& db) : db_(&db) {}

  // "PRAGMA quick_check", given up once `limit` has passed (a very large
  // store): false when it names damage, true when it answers "ok" or runs
  // out of time. A file too damaged to be read answers its SQLite error.
  StoreResult<bool> passes_quick_check(std::chrono::milliseconds limit);
  // The tables and columns of this program's shape that the file lacks, as
  // "table.column" ("table" for a missing table); empty: the shape is ours
  // (extra columns or tables of a newer version are allowed).
  StoreResult<std::vector<std::string>> missing_shape();

 private:
  Db* db_;
};

inline Health Db::health() { return Health(*this); }

}  // namespace db
