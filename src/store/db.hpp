#pragma once

// The local store: one SQLite file of sources, their units, the sync state
// and mappings, the settings and the diagnostic journal. `Db` is its one
// connection: opening, the transaction scopes and the account scope. What
// each table offers is declared in its own header and reached through the
// connection (`db.sources()` from store/db_sources.hpp, `db.units()` from
// store/db_units.hpp, …), so a change to one table's operations rebuilds
// only the code that uses that table. The records each hands out are in the
// *_records.hpp headers beside them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "store/db_error.hpp"
#include "store/db_stmt.hpp"
#include "support/result.hpp"

namespace db {

inline constexpr std::int64_t kSchemaVersion = 13;

// Where the ladder is made to fail, for crash-safety tests: after the given
// step ('A' to 'K') has committed, or inside it just before its commit.
// Reached only through the test seam (DbTestAccess).
struct LadderFault {
  char step = 0;
  bool before_commit = false;
};

// The tests' way to the connection's internals; defined in the tests only.
struct DbTestAccess;

// The tables' operations over one connection, each in its own header.
class Accounts;
class Health;
class Journal;
class Mappings;
class Settings;
class Sources;
class SyncOps;
class Units;

// One SQLite connection (no-mutex mode) and the current account scope. Not
// safe for two threads at once: once shared it is only reached under the
// database mutex of app::AppState (see state::with_store).
class Db {
 public:
  // --- opening (db_schema.cpp) ---

  // Opens or creates the file and brings it to schema version 12.
  static StoreResult<Db> open(const std::string& path);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  const std::optional<std::string>& account_scope() const { return account_scope_; }
  // For the account commands that clear the scope themselves (sign-out, purge).
  void set_account_scope(std::optional<std::string> scope) { account_scope_ = std::move(scope); }

  // --- transactions ---

  // Runs the body between "BEGIN" and "COMMIT"; a failing body is rolled back
  // (a failing ROLLBACK is ignored) and its error returned.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    return transaction_with("BEGIN", std::forward<F>(body));
  }
  // The same, begun with the given statement (e.g. "BEGIN IMMEDIATE").
  template <class F>
  auto transaction_with(const char* begin, F&& body) -> decltype(body()) {
    const bool was_idle = sqlite3_get_autocommit(conn_) != 0;
    if (auto b = exec(conn_, begin); !b) {
      // A batch that began and then failed must not leave its transaction open.
      if (was_idle && sqlite3_get_autocommit(conn_) == 0) rollback();
      return b.error();
    }
    auto result = body();
    if (!result) {
      rollback();
      return result;
    }
    if (auto c = exec(conn_, "COMMIT"); !c) {
      rollback();
      return c.error();
    }
    return result;
  }

  // Runs the body inside the named savepoint, opened by `open` (which may add
  // statements after "SAVEPOINT name"). A failing body, or a failing release
  // (which commits when no transaction encloses it), is rolled back to the
  // savepoint and released, so the connection is never left inside it.
  template <class F>
  auto savepoint(const std::string& name, const std::string& open, F&& body) -> decltype(body()) {
    if (auto b = exec(conn_, open.c_str()); !b) {
      undo_savepoint(name);
      return b.error();
    }
    auto result = body();
    if (!result) {
      undo_savepoint(name);
      return result;
    }
    if (auto r = exec(conn_, ("RELEASE SAVEPOINT " + name).c_str()); !r) {
      undo_savepoint(name);
      return r.error();
    }
    return result;
  }

  // "VACUUM": gives the pages of deleted rows back to the file system.
  StoreResult<void> vacuum();

  // Keeps a save's cost flat however long the store has been in use
  // (db_tuning.cpp): creates, where missing, the indexes the sync statements
  // read through and switches the file to the write-ahead log, synced at
  // checkpoints only. Neither changes a table or the version, so an older
  // build still opens the file. It writes to the file: called once a store
  // has been opened and found fit to keep using, on the opening thread. A
  // step the file cannot take (read-only, held by another process, another
  // program's tables) is logged and left out; the store works without it.
  void tune_for_saves();

  // --- account-scoped setting keys (db_settings.cpp) ---

  // "acct:{scope}:" before "{word}:{source id}" while a scope is held.
  std::string scoped_source_setting_key(std::string_view word, std::string_view source_id) const;
  // "acct:{scope}:" before the word alone while a scope is held.
  std::string scoped_setting_key(std::string_view word) const;

  // --- the tables, each declared in the header named ---
  // Each answer is a view of this connection: used while it is alive, on the
  // thread that holds it, and not kept beyond.

  Settings settings();  // store/db_settings.hpp: settings
  Journal journal();    // store/db_journal.hpp: diagnostic_events, crash_events, diagnostic_exports
  Sources sources();    // store/db_sources.hpp: sources, source_identity_decisions
  Units units();        // store/db_units.hpp: source_units, source-id migration
  SyncOps sync_ops();   // store/db_sync_ops.hpp: sync_operations, the unit baseline, validation_cache
  Accounts accounts();  // store/db_account.hpp: every account-scoped table
  Mappings mappings();  // store/db_mappings.hpp: unit mappings, project binding, renames
  Health health();      // store/db_health.hpp: the checks store_open reads

 private:
  friend struct DbTestAccess;
  // The tables' operations prepare their statements on this connection.
  friend class Accounts;
  friend class Health;
  friend class Journal;
  friend class Mappings;
  friend class Settings;
  friend class Sources;
  friend class SyncOps;
  friend class Units;

  // --- the connection (db_schema.cpp) ---

  explicit Db(sqlite3* conn) : conn_(conn) {}
  static StoreResult<Db> open_impl(const std::string& path, std::optional<LadderFault> fault);
  // A statement of this connection, prepared on its first use and kept for
  // the next (see StmtCache). Errors: those of preparing.
  StoreResult<Stmt> statement(std::string_view sql) { return statements_.get(conn_, sql); }
  // The transaction scopes' own steps; their failures are ignored.
  void rollback();
  void undo_savepoint(const std::string& name);
  // Writes `rows` in order with `many`, a statement of kRowsPerStatement rows,
  // while that many remain, and with `one`, its one-row form, for the rest:
  // a statement's step costs about as much as a small row, and a sync writes
  // thousands. `bind(stmt, first, row)` binds a row's parameters from `first`.
  template <class Row, class Bind>
  StoreResult<void> write_rows(std::string_view many, std::string_view one, std::span<const Row> rows, Bind bind) {
    std::size_t done = 0;
    while (done < rows.size()) {
      const bool batch = rows.size() - done >= kRowsPerStatement;
      auto stmt = statement(batch ? many : one);
      if (!stmt) return stmt.error();
      const std::size_t n = batch ? kRowsPerStatement : 1;
      int first = 1;
      for (std::size_t i = 0; i < n; ++i) first = bind(*stmt, first, rows[done + i]);
      if (auto r = stmt->run(); !r) return r;
      done += n;
    }
    return {};
  }

  static constexpr std::size_t kRowsPerStatement = 32;

  sqlite3* conn_ = nullptr;
  std::optional<std::string> account_scope_;
  StmtCache statements_;
};

}  // namespace db
