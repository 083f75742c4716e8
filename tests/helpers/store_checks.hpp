#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/db_test_access.hpp"
#include "helpers/sqlite_file.hpp"
#include "store/db.hpp"

namespace test_support {

// The file holds no dangling reference and passes SQLite's own check, and
// the store's connection is not left inside a transaction.
inline void expect_sound(SqliteFile& raw, db::Db& store) {
  EXPECT_EQ(raw.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(db::DbTestAccess::in_transaction(store)) << "store left inside a transaction";
}

// Unwraps a store result; a store error ends the test with the store's text.
template <class T>
T must(db::StoreResult<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().display());
  return std::move(*result);
}

inline void must_ok(const db::StoreResult<void>& result) {
  if (!result.ok()) throw std::runtime_error(result.error().display());
}

}  // namespace test_support
