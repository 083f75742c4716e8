/*
 * Checks the table of page files built into the program: lookup by path, unpacking, and refusal of
 * damaged data. Entries are found by exact path and unpacked on request, and both steps report
 * failure through an empty result.
 */
#include "host/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

TEST(EmbeddedAssets, EntryPageDecompresses) {
  const auto* index = host::embedded_assets::find("/index.html");
  ASSERT_NE(index, nullptr);
  const auto html = host::embedded_assets::decompress(*index);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<title>Quillory Companion</title>"), std::string::npos);
  // `size` is the unpacked length, so it must match the page exactly.
  EXPECT_EQ(html->size(), index->size);
  EXPECT_LT(index->compressed.size(), index->size);
}

TEST(EmbeddedAssets, KeysAreSortedAbsolutePaths) {
  const auto all = host::embedded_assets::entries();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.path < b.path; }));
  for (const auto& e : all) {
    EXPECT_TRUE(e.path.starts_with("/")) << e.path;
    // Compares addresses: find() must return the table's own element, not an equal copy.
    EXPECT_EQ(host::embedded_assets::find(e.path), &e);
    const auto bytes = host::embedded_assets::decompress(e);
    ASSERT_TRUE(bytes.has_value()) << e.path;
  }
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](auto& e) { return e.path.starts_with("/assets/index-") && e.path.ends_with(".js"); }));
  EXPECT_EQ(host::embedded_assets::find("/missing.html"), nullptr);
  // The leading slash is part of the key.
  EXPECT_EQ(host::embedded_assets::find("index.html"), nullptr);
}

TEST(EmbeddedAssets, DamagedDataIsRefused) {
  const auto* index = host::embedded_assets::find("/index.html");
  ASSERT_NE(index, nullptr);
  host::embedded_assets::Entry truncated = *index;
  // Shortens only the view held by this copy; the table's entry keeps its full length.
  truncated.compressed = truncated.compressed.first(truncated.compressed.size() / 2);
  EXPECT_FALSE(host::embedded_assets::decompress(truncated).has_value());
}
