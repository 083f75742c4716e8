// The settings table: one row per key, values as their owners write them.
#include "store/db_settings.hpp"
#include "store/source_identity.hpp"

namespace db {

// Reads, writes, deletes and renames rows of the settings table over one connection. Each call
// asks for its own statement and returns that error before binding anything. The SQL uses keys as
// given, so account scoping happens earlier: a caller builds the key with the Db helpers below and
// passes it in.
StoreResult<std::optional<std::string>> Settings::get_setting(std::string_view key) {
  auto stmt = db_->statement("SELECT value_json FROM settings WHERE key = ?1");
  if (!stmt) return stmt.error();
  stmt->bind(1, key);
  return stmt->first_text();
}

StoreResult<void> Settings::set_setting(std::string_view key, std::string_view value) {
  auto stmt = db_->statement(kSettingUpsertSql);
  if (!stmt) return stmt.error();
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}

StoreResult<void> Settings::delete_setting(std::string_view key) {
  auto stmt = db_->statement("DELETE FROM settings WHERE key = ?1");
  if (!stmt) return stmt.error();
  stmt->bind(1, key);
  return stmt->run();
}

// Filtered in memory so that "%" and "_" in a prefix need no escaping.
StoreResult<std::vector<std::string>> Settings::setting_keys_with_prefix(std::string_view prefix) {
  auto stmt = db_->statement("SELECT key FROM settings ORDER BY key");
  if (!stmt) return stmt.error();
  std::vector<std::string> keys;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return keys;
    auto key = stmt->text(0);
    if (!key) return key.error();
    if (key->starts_with(prefix)) keys.push_back(std::move(*key));
  }
}

// The value is written under the new key before the old row is deleted, so a failed write returns
// with the old row still there.
StoreResult<void> Settings::move_setting(const std::string& old_key, const std::string& new_key, bool keep_existing) {
  auto value = get_setting(old_key);
  if (!value) return value.error();
  if (!*value) return {};
  bool write = true;
  if (keep_existing) {
    auto existing = get_setting(new_key);
    if (!existing) return existing.error();
    // Presence decides, not content: an empty string already stored under the new key is kept too.
    write = !existing->has_value();
  }
  if (write) {
    if (auto r = set_setting(new_key, **value); !r) return r;
  }
  return delete_setting(old_key);
}

std::string Db::scoped_setting_key(std::string_view word) const {
  return source_identity::account_scoped_key(account_scope_, word);
}

// Joins word and id first, then scopes the result: "w" and "s1" give "w:s1" before the account is
// applied.
std::string Db::scoped_source_setting_key(std::string_view word, std::string_view source_id) const {
  return scoped_setting_key(std::string(word) + ":" + std::string(source_id));
}

}  // namespace db
