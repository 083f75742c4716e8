/*
 * Checks the advice given for files in cloud-synced folders and the detection of conflict copies.
 * Folder and name checks work on text alone, while the bundle, sibling and watch tests create
 * files in a temporary directory and depend on the order in which they appear.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/temp_dir.hpp"
#include "source_files/cloud_sync.hpp"

namespace fs = std::filesystem;
using namespace source_files::cloud_sync;

namespace {

TEST(CloudSync, FolderMarkers) {
  struct Case {
    const char* path;
    // Dropbox is reported by a separate function, so its rows expect no value here and true in the
    // flag. The lower-case "onedrive" row shows that this marker is matched with case.
    std::optional<std::string_view> cloud;
    bool dropbox;
  } cases[] = {
      {"/Users/a/Library/Mobile Documents/com~apple~CloudDocs/s.fdx", kICloudAdvisory, false},
      {"C:\\Users\\a\\Library\\Mobile Documents\\s.fdx", kICloudAdvisory, false},
      {"/home/a/iCloudDrive/s.fdx", kICloudAdvisory, false},
      {"/home/a/OneDrive/s.fdx", kOneDriveAdvisory, false},
      {"/home/a/onedrive/s.fdx", std::nullopt, false},
      {"/home/a/OneDrive - Contoso Ltd/s.fdx", kOneDriveAdvisory, false},
      {"/home/a/Google Drive/s.fdx", kGoogleDriveAdvisory, false},
      {"/home/a/My Drive/s.fdx", kGoogleDriveAdvisory, false},
      {"/home/a/Dropbox (Team Name)/s.fdx", std::nullopt, true},
      {"/home/a/Dropbox/s.fdx", std::nullopt, true},
      {"/home/a/Scripts/s.fdx", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_cloud_sync(c.path), c.cloud ? std::optional<std::string>(*c.cloud) : std::nullopt) << c.path;
    EXPECT_EQ(detect_dropbox_advisory(c.path).has_value(), c.dropbox) << c.path;
  }
  // Sizes are in bytes; editing an advisory's text to another length means updating its number
  // here.
  EXPECT_EQ(kICloudAdvisory.size(), 130u);
  EXPECT_EQ(kOneDriveAdvisory.size(), 133u);
  EXPECT_EQ(kGoogleDriveAdvisory.size(), 141u);
  EXPECT_EQ(kDropboxAdvisory.size(), 175u);
  EXPECT_EQ(kConflictCopyAdvisory.size(), 115u);
}

TEST(CloudSync, ConflictCopyNames) {
  // Two rules are covered: "conflicted copy" anywhere in either case, or "content" followed by a
  // number that may be spaced, hyphenated or in parentheses.
  for (const char* yes : {"Novel (conflicted copy 2024-01-02).rtf", "CONFLICTED COPY.txt", "content 2.rtf",
                          "content (3).rtf", "content-1.rtf", "content2", "content(12).rtf"}) {
    EXPECT_TRUE(is_conflict_copy_name(yes)) << yes;
  }
  // Near misses: a hyphen without digits, a letter in the parentheses, and a capital C, which the
  // "content" rule does not accept.
  for (const char* no : {"content.rtf", "content-.rtf", "Content 2.rtf", "content (a).rtf", "contents.rtf", "c.rtf"}) {
    EXPECT_FALSE(is_conflict_copy_name(no)) << no;
  }
}

TEST(CloudSync, ConflictCopiesInBundlesAndBesideFiles) {
  test_support::TempDir dir;
  const fs::path bundle = dir / "Novel.scriv";
  test_support::write_file(bundle / "Files/Data/UUID-1/content.rtf", "x");
  EXPECT_EQ(detect_conflict_copies(bundle), std::nullopt);
  test_support::write_file(bundle / "Files/Data/UUID-1/sub/content 2.rtf", "x");
  EXPECT_EQ(detect_conflict_copies(bundle), std::nullopt) << "two levels down is not examined";
  // The same name one level higher, directly in the UUID folder, is found.
  test_support::write_file(bundle / "Files/Data/UUID-1/content 2.rtf", "x");
  EXPECT_EQ(detect_conflict_copies(bundle), std::string(kConflictCopyAdvisory));

  // For a plain file the search covers its neighbours in the same folder instead of a tree.
  const fs::path script = dir / "scripts/Script.fdx";
  test_support::write_file(script, "x");
  EXPECT_EQ(detect_conflict_copies(script), std::nullopt);
  test_support::write_file(dir / "scripts/Script (conflicted copy).fdx", "x");
  EXPECT_EQ(detect_conflict_copies(script), std::string(kConflictCopyAdvisory));
}

TEST(CloudSync, ConflictWatchReportsOnceAndStaysBounded) {
  test_support::TempDir dir;
  ConflictWatch watch;
  // Neither an ordinary name nor a path without a file name is reported.
  EXPECT_FALSE(watch.observe(dir / "content.rtf"));
  EXPECT_FALSE(watch.observe("/"));
  const fs::path first = dir / "content 0.rtf";
  test_support::write_file(first, "x");
  EXPECT_TRUE(watch.observe(first));
  EXPECT_FALSE(watch.observe(first));
  // With the first copy this makes 257 distinct paths, more than the watch retains. The files are
  // really written, because missing ones would be dropped first and hide the removal by age.
  for (int i = 1; i <= 256; ++i) {
    const fs::path p = dir / ("content " + std::to_string(i) + ".rtf");
    test_support::write_file(p, "x");
    EXPECT_TRUE(watch.observe(p));
  }
  EXPECT_EQ(watch.size(), ConflictWatch::kBound);
  EXPECT_TRUE(watch.observe(first)) << "the oldest copy was forgotten";

  // Copies that are gone are dropped first.
  ConflictWatch pruning;
  // These paths are never created, yet each is reported, so observe judges by name. Adding the
  // existing first file then clears all 256 and leaves a size of 1.
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(pruning.observe(dir / ("gone/content " + std::to_string(i) + ".rtf")));
  EXPECT_TRUE(pruning.observe(first));
  EXPECT_EQ(pruning.size(), 1u);
}

}  // namespace
