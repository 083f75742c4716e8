#include "support/hash.hpp"

#include <gtest/gtest.h>

TEST(Fnv1aHex, PublishedVectors) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"abc", "e71fa2190541574b"},
      {"foobar", "85944171f73967e8"},
      // Non-ASCII text hashes its UTF-8 bytes.
      {"\xC3\x9F", "0ac1e907b717cfd7"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::hash::fnv1a_hex(c.input), c.hex) << c.input;
}

TEST(Fnv1aHex, KeepsLeadingZeros) {
  EXPECT_EQ(support::hash::hex16(0x1), "0000000000000001");
  EXPECT_EQ(support::hash::hex16(0), "0000000000000000");
}
