/*
 * Runs SQL through SQLite's C API and turns failures into returned Errors. A caller prepares a
 * statement or takes one from the cache, binds, steps and reads columns. Binds chain and so can't
 * report a failure themselves: note_bind keeps the first, and step, which run, first_text and
 * texts go through, returns it before SQLite runs anything. The pointer lent_ decides in release
 * whether a statement is finalized or goes back to its cache.
 */
#include "store/db_stmt.hpp"

namespace db {

std::string Error::display() const {
  switch (kind_) {
    case Kind::Refusal: return "Invalid parameter name: " + message_;
    case Kind::Sqlite:
    case Kind::InvalidPath:
    case Kind::ColumnType: return message_;
  }
  return message_;
}

std::string Error::debug_rendering() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "SqliteFailure(Error { extended_code: " + std::to_string(code_) + " }, Some(\"" + message_ + "\"))";
    case Kind::Refusal: return "InvalidParameterName(\"" + message_ + "\")";
    case Kind::InvalidPath: return "NulError(\"" + message_ + "\")";
    case Kind::ColumnType: return "InvalidColumnType(\"" + message_ + "\")";
  }
  return "unknown";
}

Error last_error(sqlite3* conn) { return Error::sqlite(sqlite3_extended_errcode(conn), sqlite3_errmsg(conn)); }

StoreResult<void> exec(sqlite3* conn, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  // sqlite3_exec allocated the message, so it is freed here, after the copy; freeing null does
  // nothing.
  sqlite3_free(message);
  return Error::sqlite(sqlite3_extended_errcode(conn), std::move(text));
}

StoreResult<Stmt> Stmt::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Read before the finalize, since a later call on the connection can replace its error.
    Error err = last_error(conn);
    sqlite3_finalize(stmt);
    return err;
  }
  return Stmt(conn, stmt);
}

// Taking both pointers leaves the source with nothing to finalize or hand back when it is
// destroyed.
Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else if (stmt_ != nullptr) {
    // Back to the cache ready for its next use, holding no bound text.
    sqlite3_reset(stmt_);
    // A reset keeps the bindings. Clearing them also drops pointers from bind_borrowed before the
    // caller's text goes away.
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

StmtCache& StmtCache::operator=(StmtCache&& other) noexcept {
  if (this != &other) {
    // Entries hold raw statements, so replacing the map alone would leak them.
    clear();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

StoreResult<Stmt> StmtCache::get(sqlite3* conn, std::string_view sql) {
  auto found = entries_.find(sql);
  if (found == entries_.end()) {
    // Nothing is evicted: with 128 texts held, a 129th gets a statement of its own that dies with
    // its Stmt.
    if (entries_.size() >= kMaxStatements) return Stmt::prepare(conn, sql);
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
      Error err = last_error(conn);
      sqlite3_finalize(stmt);
      return err;
    }
    found = entries_.emplace(std::string(sql), std::make_unique<Entry>(Entry{stmt, false})).first;
  }
  Entry& entry = *found->second;
  // Sharing it would let the inner use rebind and restart the outer one's row walk.
  if (entry.lent) return Stmt::prepare(conn, sql);
  entry.lent = true;
  return Stmt(conn, entry.stmt, &entry.lent);
}

void StmtCache::clear() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry->stmt);
  entries_.clear();
}

void Stmt::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = last_error(conn_);
}

// SQLite copies the text before returning, so a temporary will do. A view with a null data pointer
// binds NULL, not an empty text.
Stmt& Stmt::bind(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_borrowed(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_borrowed(int index, const std::optional<std::string>& text) {
  return text ? bind_borrowed(index, std::string_view(*text)) : bind_null(index);
}

Stmt& Stmt::bind_borrowed(int index, std::optional<std::string_view> text) {
  return text ? bind_borrowed(index, *text) : bind_null(index);
}

std::string repeated_rows(std::string_view row, std::size_t count) {
  std::string out;
  // Two parentheses and a comma per row, one byte over as the first has no comma: "?,?" twice
  // reserves 12 for the 11 characters of "(?,?),(?,?)".
  out.reserve(count * (row.size() + 3));
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += '(';
    out += row;
    out += ')';
  }
  return out;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Stmt& Stmt::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Stmt& Stmt::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

StoreResult<bool> Stmt::step() {
  if (bind_error_) return *bind_error_;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return last_error(conn_);
}

StoreResult<void> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

StoreResult<std::optional<std::string>> Stmt::first_text() {
  auto row = step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  // A NULL in the first column is an error here; none means there was no row.
  auto value = text(0);
  if (!value) return value.error();
  return std::optional<std::string>(std::move(*value));
}

StoreResult<std::vector<std::string>> Stmt::texts() {
  std::vector<std::string> out;
  auto done = each_row([&](Stmt& row) -> StoreResult<void> {
    auto value = row.text(0);
    if (!value) return value.error();
    out.push_back(std::move(*value));
    return {};
  });
  if (!done) return done.error();
  return out;
}

// SQLite counts per connection, so read this before another statement writes.
std::int64_t Stmt::changes() const { return sqlite3_changes64(conn_); }

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Converts without complaint: NULL reads as 0, where optional_int64 gives none.
std::int64_t Stmt::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Error Stmt::column_type_error(int column) const {
  // Indexed by SQLite's type codes, from 1 for Integer to 5 for Null; slot 0 catches other values.
  static constexpr const char* kNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  const int type = sqlite3_column_type(stmt_, column);
  const char* name = sqlite3_column_name(stmt_, column);
  return Error::column_type("Invalid column type " + std::string(kNames[type >= 1 && type <= 5 ? type : 0]) +
                            " at index: " + std::to_string(column) + ", name: " + (name ? name : ""));
}

StoreResult<std::string> Stmt::text(int column) const {
  // Checked first, because sqlite3_column_text would convert a number to text instead of failing.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return column_type_error(column);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Copied by byte count, so embedded zero bytes survive; SQLite's own buffer doesn't outlast the
  // next step or reset.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

StoreResult<std::optional<std::string>> Stmt::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

StoreResult<std::optional<std::int64_t>> Stmt::optional_int64(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return column_type_error(column);
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// Lets one statement serve many rows. Cleared parameters read as NULL, which settle_accepted_ops
// relies on: a unit with a new title but no hash leaves ?3 unbound and must not inherit the
// previous unit's. A kept bind failure is dropped too, or it would fail the next row.
void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

}  // namespace db
