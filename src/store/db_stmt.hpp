#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "store/db_error.hpp"

namespace db {

// The last error of a connection as a store error.
Error last_error(sqlite3* conn);

// Runs one or more statements without parameters.
StoreResult<void> exec(sqlite3* conn, const char* sql);

class StmtCache;

// "(row),(row),…" with `count` rows: the VALUES list of a statement that
// writes that many rows at once.
std::string repeated_rows(std::string_view row, std::size_t count);

// One prepared statement with numbered parameters (?1, ?2 …). A bind failure
// is kept and reported by the next step. Either its own (finalized when
// dropped) or lent by a connection's StmtCache (reset, its bindings cleared
// and handed back when dropped).
class Stmt {
 public:
  static StoreResult<Stmt> prepare(sqlite3* conn, std::string_view sql);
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
  // As bind, but SQLite reads the caller's text rather than a copy: it must
  // stay alive and unchanged until this statement is dropped. For statements
  // run once per unit, where the copies cost more than the row.
  Stmt& bind_borrowed(int index, std::string_view text);
  Stmt& bind_borrowed(int index, const std::string& text) { return bind_borrowed(index, std::string_view(text)); }
  Stmt& bind_borrowed(int index, const std::optional<std::string>& text);
  Stmt& bind_borrowed(int index, std::optional<std::string_view> text);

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
  friend class StmtCache;
  Stmt(sqlite3* conn, sqlite3_stmt* stmt, bool* lent = nullptr) : conn_(conn), stmt_(stmt), lent_(lent) {}
  void note_bind(int rc);
  Error column_type_error(int column) const;
  void release();

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set while lent by a cache: the cache's in-use flag of this statement.
  bool* lent_ = nullptr;
  std::optional<Error> bind_error_;
};

// The statements of one connection, each prepared once (as a persistent
// statement) on first use and reused after: preparing costs more than
// running the small statements of the sync path. A statement already lent
// out is prepared afresh for a nested use rather than shared. Past a bound
// on distinct texts (statements whose text depends on a list's length) the
// rest are prepared per use. Finalize everything (clear) before the
// connection closes. Same thread rules as the connection.
class StmtCache {
 public:
  static constexpr std::size_t kMaxStatements = 128;

  StmtCache() = default;
  StmtCache(StmtCache&& other) noexcept : entries_(std::exchange(other.entries_, {})) {}
  StmtCache& operator=(StmtCache&& other) noexcept;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { clear(); }

  // Errors: those of preparing.
  StoreResult<Stmt> get(sqlite3* conn, std::string_view sql);
  // Finalizes every statement; none may be lent out.
  void clear();

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  // Looked up by the text as given, without building a key string per use.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Nodes of an unordered map keep their address, so a lent statement's flag
  // stays put while others are added.
  std::unordered_map<std::string, std::unique_ptr<Entry>, TextHash, std::equal_to<>> entries_;
};

}  // namespace db
