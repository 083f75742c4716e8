#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "store/db_error.hpp"

namespace db {

// The last error of a connection as a store error.
Error last_error(sqlite3* conn);

// Runs one or more statements without parameters.
StoreResult<void> exec(sqlite3* conn, const char* sql);

// One prepared statement with numbered parameters (?1, ?2 …). A bind failure
// is kept and reported by the next step.
class Stmt {
 public:
  static StoreResult<Stmt> prepare(sqlite3* conn, std::string_view sql);
  // Wraps a statement that a cache keeps: the handle resets it and clears
  // its bindings when it ends, and never finalizes it.
  static Stmt borrow(sqlite3* conn, sqlite3_stmt* cached) { return Stmt(conn, cached, true); }
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind_null(int index);
  Stmt& bind(int index, const std::optional<std::string>& text);
  Stmt& bind(int index, const std::optional<std::int64_t>& value);

  // True when a row is ready, false when the statement is done.
  StoreResult<bool> step();
  // Steps to the end; for statements that return no rows.
  StoreResult<void> run();
  // The largest parameter number the statement uses.
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  // Steps once: the first column of the first row as text, none without a row.
  StoreResult<std::optional<std::string>> first_text();
  // Steps through every row, handing the statement to `row` each time; the
  // first error, of a step or of `row`, ends it.
  template <class F>
  StoreResult<void> each_row(F&& row) {
    for (;;) {
      auto more = step();
      if (!more) return more.error();
      if (!*more) return {};
      if (auto r = row(*this); !r) return r;
    }
  }
  // The first column of every row as text.
  StoreResult<std::vector<std::string>> texts();

  // Rows changed by the last run.
  std::int64_t changes() const;

  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  // The column as text; anything but TEXT is an error, NULL included.
  StoreResult<std::string> text(int column) const;
  // The column as text, NULL as none; any other type is an error.
  StoreResult<std::optional<std::string>> optional_text(int column) const;
  // The column as an integer, NULL as none; any other type is an error.
  StoreResult<std::optional<std::int64_t>> optional_int64(int column) const;

  void reset();

 private:
  Stmt(sqlite3* conn, sqlite3_stmt* stmt, bool borrowed = false) : conn_(conn), stmt_(stmt), borrowed_(borrowed) {}
  void release();
  void note_bind(int rc);
  Error column_type_error(int column) const;

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool borrowed_ = false;
  std::optional<Error> bind_error_;
};

}  // namespace db
