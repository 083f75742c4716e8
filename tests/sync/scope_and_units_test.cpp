// Source scopes (limits, strict readers, stored text, the change test) and
// unit derivation for both platforms.
#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "support/hash.hpp"
#include "sync/source_scope.hpp"
#include "sync/sync_fixture.hpp"
#include "sync/unit_derivation.hpp"

namespace {

using nlohmann::ordered_json;

// The limits are tested on both sides: 500 ids pass and 501 fail, 256 characters pass and 257
// fail.
TEST(SourceScope, Limits) {
  // 256 characters but 768 bytes. It is accepted, so the length of an id is counted in characters;
  // a limit of 256 bytes would refuse it.
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\xe6\x96\x87";  // 文
    return s;
  }();
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool ok;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"500 ids of 256 characters", std::vector<std::string>(500, std::string(256, 'a')), true},
      {"501 ids", std::vector<std::string>(501, "a"), false},
      {"empty id", {"a", ""}, false},
      {"257 characters", {std::string(257, 'a')}, false},
      {"256 characters of three bytes", {cjk}, true},
      {"duplicates", {"a", "a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags stay false, so only the ids can decide the outcome. Whichever limit is broken,
    // the error is the same sentence.
    auto r = syncing::check_scope_limits({false, false, c.ids});
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "source scope exceeds limits");
    }
  }
}

// An object may have its keys in any order but needs all three and no others. An array needs
// exactly three elements in fixed order. Whitespace after the value is accepted, any other text
// there is not.
TEST(SourceScope, StrictReaders) {
  struct Case {
    const char* text;
    std::optional<syncing::SourceScope> expected;
  };
  const Case cases[] = {
      {R"({"includeResearch":true,"includeNonCompile":false,"excludedUnitIds":["a"]})",
       syncing::SourceScope{true, false, {"a"}}},
      {R"({"excludedUnitIds":[],"includeNonCompile":true,"includeResearch":false})",
       syncing::SourceScope{false, true, {}}},
      {R"([false,true,["x"]])", syncing::SourceScope{false, true, {"x"}}},
      {"{\"includeResearch\":false,\"includeNonCompile\":false,\"excludedUnitIds\":[]} \n", syncing::SourceScope{}},
      {R"([false,true])", std::nullopt},
      {R"([false,true,[],1])", std::nullopt},
      {R"({"includeResearch":false,"includeNonCompile":false})", std::nullopt},
      {R"({"includeResearch":false,"includeNonCompile":false,"excludedUnitIds":[],"more":1})", std::nullopt},
      {R"({"includeResearch":false,"includeResearch":true,"includeNonCompile":false,"excludedUnitIds":[]})",
       std::nullopt},
      {R"({"includeResearch":"no","includeNonCompile":false,"excludedUnitIds":[]})", std::nullopt},
      {R"({"includeResearch":false,"includeNonCompile":false,"excludedUnitIds":[1]})", std::nullopt},
      {R"({"includeResearch":false,"includeNonCompile":false,"excludedUnitIds":[]} x)", std::nullopt},
      {R"("scope")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = syncing::scope_from_text(c.text);
    // Has to stop on a mismatch: the comparison below reads both the result and the expected
    // scope, which exist only for accepted text.
    ASSERT_EQ(r.ok(), c.expected.has_value()) << (r.ok() ? "" : r.error());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected);
    }
  }
  // This text has two faults, a repeated field and two missing ones. The repeated field is the one
  // reported.
  EXPECT_EQ(syncing::scope_from_text(R"({"includeResearch":false,"includeResearch":true})").error(),
            "duplicate field `includeResearch`");
}

TEST(SourceScope, CompactTextAndTheChangeTest) {
  // The ids are not in sorted order and one contains a quote, so the text below shows that order
  // is kept and that quotes are escaped.
  const syncing::SourceScope two{false, false, {"b", "a\"1"}};
  const std::string text = syncing::compact_scope_text(two);
  EXPECT_EQ(text, R"({"includeResearch":false,"includeNonCompile":false,"excludedUnitIds":["b","a\"1"]})");
  EXPECT_EQ(syncing::scope_from_text(text).value(), two);
  const syncing::SourceScope swapped{false, false, {"a\"1", "b"}};
  // An empty "accepted" stands for a source with no stored scope, which is then measured against
  // the default scope.
  struct Case {
    const char* name;
    std::optional<std::string> accepted;
    syncing::SourceScope scope;
    bool changed;
  };
  // Once a text is stored, the test compares texts and not meanings. Reordered ids count as a
  // change, and so do added spaces around the same scope. A stored text therefore has to come from
  // compact_scope_text to be found unchanged.
  const Case cases[] = {
      {"nothing stored, default scope", std::nullopt, {}, false},
      {"nothing stored, research", std::nullopt, {true, false, {}}, true},
      {"nothing stored, one id", std::nullopt, {false, false, {"x"}}, true},
      {"same text", text, two, false},
      {"ids reordered", text, swapped, true},
      {"same scope, other layout",
       std::string(R"({"includeResearch": false, "includeNonCompile": false, )"
                   R"("excludedUnitIds": ["b","a\"1"]})"),
       two, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncing::scope_changed(c.accepted, syncing::compact_scope_text(c.scope), c.scope), c.changed);
  }
}

// Only the last extension counts and its case does not, so "notes.fdx.bak" is not a screenplay. A
// bare "fdx" has no extension at all. Whatever is not .fdx is taken for Scrivener. None of these
// paths needs to exist.
TEST(UnitDerivation, PlatformByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/w/Script.FDX", "final_draft"},
      {"/w/script.fdx", "final_draft"},
      {"/w/notes.fdx.bak", "scrivener"},
      {"/w/Novel.scriv", "scrivener"},
      {"/w/\xc3\x89T\xc3\x89.Fdx", "final_draft"},
      {"fdx", "scrivener"},
  };
  for (const auto& [path, platform] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(syncing::platform_for_path(path), platform);
  }
}

class Derivation : public ::testing::Test {
 protected:
  // Overwrites the same script on each call, so a test can derive from one text after another. It
  // throws on failure because a gtest ASSERT cannot be used in a function that returns a value,
  // and gtest reports the exception as a failed test.
  syncing::DerivedUnits derive(const std::string& xml, syncing::SourceScope scope = {}) {
    test_support::write_file(script_, xml);
    auto r = syncing::derive_units_detailed_with_scope(script_.string(), scope);
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(r).value();
  }
  // Joins id and position as "id@index", so one comparison covers which units came out and in what
  // order.
  static std::vector<std::string> ids(const syncing::DerivedUnits& d) {
    std::vector<std::string> out;
    for (const auto& u : d.units) out.push_back(u.external_id + "@" + std::to_string(u.order_index));
    return out;
  }
  test_support::TempDir dir_;
  std::filesystem::path script_ = dir_ / "Pilot.fdx";
};

// Without a scene heading there is nothing to split at. The paragraphs are joined with a newline,
// and one of an unknown type counts like the others.
TEST_F(Derivation, ScreenplayWithoutScenesIsOneDocumentOfEveryParagraph) {
  const auto d = derive(
      "<FinalDraft><Content><Paragraph Type=\"Action\"><Text>One</Text></Paragraph>"
      "<Paragraph Type=\"Odd\"><Text>Two</Text></Paragraph></Content></FinalDraft>");
  ASSERT_EQ(ids(d), std::vector<std::string>{"fdx-document@0"});
  EXPECT_EQ(d.units[0].content_hash, support::hash::fnv1a_hex("One\nTwo"));
  EXPECT_EQ(d.units[0].paragraph_map.size(), 2u);
}

TEST_F(Derivation, PreambleScenesExclusionsAndScenesThatCannotBeToldApart) {
  using sync_test::Scene;
  // Scenes A and B share number 12 and have no heading id, C has the id "g-3", and D has a number
  // of its own. So C and D can be identified while A and B cannot.
  const std::string xml = sync_test::screenplay(
      {{"INT. A", "12", "", "a"}, {"INT. B", "12", "", "b"}, {"INT. C", "3", "g-3", "c"}, {"INT. D", "4", "", "d"}});
  auto d = derive(xml);
  const std::string c_id = "fdx-scene-g-" + support::hash::fnv1a_hex("g-3");
  // The preamble, C and D. The two ambiguous scenes are left out of the units and reported as
  // failures, and the rest of the script is still derived.
  ASSERT_EQ(d.units.size(), 3u);
  EXPECT_EQ(d.units[0].external_id, "fdx-preamble");
  EXPECT_EQ(d.units[0].content_hash, support::hash::fnv1a_hex("Pilot"));
  EXPECT_EQ(d.units[1].external_id, c_id);
  EXPECT_EQ(d.units[1].title, "INT. C");
  // A scene known by its heading id also carries the id it would have by number, so a unit stored
  // under that older id can be matched. D is known by number already and has no former id.
  EXPECT_TRUE(d.units[1].former_id && d.units[1].former_id->starts_with("fdx-scene-n-"));
  EXPECT_EQ(d.units[2].former_id, std::nullopt);
  EXPECT_EQ(d.units[2].content_hash, support::hash::fnv1a_hex("INT. D\nd"));
  // The two scenes numbered 12 share a content id: reported once, with the sentence.
  std::set<std::string> failed;
  for (const auto& f : d.read_failures) {
    EXPECT_EQ(f.code, "source_unreadable");
    EXPECT_EQ(f.message, syncing::kSharedSceneNumberMessage);
    // The insert fails on an id seen before, which would mean that the same failure was reported
    // twice.
    EXPECT_TRUE(failed.insert(f.external_id).second) << f.external_id;
  }
  // The loop above would pass on an empty list, so this makes sure that something was reported.
  EXPECT_FALSE(failed.empty());

  // With the preamble excluded the positions close up, and C moves from index 1 to 0. The research
  // and non-compile flags make no difference to a screenplay.
  d = derive(xml, {true, true, {"fdx-preamble"}});
  EXPECT_EQ(ids(d), (std::vector<std::string>{c_id + "@0", d.units[1].external_id + "@1"}));

  // The numbers differ here, but both headings carry the same id. The id takes precedence over the
  // number, so the scenes still clash, this time with the message about heading ids.
  d = derive(sync_test::screenplay({{"INT. A", "1", "dup", "a"}, {"INT. B", "2", "dup", "b"}}));
  ASSERT_FALSE(d.read_failures.empty());
  EXPECT_EQ(d.read_failures[0].message, syncing::kSharedHeadingIdMessage);
  EXPECT_EQ(ids(d), std::vector<std::string>{"fdx-preamble@0"});

  test_support::write_file(script_, "<FinalDraft>");
  // Only the start of the message is compared, since what follows is the parser's own wording.
  EXPECT_EQ(syncing::derive_units_detailed_with_scope(script_.string(), {}).error().rfind("XML parse error: ", 0), 0u);
  // The broken script is still on disk, yet the error is about the scope, so the limits are
  // checked before the file is parsed.
  EXPECT_EQ(syncing::derive_units_detailed_with_scope(script_.string(), {false, false, {""}}).error(),
            "source scope exceeds limits");
}

TEST(ScrivenerDerivation, ScopeFlagsExclusionsAndFormatting) {
  test_support::TempDir dir;
  const auto book = dir / "Book.scriv";
  // Two texts in the draft and one in a research folder, so that the research flag has something
  // to act on.
  sync_test::write_bundle(book, {{"A1", "One", "Same words."}, {"B2", "Two", "More."}}, "P",
                          "<BinderItem UUID=\"RF\" Type=\"ResearchFolder\"><Title>Research</Title><Children>"
                          "<BinderItem UUID=\"R1\" Type=\"Text\"><Title>Notes</Title></BinderItem>"
                          "</Children></BinderItem>");
  test_support::write_file(book / "Files" / "Data" / "R1" / "content.rtf", "{\\rtf1 notes}");
  auto plain = syncing::derive_units_detailed_with_scope(book.string(), {}).value();
  ASSERT_EQ(plain.units.size(), 2u);
  // Research that the scope leaves out is set aside under its id and not dropped without a trace.
  ASSERT_EQ(plain.set_aside.size(), 1u);
  EXPECT_EQ(plain.set_aside[0].external_id, "R1");
  EXPECT_EQ(plain.units[0].content_hash, support::hash::fnv1a_hex("Same words."));

  // The same words as before, now partly in italics. The hash below must not change, since it is
  // taken from the plain text; a change of formatting alone is no change of content.
  test_support::write_file(book / "Files" / "Data" / "A1" / "content.rtf", "{\\rtf1\\ansi {\\i Same} words.}");
  sync_test::make_unreadable(book, "B2");
  // Switches research on and excludes B2, which has just been made unreadable. The second excluded
  // id matches no document and is ignored.
  auto research = syncing::derive_units_detailed_with_scope(book.string(), {true, false, {"B2", "nothing"}}).value();
  ASSERT_EQ(research.units.size(), 2u);
  EXPECT_EQ(research.units[0].content_hash, plain.units[0].content_hash);
  EXPECT_EQ(research.units[1].external_id, "R1");
  // R1 follows A1 directly, as an excluded document leaves no gap in the numbering.
  EXPECT_EQ(research.units[1].order_index, 1);
  EXPECT_TRUE(research.read_failures.empty());  // B2 is excluded, unreadable or not

  // The same bundle without the exclusion: B2 is now reported as a read failure, while the
  // derivation as a whole still succeeds.
  auto unreadable = syncing::derive_units_detailed_with_scope(book.string(), {}).value();
  ASSERT_EQ(unreadable.read_failures.size(), 1u);
  EXPECT_EQ(unreadable.read_failures[0].external_id, "B2");
}

}  // namespace
