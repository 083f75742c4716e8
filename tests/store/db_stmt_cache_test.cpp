#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/db_test_access.hpp"
#include "helpers/store_checks.hpp"
#include "helpers/store_fixture.hpp"
#include "store/db.hpp"

namespace {

using db::DbTestAccess;
using test_support::must;
using test_support::must_ok;

class StatementCache : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    must_ok(DbTestAccess::exec(db(), "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b'), ('c');"));
  }
};

// A kept statement comes back reset and unbound however its last use ended,
// and a second use of the same text while the first is out runs on its own.
TEST_F(StatementCache, ReusedStatementsStartAfreshAndNestedUsesStayApart) {
  constexpr const char* kRows = "SELECT v FROM t WHERE ?1 IS NULL OR v <> ?1 ORDER BY v";
  {
    auto half = must(DbTestAccess::statement(db(), kRows));
    half.bind(1, "a");
    ASSERT_TRUE(must(half.step()));  // dropped mid-rows, still bound
  }
  EXPECT_EQ(must(must(DbTestAccess::statement(db(), kRows)).texts()), (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::string> pairs;
  auto outer = must(DbTestAccess::statement(db(), kRows));
  must_ok(outer.each_row([&](db::Stmt& row) -> db::StoreResult<void> {
    const std::string v = must(row.text(0));
    auto inner = must(DbTestAccess::statement(db(), kRows));
    inner.bind(1, v);
    for (const auto& w : must(inner.texts())) pairs.push_back(v + w);
    return {};
  }));
  EXPECT_EQ(pairs, (std::vector<std::string>{"ab", "ac", "ba", "bc", "ca", "cb"}));
}

// A store moved to another owner keeps its statements working, and one that
// fails to prepare is reported, not kept.
TEST_F(StatementCache, SurvivesAMoveAndReportsBadText) {
  EXPECT_EQ(must(must(DbTestAccess::statement(db(), "SELECT group_concat(v) FROM t")).first_text()), "a,b,c");
  db::Db moved = std::move(db());
  EXPECT_EQ(must(must(DbTestAccess::statement(moved, "SELECT group_concat(v) FROM t")).first_text()), "a,b,c");
  EXPECT_FALSE(DbTestAccess::statement(moved, "SELEC nothing").ok());
  EXPECT_FALSE(DbTestAccess::statement(moved, "SELEC nothing").ok());
}

}  // namespace
