/*
 * Rows go in through the store's own source and unit calls and are read back over a second SQLite
 * connection to the same file, which sees only what the store has committed.
 */
#pragma once

#include <optional>
#include <string>

#include "helpers/db_test_access.hpp"
#include "helpers/store_checks.hpp"
#include "helpers/store_fixture.hpp"
#include "store/db_sources.hpp"
#include "store/db_units.hpp"
#include "store/source_identity.hpp"

namespace test_support {

// A store with a plain connection kept open beside it and short ways to add
// sources and units.
class RegistryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    conn_.emplace(path_);
  }
  SqliteFile& sql() { return *conn_; }
  // The text is pasted after FROM, so it may carry a WHERE clause; the count comes back as text,
  // "2" rather than 2.
  std::string count(const std::string& from_where) { return sql().one("SELECT COUNT(*) FROM " + from_where); }

  void add_source(const std::string& id, const std::string& path = "/w/Novel.scriv",
                  std::optional<std::string> fingerprint = std::nullopt, const std::string& platform = "scrivener") {
    must_ok(db().sources().upsert_source({id, platform, path, "Name", std::move(fingerprint), std::nullopt, "active"}));
  }
  std::string add_unit(const std::string& source, const std::string& external,
                       std::optional<std::string> hash = std::string("h"),
                       std::optional<std::string> title = std::string("T")) {
    // Derived from the source and external ids, then returned so the caller can name the unit
    // later.
    const std::string id = db::source_identity::unit_id(source, external);
    must_ok(db().units().upsert_source_unit(
        {id, source, external, std::move(title), "scrivener", 0, std::move(hash), std::nullopt, std::nullopt}));
    return id;
  }
  bool in_transaction() { return db::DbTestAccess::in_transaction(db()); }

  // Empty until SetUp; as a derived member it closes before the base's store and temporary
  // directory go.
  std::optional<SqliteFile> conn_;
};

}  // namespace test_support
