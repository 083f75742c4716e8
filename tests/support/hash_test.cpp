/*
 * Checks the hash functions against known digests and against each other. FNV-1a is compared as
 * 16-digit hex text; SHA-256 is reached through its public hex function and through the portable
 * and accelerated routines, which must agree. The fixed digests catch an error that both routines
 * share, while the sweep over generated bytes catches a difference that a few fixed inputs would
 * miss.
 */
#include "support/hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/sha256.hpp"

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

// Both ways to the digest, against published vectors and against each other
// across the block and padding boundaries (a tail of 55, 56 or 63 bytes takes
// one padding block or two) and at every alignment of the input.
TEST(Sha256, PublishedVectorsOnBothPaths) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The two routines return 32 raw bytes while sha256_hex returns text, so this brings them to the
  // same 64 digits.
  const auto hex = [](const std::array<std::uint8_t, 32>& d) { return support::hash::hex_lower(d.data(), d.size()); };
  for (const auto& c : cases) {
    // The length is enough to tell the cases apart, and one input is a million bytes long.
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(support::hash::sha256_hex(c.input), c.hex);
    EXPECT_EQ(hex(support::hash::detail::sha256_portable(c.input)), c.hex);
    EXPECT_EQ(hex(support::hash::detail::sha256_accelerated(c.input)), c.hex);
  }
}

TEST(Sha256, ExtensionsAgreeWithPortableRoundsAtEveryLengthAndAlignment) {
  if (!support::hash::detail::sha256_accelerated_available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  // Five 64-byte blocks plus 16 spare bytes, so even at offset 15 the longest input, 321 bytes,
  // covers five whole blocks and one byte more.
  std::string bytes(64 * 5 + 16, '\0');
  // A nonzero start keeps this shift generator from sticking at zero, and a fixed one gives the
  // same bytes on each run.
  std::uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t size = 0; offset + size <= bytes.size(); ++size) {
      const std::string_view input(bytes.data() + offset, size);
      ASSERT_EQ(support::hash::detail::sha256_accelerated(input), support::hash::detail::sha256_portable(input))
          << "offset " << offset << ", " << size << " bytes";
    }
  }
}
