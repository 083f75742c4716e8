/*
 * Checks how a parsed document is cut into scenes and how each scene gets its key. Hand-built
 * paragraphs pin the body text, the character spans and the hash recipes; generated scripts then
 * run the key code at length against a plain second implementation and recorded digests. Keys
 * depend on the whole list, since a number or GUID is compared with those of the other scenes, so
 * the tests pass complete lists and compare complete results. The last tests read real screenplays
 * from disk and skip when the folder or file is absent.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "helpers/temp_dir.hpp"
#include "parsers/fdx.hpp"
#include "parsers/fdx_dump.hpp"
#include "parsers/fdx_units.hpp"
#include "support/hash.hpp"

namespace fdx = parsers::fdx;
namespace fs = std::filesystem;
using parsers::ParagraphSpan;
using parsers::fdx_units::SceneKeyKind;

namespace {

fdx::FdxParagraph para(fdx::FdxParagraphType::Kind kind, std::string_view text) {
  fdx::FdxParagraph p;
  p.kind = kind;
  p.set_text(text);
  return p;
}

TEST(FdxSegment, BodyAndMapCountCharacters) {
  using K = fdx::FdxParagraphType::Kind;
  const std::vector<fdx::FdxParagraph> ps{para(K::Action, "ab"), para(K::Action, ""), para(K::Action, "cde"),
                                          para(K::Action, "\xC3\xA9")};
  EXPECT_EQ(fdx::paragraphs_body(ps), "ab\n\ncde\n\xC3\xA9");
  // Each span holds the paragraph's index, its start and the end one past its last character,
  // counted in the joined body. The two-letter line takes 0 to 2, its line break is character 2,
  // and the empty paragraph sits at 3 to 3. The last line runs from 8 to 9: one character, though
  // it is two bytes.
  const std::vector<ParagraphSpan> expected{{0, 0, 2}, {1, 3, 3}, {2, 4, 7}, {3, 8, 9}};
  EXPECT_EQ(fdx::paragraph_map(ps), expected);
  EXPECT_EQ(fdx::paragraphs_body(std::vector<fdx::FdxParagraph>{}), "");
  EXPECT_TRUE(fdx::paragraph_map(fdx::ParagraphList{}).empty());
}

TEST(FdxSegment, DocumentWithoutParagraphsHasNeitherScenesNorPreamble) {
  const fdx::Screenplay play = fdx::segment(fdx::FdxDocument{"T", {}, "3"});
  EXPECT_EQ(play.title, "T");
  EXPECT_TRUE(play.scenes.empty());
  EXPECT_FALSE(play.preamble.has_value());
}

TEST(FdxSegment, SceneIdIsTheHashOfHeadingNumberAndOrdinal) {
  using K = fdx::FdxParagraphType::Kind;
  fdx::FdxDocument doc;
  // Heading and number are the same three times, so the ordinal, which counts from 1, is all that
  // keeps the ids apart.
  for (int i = 0; i < 3; ++i) {
    auto h = para(K::SceneHeading, "int.  kitchen");
    h.set_ids("12", std::nullopt);
    doc.paragraphs.push_back(h);
  }
  const fdx::Screenplay play = fdx::segment(doc);
  ASSERT_EQ(play.scenes.size(), 3u);
  EXPECT_EQ(play.scenes[2].id(), support::hash::fnv1a_hex("INT. KITCHEN|12|3"));
  EXPECT_NE(play.scenes[0].id(), play.scenes[1].id());
  // This id is a different one from the scene's own: without a number it hashes the ordinal before
  // the heading, and its prefix tells which recipe was used.
  EXPECT_EQ(parsers::fdx_units::scene_external_id("int.  kitchen", std::nullopt, 3),
            "fdx-scene-o-" + support::hash::fnv1a_hex("3|INT. KITCHEN"));
}

TEST(FdxUnits, NormalizeUsesUnicodeWhiteSpaceAndFullUpperCase) {
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
  // the e would become part of it. EM SPACE, NO-BREAK SPACE and a plain space between the words
  // shrink to one space, and the outer white space goes.
  EXPECT_EQ(parsers::fdx_units::normalize("  stra\xC3\x9F"
                                          "e\xE2\x80\x83\xC2\xA0 kid\t"),
            "STRASSE KID");
  EXPECT_EQ(parsers::fdx_units::normalize("\xEF\xAC\x81sh"), "FISH");  // the fi ligature becomes two letters
  EXPECT_EQ(parsers::fdx_units::normalize(" \t "), "");
}

TEST(FdxUnits, SceneKeys) {
  struct In {
    const char* heading;
    std::optional<std::string_view> number;
    std::uint64_t ordinal;
    std::optional<std::string_view> guid;
  };
  const std::string n12 = "fdx-scene-n-" + support::hash::fnv1a_hex("12");
  auto o = [](std::uint64_t ordinal, const char* heading) {
    return "fdx-scene-o-" + support::hash::fnv1a_hex(std::to_string(ordinal) + "|" + heading);
  };
  auto g = [](const char* id) { return "fdx-scene-g-" + support::hash::fnv1a_hex(id); };
  struct Key {
    std::string external_id;
    std::optional<std::string> legacy_id;
    SceneKeyKind kind;
    bool operator==(const Key&) const = default;
  };
  struct Case {
    const char* what;
    std::vector<In> in;
    std::vector<Key> expected;
  };
  // Where two scenes share a number, the first keeps the number's id and the later one falls back
  // to its ordinal id, yet both are ambiguous and both name the shared id as legacy_id. A shared
  // GUID stays the external id of each of its scenes, and legacy_id then holds what tells them
  // apart.
  const std::vector<Case> cases{
      {"empty input", {}, {}},
      {"same number after normalising",
       {{"A", "12", 1, {}}, {"B", " 12 ", 2, {}}},
       {{n12, n12, SceneKeyKind::AmbiguousContent}, {o(2, "B"), n12, SceneKeyKind::AmbiguousContent}}},
      {"equal headings without numbers",
       {{"INT. X", {}, 1, {}}, {"INT. X", {}, 2, {}}},
       {{o(1, "INT. X"), {}, SceneKeyKind::ByContent}, {o(2, "INT. X"), {}, SceneKeyKind::ByContent}}},
      {"unique guid and number", {{"A", "12", 1, "G"}}, {{g("G"), n12, SceneKeyKind::ByGuid}}},
      {"shared guid",
       {{"A", {}, 1, "G"}, {"B", "12", 2, "G"}},
       {{g("G"), o(1, "A"), SceneKeyKind::DuplicateGuid}, {g("G"), n12, SceneKeyKind::DuplicateGuid}}},
      {"empty guid is none", {{"A", "12", 1, ""}}, {{n12, {}, SceneKeyKind::ByContent}}},
      {"heading and number hashed as normalised",
       {{" \tint.\n\n x ", {}, 1, {}}, {"B", " 1\t2 ", 2, {}}},
       {{o(1, "INT. X"), {}, SceneKeyKind::ByContent},
        {"fdx-scene-n-" + support::hash::fnv1a_hex("1 2"), {}, SceneKeyKind::ByContent}}},
      {"number of white space only is none", {{"a", " \t ", 7, {}}}, {{o(7, "A"), {}, SceneKeyKind::ByContent}}},
      // NO-BREAK SPACE is White_Space; é upper-cases to É.
      {"heading and number beyond ASCII",
       {{"caf\xC3\xA9\xC2\xA0 bar", {}, 1, {}},
        {"B",
         "\xC2\xA0"
         "12a",
         2,
         {}}},
       {{o(1, "CAF\xC3\x89 BAR"), {}, SceneKeyKind::ByContent},
        {"fdx-scene-n-" + support::hash::fnv1a_hex("12A"), {}, SceneKeyKind::ByContent}}},
      // Only reachable with repeated ordinals: the ordinal id itself is taken.
      {"second fallback",
       {{"A", {}, 1, {}}, {"B", "x", 1, {}}, {"A", "x", 1, {}}},
       {{o(1, "A"), {}, SceneKeyKind::ByContent},
        {"fdx-scene-n-" + support::hash::fnv1a_hex("X"), "fdx-scene-n-" + support::hash::fnv1a_hex("X"),
         SceneKeyKind::AmbiguousContent},
        {o(1, "A") + "-1", "fdx-scene-n-" + support::hash::fnv1a_hex("X"), SceneKeyKind::AmbiguousContent}}},
  };
  for (const auto& c : cases) {
    std::vector<parsers::fdx_units::SceneKeyInput> inputs;
    for (const auto& i : c.in) inputs.push_back({i.heading, i.number, i.ordinal, i.guid});
    std::vector<Key> keys;
    for (const auto& k : parsers::fdx_units::scene_keys(inputs))
      keys.push_back({k.external_id(), k.legacy_id(), k.kind});
    EXPECT_EQ(keys, c.expected) << c.what;
  }
}

// A scene of a generated script, owning its texts.
struct SceneSpec {
  std::string heading;
  std::optional<std::string> number;
  std::uint64_t ordinal = 0;
  std::optional<std::string> guid;
};

// The inputs point into scenes, so a Script may be moved but not copied: a copy's inputs would
// still view the strings of the original.
struct Script {
  std::deque<SceneSpec> scenes;  // stays where it is while the inputs view it
  std::vector<parsers::fdx_units::SceneKeyInput> inputs;
};

// Builds n scenes in order, with defaults that the callback may change: ordinals 1 to n and the
// headings A to Z in turn, so scene 27 is headed A again.
Script generate(std::size_t n, const std::function<void(std::size_t, SceneSpec&)>& scene) {
  Script script;
  for (std::size_t i = 0; i < n; ++i) {
    SceneSpec& s = script.scenes.emplace_back();
    s.ordinal = i + 1;
    s.heading = std::string(1, static_cast<char>('A' + i % 26));
    // The callback runs before the views are taken; a string changed afterwards could leave its
    // input pointing at freed or old text.
    scene(i, s);
    script.inputs.push_back({s.heading, s.number, s.ordinal, s.guid});
  }
  return script;
}

struct TextKey {
  std::string external_id;
  std::optional<std::string> legacy_id;
  SceneKeyKind kind;
  bool operator==(const TextKey&) const = default;
};

// The keys by the recipe, each id spelled out as text and counted in plain
// maps: what the packed ids and tables must agree with.
std::vector<TextKey> keys_by_recipe(const std::vector<parsers::fdx_units::SceneKeyInput>& in) {
  using parsers::fdx_units::normalize;
  using support::hash::fnv1a_hex;
  // raw holds the id a scene's number or ordinal asks for, final_ids the one it got after
  // collisions. Both are kept because the second pass compares them.
  std::vector<std::string> raw;
  std::vector<std::string> final_ids;
  std::vector<std::optional<std::string>> guids;
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, std::size_t> raw_count;
  std::unordered_map<std::string, std::size_t> guid_count;
  for (const auto& s : in) {
    const std::string number = s.scene_number ? normalize(*s.scene_number) : "";
    const std::string ordinal_id = "fdx-scene-o-" + fnv1a_hex(std::to_string(s.ordinal) + "|" + normalize(s.heading));
    const std::string r = number.empty() ? ordinal_id : "fdx-scene-n-" + fnv1a_hex(number);
    std::string f = r;
    // Earlier scenes have priority, so the order of the list decides who keeps an id. With ordinal
    // 1 shared by heading A, B with number x and A with number x, the third scene finds the
    // number's id and then its ordinal id taken, and ends in -1.
    if (used.contains(r)) {
      f = ordinal_id;
      if (used.contains(f)) f += "-" + std::to_string(s.ordinal);
    }
    used.insert(f);
    // Counted by the id asked for and not the one received, so the first holder of a shared number
    // also sees a count above 1.
    ++raw_count[r];
    raw.push_back(r);
    final_ids.push_back(f);
    std::optional<std::string> g;
    if (s.heading_id && !s.heading_id->empty()) {
      g = "fdx-scene-g-" + fnv1a_hex(*s.heading_id);
      ++guid_count[*g];
    }
    guids.push_back(g);
  }
  std::vector<TextKey> keys;
  // A second pass, because a count is final only after the last scene: its number may repeat the
  // first one's.
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A count of 1 is not enough. When a scene asks for an ordinal id that an earlier one took as
    // its fallback, the count is 1 but the final id carries a suffix.
    const bool clean = raw_count[raw[i]] == 1 && final_ids[i] == raw[i];
    if (!guids[i]) {
      keys.push_back(clean ? TextKey{final_ids[i], {}, SceneKeyKind::ByContent}
                           : TextKey{final_ids[i], raw[i], SceneKeyKind::AmbiguousContent});
    } else if (guid_count[*guids[i]] > 1) {
      // The shared GUID cannot tell the scenes apart, so the id from number or ordinal goes along,
      // ambiguous or not.
      keys.push_back({*guids[i], final_ids[i], SceneKeyKind::DuplicateGuid});
    } else {
      // A unique GUID needs no help from the content; an ambiguous content id is left out instead
      // of being passed on as legacy_id.
      keys.push_back({*guids[i], clean ? std::optional(raw[i]) : std::nullopt, SceneKeyKind::ByGuid});
    }
  }
  return keys;
}

// Scripts long enough that the keys are decided in many batches and tables,
// with shared ids first met late, early or everywhere. Each script's keys
// must follow the recipe, and their texts are pinned: stored ids depend on
// them, so any change of an id fails here.
TEST(FdxUnits, LongScriptsKeyByTheRecipeWithPinnedIds) {
  struct Case {
    const char* what;
    std::size_t scenes;
    std::function<void(std::size_t, SceneSpec&)> scene;
    const char* pinned;  // H of every key's ids and kind, one line each
  };
  std::uint64_t seed = 0;
  // A linear congruential step modulo 2^64. The shift keeps the upper 31 bits, since the low bits
  // of such a generator repeat in short cycles.
  auto next = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const std::vector<Case> cases{
      {"distinct numbers", 2000, [](std::size_t i, SceneSpec& s) { s.number = std::to_string(i + 1); },
       "27ca121dd8d79557"},
      {"no numbers, one-letter headings", 2000, [](std::size_t, SceneSpec&) {}, "a26f9c7b01291e67"},
      {"unique GUIDs from the middle of a batch on", 2000,
       [](std::size_t i, SceneSpec& s) {
         if (i >= 1007) s.guid = "guid-" + std::to_string(i);
       },
       "71ca07ef979ee9ac"},
      {"the last scene's number, normalised, is the first's", 2000,
       [](std::size_t i, SceneSpec& s) { s.number = i == 1999 ? " 1\t" : std::to_string(i + 1); }, "03dda0df6c824065"},
      {"the last scene's GUID is an early one's", 2000,
       [](std::size_t i, SceneSpec& s) { s.guid = "guid-" + std::to_string(i == 1999 ? 5 : i); }, "98725fd79d608c5c"},
      {"numbers repeating every hundred", 2000, [](std::size_t i, SceneSpec& s) { s.number = std::to_string(i % 100); },
       "3a4974464d76d47e"},
      // Repeated ordinals: a later scene's ordinal id is taken too, so it
      // gets the second fallback.
      {"second fallbacks throughout", 2001,
       [](std::size_t i, SceneSpec& s) {
         // Three scenes share each ordinal: A without a number, B with a number and A with that
         // same number, which therefore runs through both fallbacks.
         s.ordinal = i / 3 + 1;
         s.heading = i % 3 == 1 ? "B" : "A";
         if (i % 3 != 0) s.number = "x" + std::to_string(s.ordinal);
       },
       "9bea0df5356ebf94"},
      {"mixed", 3000,
       [&next](std::size_t i, SceneSpec& s) {
         static const char* kHeadings[] = {"INT.  KITCHEN - NIGHT", "ext. river", "caf\xC3\xA9\xC2\xA0 bar", "A"};
         // Normalised, the first two are one number, 12a and 12A are another, and the two blanks
         // count as none.
         static const char* kPool[] = {"12", " 12 ", "12a", "12A", "", "  ", "7"};
         s.heading = kHeadings[next(4)];
         // The draws happen in a fixed order, so adding, dropping or moving a call to next changes
         // the scenes after it and with them the recorded digest.
         switch (next(3)) {
           case 0: break;
           case 1: s.number = "n" + std::to_string(i); break;
           default: s.number = kPool[next(7)]; break;
         }
         switch (next(8)) {
           case 0:
           case 1: s.guid = "g" + std::to_string(i); break;
           case 2: s.guid = "pool-" + std::to_string(next(20)); break;
           case 3: s.guid = ""; break;
           default: break;
         }
       },
       "d2218a6730ba4fb0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the mixed script is the same whichever cases run before it.
    seed = 0x9E3779B97F4A7C15ULL;
    const Script script = generate(c.scenes, c.scene);
    std::vector<TextKey> keys;
    std::string lines;
    for (const auto& k : parsers::fdx_units::scene_keys(script.inputs)) {
      keys.push_back({k.external_id(), k.legacy_id(), k.kind});
      lines += k.external_id() + " " + k.legacy_id().value_or("-") + " " +
               std::string(parsers::fdx_units::kind_name(k.kind)) + "\n";
    }
    // The recipe calls the same normalize and hash as the tested code, so a change in those could
    // pass this comparison; the recorded digest on the next line is what catches it.
    EXPECT_EQ(keys, keys_by_recipe(script.inputs));
    EXPECT_EQ(support::hash::fnv1a_hex(lines), c.pinned);
  }
}

// Shared with the page's scope tests (web/state/scope.test.ts, "dual dialogue
// vector"): the page cuts the same paragraphs into the same units.
TEST(FdxUnits, DualDialogueVectorSharedWithThePage) {
  const std::string xml =
      "<FinalDraft><Content>"
      "<Paragraph Type=\"Scene Heading\" Number=\"1\"><Text>INT. HALL</Text></Paragraph>"
      "<Paragraph><DualDialogue><Paragraph Type=\"Character\"><Text>GIRL</Text></Paragraph>"
      "<Paragraph Type=\"Dialogue\"><Text>Hey!</Text></Paragraph></DualDialogue></Paragraph>"
      "<Paragraph Type=\"Action\"><Text>They leave.</Text></Paragraph>"
      "</Content></FinalDraft>";
  auto doc = fdx::parse_fdx_xml(xml);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const fdx::Screenplay play = fdx::segment(std::move(doc).value());
  const auto keys = fdx::scene_keys(play);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].external_id(), "fdx-scene-n-" + support::hash::fnv1a_hex("1"));
  // The wrapper paragraph around the dual block leaves no line, or an empty one would stand after
  // the heading.
  EXPECT_EQ(play.scenes[0].body(), "INT. HALL\nGIRL\nHey!\nThey leave.");
  EXPECT_FALSE(play.preamble);
}

// --- Real screenplays -----------------------------------------------------

std::vector<fs::path> realworld_fdx() {
  std::vector<fs::path> out;
  const fs::path root = test_support::realworld_dir();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  // The error_code forms keep opening and stepping through folders from throwing; on an error the
  // walk ends and what was found so far is returned.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".fdx") out.push_back(it->path());
  }
  return out;
}

TEST(FdxRealWorld, EveryScreenplayParses) {
  const auto files = realworld_fdx();
  if (files.empty()) GTEST_SKIP() << "no real-world screenplays";
  for (const auto& f : files) {
    auto doc = fdx::parse_fdx_file_inner(f.string());
    ASSERT_TRUE(doc.ok()) << f << ": " << doc.error();
    EXPECT_NE(doc->title, ".") << f << ": a page number is no title";
    std::ostringstream out;
    fdx::dump(std::move(doc).value(), out);
    EXPECT_TRUE(nlohmann::json::accept(out.str())) << f;
  }
}

// Final Draft nests dual dialogue in a paragraph; its lines stay in their scene.
TEST(FdxRealWorld, DualDialogueBelongsToItsScene) {
  const fs::path dir = test_support::realworld_dir() / "vilcans__screenplain";
  const fs::path brick = dir / "examples/Brick-and-Steel.fdx";
  const fs::path only_dual = dir / "tests/files/dual-dialogue.fdx";
  if (!fs::exists(brick) || !fs::exists(only_dual)) GTEST_SKIP() << "the screenplain examples are absent";

  auto doc = fdx::parse_fdx_file_inner(brick.string());
  ASSERT_TRUE(doc.ok()) << doc.error();
  const fdx::Screenplay play = fdx::segment(*doc);
  std::size_t holding = 0;
  for (const auto& s : play.scenes) {
    if (s.body().find("Screw retirement.") == std::string::npos) continue;
    ++holding;
    // The flag and the exact text must meet in one dialogue entry; the line in the body alone
    // would not show that it was attributed.
    bool dual_attributed = false;
    for (const auto& d : s.dialogue()) dual_attributed |= d.dual && d.text == "Screw retirement.";
    EXPECT_TRUE(dual_attributed) << s.heading();
  }
  // Needed besides the check in the loop, which would pass unnoticed if no scene held the line.
  EXPECT_EQ(holding, 1u);

  auto dual = fdx::parse_fdx_file_inner(only_dual.string());
  ASSERT_TRUE(dual.ok()) << dual.error();
  std::vector<std::string> texts;
  for (const auto& p : dual->paragraphs) {
    EXPECT_TRUE(p.dual_dialogue) << p.text;
    texts.emplace_back(p.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"GIRL", "Hey!", "GUY", "Hello!"}));
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(FdxRealWorld, BigFishScenesStartAtEveryHeadingAndKeepTheirIds) {
  const fs::path file = test_support::realworld_dir() / "vilcans__screenplain/examples/Big-Fish.fdx";
  if (!fs::exists(file)) GTEST_SKIP() << "Big-Fish.fdx is absent";
  const std::string xml = test_support::read_file(file);
  auto doc = fdx::parse_fdx_xml(xml);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Passed without a move, because the paragraphs of doc are read again below.
  const fdx::Screenplay play = fdx::segment(*doc);
  // Counted in the raw XML, so the parser is measured against something that does not come from
  // it.
  const std::size_t headings = count(xml, "Type=\"Scene Heading\"");
  ASSERT_GT(headings, 100u);
  ASSERT_EQ(play.scenes.size(), headings);
  std::size_t heading_paragraphs = 0;
  for (const auto& p : doc->paragraphs) {
    heading_paragraphs += p.kind == fdx::FdxParagraphType::Kind::SceneHeading;
  }
  EXPECT_EQ(heading_paragraphs, headings);
  for (const auto& s : play.scenes) {
    ASSERT_FALSE(s.paragraphs.empty());
    EXPECT_EQ(s.paragraphs.front().kind, fdx::FdxParagraphType::Kind::SceneHeading);
    EXPECT_TRUE(s.body().starts_with(s.heading()));
  }

  // Edit one action line in the middle of the script.
  const fdx::Scene& target = play.scenes[play.scenes.size() / 2];
  std::string line;
  for (const auto& p : target.paragraphs) {
    // The line must occur once as a whole run, so the replacement below hits the chosen place.
    // Text spelled with references in the XML does not match and is passed over.
    if (p.kind == fdx::FdxParagraphType::Kind::Action && p.text.size() > 20 &&
        count(xml, "<Text>" + std::string(p.text) + "</Text>") == 1) {
      line = p.text;
      break;
    }
  }
  ASSERT_FALSE(line.empty());
  std::string edited = xml;
  const std::string from = "<Text>" + line + "</Text>";
  edited.replace(edited.find(from), from.size(), "<Text>" + line + " And then it rained.</Text>");
  auto doc2 = fdx::parse_fdx_xml(edited);
  ASSERT_TRUE(doc2.ok()) << doc2.error();
  const fdx::Screenplay play2 = fdx::segment(*doc2);
  ASSERT_EQ(play2.scenes.size(), play.scenes.size());
  const auto keys = fdx::scene_keys(play);
  const auto keys2 = fdx::scene_keys(play2);
  // The edit touches no heading, number, ordinal or GUID, the inputs of a key, so the keys must
  // not move.
  EXPECT_EQ(keys, keys2);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < play.scenes.size(); ++i) {
    const bool differs = support::hash::fnv1a_hex(play.scenes[i].body()) !=
                         support::hash::fnv1a_hex(play2.scenes[i].body());
    EXPECT_EQ(differs, play.scenes[i].ordinal == target.ordinal) << "scene " << i + 1;
    changed += differs;
  }
  EXPECT_EQ(changed, 1u);
}

}  // namespace
