// The parsers' whole output for small screenplays that gather the edge cases,
// compared byte for byte (key order included) with reviewed JSON files.
// QC_UPDATE_GOLDEN=1 rewrites the JSON files instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "helpers/temp_dir.hpp"
#include "parsers/fdx.hpp"
#include "parsers/fdx_dump.hpp"

namespace fdx = parsers::fdx;
namespace fs = std::filesystem;

namespace {

class FdxGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(FdxGolden, MatchesReviewedJson) {
  const fs::path root = fs::path(QC_SOURCE_DIR) / "tests";
  const std::string name = GetParam();
  const std::string xml = test_support::read_file(root / "fixtures/fdx" / (name + ".fdx"));
  ASSERT_FALSE(xml.empty());
  auto doc = fdx::parse_fdx_xml(xml);
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::ostringstream streamed;
  fdx::dump(std::move(doc).value(), streamed);
  const std::string actual = streamed.str() + "\n";
  const fs::path golden = root / "golden/fdx" / (name + ".json");
  if (std::getenv("QC_UPDATE_GOLDEN") != nullptr) {
    test_support::write_file(golden, actual);
    GTEST_SKIP() << "rewrote " << golden;
  }
  EXPECT_EQ(actual, test_support::read_file(golden)) << "golden " << golden;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FdxGolden, ::testing::Values("reader", "no_content", "segmentation", "keys"));

}  // namespace
