/*
 * Checks how a path's ending picks its source kind and how kinds map to platform names and back.
 * The first test fixes the path rules case by case. The second walks kSourceKinds through both
 * directions, then pins the fallbacks for None and for unknown names.
 */
#include "support/source_kind.hpp"

#include <gtest/gtest.h>

#include <string>

using support::SourceKind;

TEST(SourceKind, KindOfAPath) {
  struct Case {
    const char* name;
    std::string path;
    SourceKind kind;
  };
  // Only the ending of the last component counts, in either letter case. Trailing slashes are
  // ignored for a bundle, which is a folder, but Pilot.fdx/ is None because a screenplay is a
  // file.
  const Case cases[] = {
      {"a bundle", "/home/w/Novel.scriv", SourceKind::Scrivener},
      {"a screenplay", "/home/w/Pilot.fdx", SourceKind::FinalDraft},
      {"a bundle in capitals", "/home/w/NOVEL.SCRIV", SourceKind::Scrivener},
      {"a screenplay in mixed case", "/home/w/Pilot.FdX", SourceKind::FinalDraft},
      {"a bundle written with a trailing slash", "/home/w/Novel.scriv/", SourceKind::Scrivener},
      {"a bundle written with two", "/home/w/Novel.scriv//", SourceKind::Scrivener},
      {"a screenplay written as a folder", "/home/w/Pilot.fdx/", SourceKind::None},
      {"a relative bundle", "Novel.scriv", SourceKind::Scrivener},
      {"a name of non-ASCII letters", "/w/\xc3\x89T\xc3\x89.Fdx", SourceKind::FinalDraft},
      {"the binder file inside a bundle", "/home/w/Novel.scriv/Novel.scrivx", SourceKind::None},
      {"a document inside a bundle", "/home/w/Novel.scriv/Files/Data/A/content.rtf", SourceKind::None},
      {"a backup of a screenplay", "/home/w/Pilot.fdx.bak", SourceKind::None},
      {"a word processor file", "/home/w/Novel.docx", SourceKind::None},
      {"a folder of no kind", "/home/w/Drafts", SourceKind::None},
      {"an ending without its dot", "/home/w/fdx", SourceKind::None},
      {"the root", "/", SourceKind::None},
      {"nothing", "", SourceKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::kind_of(c.path), c.kind) << c.path;
  }
}

TEST(SourceKind, PlatformNamesRoundTripAndAnUnknownNameIsNone) {
  // None could not pass this loop: its platform name is scrivener, which reads back as Scrivener.
  for (const auto kind : support::kSourceKinds) {
    SCOPED_TRACE(std::string(support::platform_of(kind)));
    EXPECT_EQ(support::kind_named(support::platform_of(kind)), kind);
    // A path made of the kind's own ending is of that kind.
    EXPECT_EQ(support::kind_of(std::string("/w/Draft") + std::string(support::ending_of(kind))), kind);
  }
  EXPECT_EQ(support::platform_of(SourceKind::FinalDraft), "final_draft");
  EXPECT_EQ(support::platform_of(SourceKind::Scrivener), "scrivener");
  // A source of no known ending is stored and read as a bundle.
  EXPECT_EQ(support::platform_of(SourceKind::None), "scrivener");
  // This agrees with the fallback name: None is treated as a bundle, and a bundle is a folder.
  EXPECT_TRUE(support::is_folder(SourceKind::None));
  EXPECT_FALSE(support::is_folder(SourceKind::FinalDraft));
  // Platform names match exactly, so a capital letter, or a hyphen in place of the underscore, is
  // enough to make one unknown.
  for (const char* name : {"", "Scrivener", "final-draft", "none"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(support::kind_named(name), SourceKind::None);
  }
}
