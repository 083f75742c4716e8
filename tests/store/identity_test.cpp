/*
 * Pins down the exact identifiers derived for projects, sources and units, along with the path
 * helpers and the hash beneath them. A manifest yields a fingerprint, a fingerprint or else the
 * path yields a source id, and a source id with an external id yields a unit id. Most expectations
 * are literal strings, so a change in trimming, prefixes or hashing shows up here as a changed id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/project_identity.hpp"
#include "store/source_identity.hpp"
#include "support/hash.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"

namespace {

using db::source_identity::source_id_for_account;
using std::nullopt;
using Opt = std::optional<std::string>;

TEST(SourceIdentity, PathFallbackIsSipHash13OfThePathAndAnFfByte) {
  // Reference values from an independent SipHash-1-3 (zero key).
  EXPECT_EQ(source_id_for_account("scrivener", nullopt, "abc", nullopt), "src-ef09e0f4895a251d");
  // The platform plays no part in the path fallback: another platform with the same path gets the
  // same id.
  EXPECT_EQ(source_id_for_account("final_draft", nullopt, "abc", nullopt), "src-ef09e0f4895a251d");
  EXPECT_EQ(source_id_for_account("scrivener", nullopt, "/home/writer/Novel.scrivx", nullopt), "src-0669796229be968c");
  EXPECT_EQ(source_id_for_account("scrivener", nullopt, "", nullopt), "src-30406ea523c53def");
  // Eight bytes fill one SipHash block exactly, so whatever is hashed after the path starts a new
  // block.
  EXPECT_EQ(source_id_for_account("scrivener", nullopt, "12345678", nullopt), "src-40cc4e544a5af2cd");
  // No folding or normalising of the path.
  EXPECT_NE(source_id_for_account("scrivener", nullopt, "/a/Novel", nullopt),
            source_id_for_account("scrivener", nullopt, "/a/novel", nullopt));
  // A trailing slash is enough to give another id, so callers have to spell a path the same way
  // each time.
  EXPECT_NE(source_id_for_account("scrivener", nullopt, "/a/Novel", nullopt),
            source_id_for_account("scrivener", nullopt, "/a/Novel/", nullopt));
}

TEST(SourceIdentity, FingerprintIsTrimmedAndScopeQualifies) {
  struct Case {
    Opt fingerprint;
    Opt scope;
    std::string expected;
  };
  // Trimming covers Unicode spaces such as the no-break space as well as ASCII ones. A fingerprint
  // of nothing but spaces counts as none, so the id falls back to the hash of "abc" known from the
  // test above. A scope puts "acct:" and itself in front of whichever form results.
  const Case cases[] = {
      {"scrivx-id:ABC", nullopt, "scrivener:scrivx-id:ABC"},
      {"\u00a0 scrivx-id:ABC\t\u2003\n", nullopt, "scrivener:scrivx-id:ABC"},
      {" \t \t", nullopt, "src-ef09e0f4895a251d"},
      {"", nullopt, "src-ef09e0f4895a251d"},
      {nullopt, "0123456789abcdef", "acct:0123456789abcdef:src-ef09e0f4895a251d"},
      {"f", "0123456789abcdef", "acct:0123456789abcdef:scrivener:f"},
      {"f", "", "acct::scrivener:f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_id_for_account("scrivener", c.fingerprint, "abc", c.scope), c.expected);
  }
  // source_id joins its parts as they are and keeps the spaces around x; the trimming seen above
  // belongs to source_id_for_account.
  EXPECT_EQ(db::source_identity::source_id("final_draft", " x "), "final_draft: x ");
  EXPECT_EQ(db::source_identity::unit_id("acct:s:scrivener:f", "UUID-1"), "acct:s:scrivener:f:UUID-1");
  EXPECT_EQ(db::source_identity::account_qualified_source_id(nullopt, "scrivener:f"), "scrivener:f");
}

TEST(SourceIdentity, OnlyAStrongStoredIdentityNeedsAnExactCandidate) {
  struct Case {
    Opt stored, candidate;
    bool confirmed;
  };
  // A stored value is strong when it starts with "scrivx-id:" or "scrivx-binder:", colon included,
  // so a bare "scrivx-id" is weak. A strong one needs an equal candidate after both are trimmed,
  // with case respected. With a weak or absent one any candidate is confirmed, even none.
  const Case cases[] = {
      {nullopt, nullopt, true},
      {"scrivx-id:ABC", "  scrivx-id:ABC\n", true},
      {" scrivx-id:ABC ", "scrivx-id:ABC", true},
      {"scrivx-id:ABC", "scrivx-id:abc", false},
      {"scrivx-id:ABC", "", false},
      {"scrivx-id:ABC", nullopt, false},
      {"scrivx-binder:00ff", "scrivx-binder:00ff", true},
      {"scrivx-binder:00ff", "scrivx-binder:00fe", false},
      {"0123abcd", nullopt, true},
      {"0123abcd", "something else", true},
      {"scrivx-id", nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::source_identity::recovered_identity_confirmed(c.stored, c.candidate), c.confirmed)
        << c.stored.value_or("<none>") << " / " << c.candidate.value_or("<none>");
  }
}

// Builds the expected fingerprint. The caller passes the UUIDs already trimmed, sorted, free of
// duplicates and joined by single newlines, with none at the end.
std::string binder_id(const std::string& joined_sorted_uuids) {
  return "scrivx-binder:" + support::hash::sha256_hex(joined_sorted_uuids);
}

TEST(ProjectIdentity, IdentifierAttributeOrBinderUuids) {
  // Out of order, with a duplicate, a padded entry and a blank one: what remains to be hashed is
  // "A-1\nB-2".
  const std::string uuids = "<Binder><UUID> B-2 </UUID><UUID>A-1</UUID><UUID>B-2</UUID><UUID>  </UUID></Binder>";
  struct Case {
    std::string manifest;
    Opt expected;
  };
  // A usable Identifier wins over the UUIDs. It is trimmed but its entities are not decoded, so
  // "&amp;" stays. A blank value, a missing closing quote or an attribute outside the tag leads to
  // the UUIDs. These sort by byte value, so B and Z come before a, and an unclosed one is ignored.
  const Case cases[] = {
      {R"(<?xml?><ScrivenerProject Template="no" Identifier=" 7F3A-&amp; " Version="2.0">)" + uuids,
       "scrivx-id:7F3A-&amp;"},
      {"<ScrivenerProject\nIdentifier=\"X\">", "scrivx-id:X"},
      {"<ScrivenerProject\u3000Identifier=\"X\">", "scrivx-id:X"},
      // An attribute that only ends in Identifier does not count.
      {R"(<ScrivenerProject ProjectIdentifier="X">)" + uuids, binder_id("A-1\nB-2")},
      {R"(<ScrivenerProject ProjectIdentifier="X" Identifier="Y">)", "scrivx-id:Y"},
      {R"(<ScrivenerProject Identifier="   ">)" + uuids, binder_id("A-1\nB-2")},
      {R"(<ScrivenerProject Identifier="X)" + uuids, binder_id("A-1\nB-2")},
      {R"(<ScrivenerProject Version="2"> Identifier="X")" + uuids, binder_id("A-1\nB-2")},
      {"<UUID>Z</UUID><UUID>a</UUID><UUID>B</UUID>", binder_id("B\nZ\na")},
      {"<UUID>A</UUID><UUID>B", binder_id("A")},
      {R"(<ScrivenerProject Identifier="">)", nullopt},
      {"<UUID> </UUID>", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::project_identity::scrivx_identity(c.manifest), c.expected) << c.manifest;
  }
  EXPECT_EQ(db::project_identity::scrivx_identity("<UUID>B-2</UUID><UUID>A-1</UUID>"),
            db::project_identity::scrivx_identity(uuids));
}

TEST(Paths, VerbatimPrefixAndExtensions) {
  // A network path gets its two leading backslashes back in place of the removed prefix. Without a
  // prefix the answer is nullopt rather than the unchanged path.
  EXPECT_EQ(support::paths::strip_verbatim_prefix(R"(\\?\UNC\server\share\a.scriv)"), R"(\\server\share\a.scriv)");
  EXPECT_EQ(support::paths::strip_verbatim_prefix(R"(\\?\C:\a.scriv)"), R"(C:\a.scriv)");
  EXPECT_EQ(support::paths::strip_verbatim_prefix("/home/a.scriv"), nullopt);
  EXPECT_EQ(support::paths::strip_verbatim_prefix(R"(\\server\share)"), nullopt);

  struct Case {
    const char* path;
    bool expected;
  };
  // Only the last path component counts, with a trailing slash ignored, and only what follows its
  // last dot. A name that is nothing but ".scrivx" has no extension, and a byte that is not valid
  // UTF-8 simply does not match.
  for (const Case& c :
       {Case{"/p/Novel.SCRIVX", true}, Case{"Novel.scrivx", true}, Case{"/p/Novel.scrivx/", true},
        Case{"/p/Novel.scrivx.bak", false}, Case{"/p/.scrivx", false}, Case{"/p.scrivx/Novel", false},
        Case{"/p/Novel.scrivy", false}, Case{"/p/Novel.", false}, Case{"/p/Novel.\xff", false}, Case{"/p/..", false}}) {
    EXPECT_EQ(support::paths::has_extension_ignoring_case(c.path, "scrivx"), c.expected) << c.path;
  }
}

// The binder expectations above are computed with this same function, so they would agree with a
// wrong hash; this fixed digest is what ties it to the standard.
TEST(Sha256, PublishedDigest) {
  EXPECT_EQ(support::hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
