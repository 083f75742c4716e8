#pragma once

// The tests' seam into db::Db: its connection, its statement cache, its
// transaction steps and the ladder's fault injection, which the store keeps
// private from the program.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace db {

struct DbTestAccess {
  static sqlite3* connection(const Db& db) { return db.conn_; }
  static bool in_transaction(const Db& db) { return sqlite3_get_autocommit(db.conn_) == 0; }
  // Runs SQL on the store's own connection, inside whatever it has open.
  static StoreResult<void> exec(Db& db, const std::string& sql) { return db::exec(db.conn_, sql.c_str()); }
  static StoreResult<Stmt> statement(Db& db, std::string_view sql) { return db.statement(sql); }
  static void rollback(Db& db) { db.rollback(); }
  static StoreResult<Db> open_with_fault(const std::string& path, LadderFault fault) {
    return Db::open_impl(path, fault);
  }
};

}  // namespace db
