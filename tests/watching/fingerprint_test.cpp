/*
 * Checks the values by which a change is recognised: hashes of text, the size and time of a file,
 * the fingerprint of a whole project, and the memory of the last hash for each key. Hashes are
 * compared with the output of a separate program, so an error in the hashing code cannot confirm
 * itself. The other tests use small files in a temporary folder or plain strings.
 */
#include "watching/fingerprint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "helpers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// SHA-256 of `text` by the system's sha256sum, not by the code under test.
std::string sha256sum(const TempDir& dir, const std::string& text) {
  const auto file = dir / "sha-input";
  write_file(file, text);
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  // A SHA-256 digest is 64 hex digits. Reading stops there, before the file name that sha256sum
  // prints after it, and a command that fails gives a shorter string, which then equals no hash.
  char digest[65] = {};
  const std::size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

void set_mtime(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ContentHash, MatchesSha256sum) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string hash;
    std::string text;
  };
  // A change id is the hash of sorted lines of the form `uuid:hash`, so the order of the input
  // does not matter. Hashes under the same uuid sort as text and not as numbers: "10" comes before
  // "2".
  const Case cases[] = {
      {"empty text", watching::content_hash(""), ""},
      {"change id in any order", watching::change_id({{"b", "2"}, {"a", "1"}}), "a:1\nb:2\n"},
      {"change id in order", watching::change_id({{"a", "1"}, {"b", "2"}}), "a:1\nb:2\n"},
      {"same uuid sorts by hash", watching::change_id({{"a", "2"}, {"a", "10"}}), "a:10\na:2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hash.size(), 64u);
    EXPECT_EQ(c.hash, sha256sum(dir, c.text));
  }
}

TEST(StatFingerprint, MissingEmptyAndBefore1970) {
  TempDir dir;
  EXPECT_FALSE(watching::stat_fingerprint(dir / "absent").has_value());

  write_file(dir / "empty", "");
  const auto empty = watching::stat_fingerprint(dir / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len, 0u);
  EXPECT_GT(empty->modified, 0u);

  write_file(dir / "old-a", "1234");
  write_file(dir / "old-b", "abcd");
  // Times before 1970 are held at 0: one day before and five seconds before give the same value.
  set_mtime(dir / "old-a", -86400);
  set_mtime(dir / "old-b", -5);
  const auto a = watching::stat_fingerprint(dir / "old-a");
  const auto b = watching::stat_fingerprint(dir / "old-b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->modified, 0u);
  // Both files have four bytes and the time 0, so their fingerprints are equal although the texts
  // differ; size and time are all that is compared.
  EXPECT_EQ(*a, *b);

  set_mtime(dir / "old-b", 1'700'000'000);
  // The time is counted in nanoseconds, here 1.7e18. The cast comes first so that the product is
  // worked out in 128 bits.
  EXPECT_EQ(watching::stat_fingerprint(dir / "old-b")->modified,
            static_cast<unsigned __int128>(1'700'000'000) * 1'000'000'000u);
  // A folder has a fingerprint like a file.
  EXPECT_TRUE(watching::stat_fingerprint(dir.path()).has_value());
}

TEST(ComputeFingerprint, BundlesAndScreenplays) {
  TempDir dir;
  const std::string bare = "<ScrivenerProject><Binder></Binder></ScrivenerProject>";
  const std::string with_id = R"(<ScrivenerProject Identifier="P-42"><Binder></Binder></ScrivenerProject>)";
  write_file(dir / "Bare.scriv" / "Bare.scrivx", bare);
  write_file(dir / "Id.scriv" / "Id.SCRIVX", with_id);
  // Both manifests carry the same identifier, so the empty result comes from their number and not
  // from a conflict between them.
  write_file(dir / "Two.scriv" / "A.scrivx", with_id);
  write_file(dir / "Two.scriv" / "B.scrivx", with_id);
  fs::create_directories(dir / "None.scriv");
  write_file(dir / "Play.fdx", "<FinalDraft/>");
  write_file(dir / "Bad.fdx", std::string("\xff\xfe", 2));

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> expected;
  };
  // Without an identifier the fingerprint is the hash of the manifest, which changes with every
  // edit of it; with one it stays the same through edits. The extension is matched in any case, as
  // Id.SCRIVX shows.
  const Case cases[] = {
      {"manifest without identity", dir / "Bare.scriv", watching::content_hash(bare)},
      {"project identifier", dir / "Id.scriv", std::string("scrivx-id:P-42")},
      {"two manifests", dir / "Two.scriv", std::nullopt},
      {"no manifest", dir / "None.scriv", std::nullopt},
      {"screenplay", dir / "Play.fdx", watching::content_hash("<FinalDraft/>")},
      {"not UTF-8", dir / "Bad.fdx", std::nullopt},
      {"absent", dir / "Gone.fdx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watching::compute_fingerprint(c.path), c.expected);
  }
}

TEST(ContentDedupe, AnswersWhetherTheHashIsNewForItsKey) {
  watching::ContentDedupe dedupe;
  struct Step {
    const char* name;
    const char* key;
    const char* hash;
    bool remove_first;
    bool expected;
  };
  // The steps share one memory, so their order matters. Only the last hash of a key is kept: after
  // h1 and h2, h1 counts as new again, and removal makes even the latest hash new.
  const Step steps[] = {
      {"first hash", "doc", "h1", false, true},    {"same again", "doc", "h1", false, false},
      {"another key", "other", "h1", false, true}, {"changed", "doc", "h2", false, true},
      {"back to old", "doc", "h1", false, true},   {"after removal", "doc", "h1", true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.remove_first) dedupe.remove(s.key);
    EXPECT_EQ(dedupe.changed(s.key, s.hash), s.expected);
  }
}

}  // namespace
