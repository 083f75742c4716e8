#pragma once

// What the account-scope operations (`Accounts`, db_account.hpp) keep and report.

#include <cstdint>
#include <string_view>

namespace db {

// The settings key of the scope last made current, stored as plain text.
inline constexpr std::string_view kLastAccountScopeKey = "last_account_scope";

// Rows deleted by an account purge, per table, and account-prefixed settings keys deleted.
struct PurgeCounts {
  std::uint64_t sources = 0;
  std::uint64_t source_units = 0;
  std::uint64_t sync_operations = 0;
  std::uint64_t unit_project_bindings = 0;
  std::uint64_t validation_cache = 0;
  std::uint64_t settings = 0;
  bool operator==(const PurgeCounts&) const = default;
};

}  // namespace db
