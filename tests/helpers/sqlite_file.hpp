#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A plain SQLite connection to a file, for building fixtures and inspecting
// what the store wrote without going through it.
class SqliteFile {
 public:
  explicit SqliteFile(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &conn_) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  }
  ~SqliteFile() { sqlite3_close(conn_); }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  sqlite3* get() const { return conn_; }

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(text + " in: " + sql);
    }
  }

  // Returns false instead of throwing, for statements a constraint may refuse.
  bool try_exec(const std::string& sql) {
    return sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Every row of a query, each column as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(conn_)) + " in: " + sql);
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const auto* t = sqlite3_column_text(stmt, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string one(const std::string& sql) {
    auto r = rows(sql);
    if (r.size() != 1) throw std::runtime_error("expected one row from: " + sql);
    return r.front();
  }

  std::int64_t user_version() { return std::stoll(one("PRAGMA user_version")); }

 private:
  sqlite3* conn_ = nullptr;
};

}  // namespace test_support
