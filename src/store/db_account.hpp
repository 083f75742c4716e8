#pragma once

// The account scope across every account-scoped table: making an account
// current (adopting the rows written before any sign-in, rekeying a legacy
// account id), restoring, invalidating and purging it, and the staged and
// accepted sync scope of each source. Reached as `db.accounts()`; the
// current scope itself is the connection's (`Db::account_scope`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/account_records.hpp"
#include "store/db.hpp"

namespace db {

// The account-scope operations of one connection (db_account.cpp). Same
// thread rules as the connection.
class Accounts {
 public:
  explicit Accounts(Db& db) : db_(&db) {}

  StoreResult<std::string> set_account_scope_migrating(std::string_view account_id,
                                                       const std::optional<std::string>& legacy_account_id,
                                                       bool adopt_legacy);
  StoreResult<bool> restore_last_account_scope();
  // Errors come as the store error's display text.
  Result<void> invalidate_account_session();
  StoreResult<PurgeCounts> purge_account(std::string_view scope);
  StoreResult<void> stage_source_scope(std::string_view source_id, std::string_view scope_json);
  StoreResult<void> accept_source_scope(std::string_view source_id);
  StoreResult<std::optional<std::string>> accepted_source_scope(std::string_view source_id);

 private:
  // Only for this store's own constant conditions; nothing from outside is spliced in.
  StoreResult<std::vector<std::string>> source_ids_matching(std::string_view condition,
                                                            const std::vector<std::string>& params);
  // Steps of set_account_scope_migrating, run inside its transaction.
  StoreResult<void> adopt_legacy_rows(const std::string& scope, bool adopt_legacy);
  StoreResult<void> rekey_authenticated_account(const std::string& legacy_scope, const std::string& scope);
  StoreResult<void> coalesce_source_tree(const std::string& legacy_scope, const std::string& scope,
                                         const std::string& legacy_source_id, const std::string& twin_source_id);

  Db* db_;
};

inline Accounts Db::accounts() { return Accounts(*this); }

}  // namespace db
