#pragma once

// The settings table of the store: one text value per key. Reached as
// `db.settings()`; the account-scoped key spellings are the connection's own
// (`Db::scoped_setting_key`), as they depend on its scope and touch no row.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace db {

// The settings upsert (?1 key, ?2 value): creates or replaces the key's one
// row and stamps updated_at. Callers that write settings inline use exactly this.
inline constexpr const char* kSettingUpsertSql =
    "INSERT INTO settings (key, value_json, updated_at) VALUES (?1, ?2, unixepoch()) "
    "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at";

// The settings rows of one connection (db_settings.cpp). Same thread rules
// as the connection.
class Settings {
 public:
  explicit Settings(Db& db) : db_(&db) {}

  // The key's value; none without a row.
  StoreResult<std::optional<std::string>> get_setting(std::string_view key);
  StoreResult<void> set_setting(std::string_view key, std::string_view value);
  // Deleting a key that has no row succeeds.
  StoreResult<void> delete_setting(std::string_view key);
  StoreResult<std::vector<std::string>> setting_keys_with_prefix(std::string_view prefix);
  // Moves the value of `old_key` to `new_key` and deletes `old_key`; with
  // `keep_existing` a value already under `new_key` is kept instead. A
  // missing `old_key` changes nothing.
  StoreResult<void> move_setting(const std::string& old_key, const std::string& new_key, bool keep_existing);

 private:
  Db* db_;
};

inline Settings Db::settings() { return Settings(*this); }

}  // namespace db
