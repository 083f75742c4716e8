/*
 * Checks the install id helpers: cleaning a stored text, deriving an id from seed bytes and
 * writing the id to disk. The cases share one id of 32 lower-case hex digits, and the disk case
 * works in a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "updates/install_id.hpp"

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(InstallId, SanitizeAcceptsPaddedAndUpperCaseIdentifiersOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // Thirty digits plus U+00E9 make 32 bytes in UTF-8 but 31 characters, so a check of the byte
  // length alone would accept that text.
  const Case cases[] = {
      {kId, kId},
      {kId + "\n", kId},
      {"  " + kId + " \t", kId},
      {"\u3000" + kId + "\u00a0", kId},
      {"0123456789ABCDEF0123456789ABCDEF", kId},
      {kId.substr(0, 31), std::nullopt},
      {kId + "0", std::nullopt},
      {kId.substr(0, 31) + "g", std::nullopt},
      {kId.substr(0, 30) + "\u00e9", std::nullopt},
      {kId.substr(0, 16) + " " + kId.substr(17), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(updates::install_id::sanitize_install_id(c.text), c.id) << c.text;
}

TEST(InstallId, SeedGivesTheFirstHalfOfItsSha256) {
  EXPECT_EQ(updates::install_id::install_id_from_seed("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // The explicit length of 16 keeps the leading zero byte, which would otherwise end the string at
  // once.
  const std::string seed("\x00\xff\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0", 16);
  EXPECT_EQ(updates::install_id::install_id_from_seed(seed), updates::install_id::install_id_from_seed(seed));
  EXPECT_TRUE(updates::install_id::sanitize_install_id(updates::install_id::install_id_from_seed(seed)).has_value());
}

TEST(InstallId, PersistCreatesParentsAndReplacesTheWholeFile) {
  test_support::TempDir dir;
  const auto target = dir / "a" / "b";
  // A false error code means success. The 34 bytes written first would leave a tail if the second
  // write did not replace the whole file.
  ASSERT_FALSE(updates::install_id::persist_install_id(target, "install_id", "x" + kId + "x"));
  ASSERT_FALSE(updates::install_id::persist_install_id(target, "install_id", kId));
  EXPECT_EQ(test_support::read_file(target / "install_id"), kId);

  // A regular file stands where a parent directory is needed, so creating the path has to fail.
  test_support::write_file(dir / "file", "");
  const std::error_code blocked = updates::install_id::persist_install_id(dir / "file" / "sub", "install_id", kId);
  EXPECT_TRUE(blocked);
}

}  // namespace
