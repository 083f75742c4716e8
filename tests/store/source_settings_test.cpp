/*
 * Pins down the JSON record of one source's validation settings. Records are built in code and
 * written to text, and literal JSON goes through the text reader and the parsed-value reader, so
 * both directions meet on the same field names and spellings. The readers judge form, validate()
 * judges size, and from_stored() needs both to pass before it takes a database column over the
 * platform default.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/source_settings.hpp"

namespace {

using db::SourceSettings;
using db::ValidationFrequency;

const std::string kDefault =
    R"({"frequency":"on_save","paused":false,"includeNonCompile":false,"includeResearch":false,"title":null,"excludedUnitIds":[]})";

// std::string(n, c) repeats a single byte, so a longer character has to be appended n times: é
// with n = 200 gives 200 characters in 400 bytes.
std::string utf8_repeat(const std::string& ch, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ch;
  return s;
}

TEST(SourceSettingsRecord, WriterIsCompactOrderedAndStable) {
  EXPECT_EQ(SourceSettings::for_platform("scrivener").to_json_text(), kDefault);
  // The lookup is case-sensitive: final_draft gets manual, while an unknown platform and the
  // capitalised Final_Draft both end at on_save.
  EXPECT_EQ(SourceSettings::for_platform("something").frequency, ValidationFrequency::OnSave);
  EXPECT_EQ(SourceSettings::for_platform("final_draft").frequency, ValidationFrequency::Manual);
  EXPECT_EQ(SourceSettings::for_platform("Final_Draft").frequency, ValidationFrequency::OnSave);

  SourceSettings s;
  s.frequency = ValidationFrequency::Idle;
  s.paused = true;
  s.include_research = true;
  s.title = "Ch\u00e9 \"Q\"\\\n\x01";
  s.excluded_unit_ids = {"a", "b"};
  const std::string text = s.to_json_text();
  EXPECT_EQ(text,
            "{\"frequency\":\"idle\",\"paused\":true,\"includeNonCompile\":false,\"includeResearch\":true,"
            "\"title\":\"Ch\u00e9 \\\"Q\\\"\\\\\\n\\u0001\",\"excludedUnitIds\":[\"a\",\"b\"]}");
  auto back = SourceSettings::from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->to_json_text(), text);
}

TEST(SourceSettingsRecord, ReaderAcceptsObjectsArraysAndVariantForms) {
  struct Case {
    const char* json;
    ValidationFrequency frequency;
    std::optional<std::string> title;
  };
  // Forms the writer does not produce: a missing title, keys in reverse order, the frequency as an
  // object with a null value, and an array giving the six fields by position.
  const Case cases[] = {
      {R"({"frequency":"on_save","paused":false,"includeNonCompile":false,"includeResearch":false,"excludedUnitIds":[]})",
       ValidationFrequency::OnSave, std::nullopt},
      {R"({"excludedUnitIds":[],"title":null,"includeResearch":false,"includeNonCompile":false,"paused":false,"frequency":{"idle":null}})",
       ValidationFrequency::Idle, std::nullopt},
      {R"(["manual",false,false,false,"T",[]])", ValidationFrequency::Manual, "T"},
      {R"(["idle",false,false,false,null,[]])", ValidationFrequency::Idle, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = SourceSettings::from_json_text(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    auto parsed = SourceSettings::from_json(nlohmann::json::parse(c.json));
    ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error();
    EXPECT_EQ(*parsed, *r);
    EXPECT_EQ(r->frequency, c.frequency);
    EXPECT_EQ(r->title, c.title);
  }
}

TEST(SourceSettingsRecord, ReaderRefusesWithItsTexts) {
  // Four of the six fields without braces; each case adds its own start and end. A case that
  // already wrote paused thus has it twice, and the absent title is no error.
  const std::string tail = R"("paused":false,"includeNonCompile":false,"includeResearch":false,"excludedUnitIds":[])";
  struct Case {
    std::string json;
    std::string error;
  };
  // Some cases have several faults, and the text shows which is told: {"paused":false} lacks four
  // fields but names frequency, and a capitalised Frequency is refused as unknown before the real
  // one is missed.
  const Case cases[] = {
      {R"({"frequency":"on_save","includeNonCompile":false,"includeResearch":false,"excludedUnitIds":[]})",
       "missing field `paused`"},
      {R"({"paused":false})", "missing field `frequency`"},
      {R"({"frequency":"on_save",)" + tail + R"(,"colour":"red"})",
       "unknown field `colour`, expected one of `frequency`, `paused`, `includeNonCompile`, `includeResearch`, "
       "`title`, `excludedUnitIds`"},
      {R"({"Frequency":"on_save",)" + tail + "}",
       "unknown field `Frequency`, expected one of `frequency`, `paused`, `includeNonCompile`, `includeResearch`, "
       "`title`, `excludedUnitIds`"},
      {R"({"frequency":"on_save","paused":true,)" + tail + "}", "duplicate field `paused`"},
      {R"({"frequency":"OnSave",)" + tail + "}",
       "unknown variant `OnSave`, expected one of `manual`, `on_save`, `idle`"},
      {R"({"frequency":"Idle",)" + tail + "}", "unknown variant `Idle`, expected one of `manual`, `on_save`, `idle`"},
      {R"({"frequency":"onSave",)" + tail + "}",
       "unknown variant `onSave`, expected one of `manual`, `on_save`, `idle`"},
      {R"({"frequency":{"idle":1},)" + tail + "}", "invalid type: integer `1`, expected unit variant"},
      {R"({"frequency":3,)" + tail + "}", "invalid type: integer `3`, expected enum ValidationFrequency"},
      {R"({"frequency":"idle","paused":0,"includeNonCompile":false,"includeResearch":false,"excludedUnitIds":[]})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"frequency":"idle","paused":null,"includeNonCompile":false,"includeResearch":false,"excludedUnitIds":[]})",
       "invalid type: null, expected a boolean"},
      {R"({"frequency":"idle","paused":false,"includeNonCompile":false,"includeResearch":false,"excludedUnitIds":[null]})",
       "invalid type: null, expected a string"},
      {R"({"frequency":"idle","paused":false,"includeNonCompile":false,"includeResearch":false,"title":5,"excludedUnitIds":[]})",
       "invalid type: integer `5`, expected a string"},
      {R"(["idle",false,false,false,null])", "invalid length 5, expected struct SourceSettings with 6 elements"},
      {R"("idle")", "invalid type: string \"idle\", expected struct SourceSettings"},
      {"null", "invalid type: null, expected struct SourceSettings"},
  };
  for (const Case& c : cases) {
    auto r = SourceSettings::from_json_text(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(SourceSettingsRecord, LimitsCountCharactersNotBytes) {
  struct Case {
    std::optional<std::string> title;
    std::vector<std::string> ids;
    bool ok;
  };
  // The entries are all the same id, so these lists also show that duplicates count towards the
  // 500 and are not refused.
  const std::vector<std::string> five_hundred(500, "u");
  const std::vector<std::string> five_hundred_one(501, "u");
  // The cases sit on both sides of each limit: 200 characters for a title, 500 ids, 256 characters
  // for an id. 256 emoji take 1024 bytes and pass. An empty title is fine, an empty id is not.
  const Case cases[] = {
      {std::string(200, 'a'), {}, true},
      {std::string(201, 'a'), {}, false},
      {utf8_repeat("\u00e9", 200), {}, true},
      {utf8_repeat("\u00e9", 201), {}, false},
      {std::string(), {}, true},
      {std::nullopt, five_hundred, true},
      {std::nullopt, five_hundred_one, false},
      {std::nullopt, {std::string(256, 'x')}, true},
      {std::nullopt, {utf8_repeat("\U0001F600", 256)}, true},
      {std::nullopt, {std::string(257, 'x')}, false},
      {std::nullopt, {""}, false},
      {std::nullopt, {"a", ""}, false},
  };
  for (const Case& c : cases) {
    SourceSettings s;
    s.title = c.title;
    s.excluded_unit_ids = c.ids;
    auto v = s.validate();
    EXPECT_EQ(v.ok(), c.ok) << (c.title ? c.title->size() : 0) << " " << c.ids.size();
    if (!v.ok()) {
      EXPECT_EQ(v.error().display(), "Invalid parameter name: source settings exceed limits");
    }
  }
}

TEST(SourceSettingsRecord, StoredColumnFallsBackWhole) {
  const std::string stored_title_201 =
      R"({"frequency":"idle","paused":true,"includeNonCompile":false,"includeResearch":false,"title":")" +
      std::string(201, 't') + R"(","excludedUnitIds":[]})";
  const std::string later_version =
      R"({"frequency":"idle","paused":true,"includeNonCompile":false,"includeResearch":false,"excludedUnitIds":[],"colour":1})";
  // No value, broken JSON, an unknown key, and a title one character too long. The last two parse
  // as JSON and say idle, which neither platform defaults to, so a partly kept record would show.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>(later_version),
        std::optional<std::string>(stored_title_201)}) {
    EXPECT_EQ(SourceSettings::from_stored(stored, "final_draft"), SourceSettings::for_platform("final_draft"));
    EXPECT_EQ(SourceSettings::from_stored(stored, "scrivener"), SourceSettings::for_platform("scrivener"));
  }
  // A sound record wins over the default: paused is true here and false for scrivener.
  auto good = SourceSettings::from_stored(
      R"({"frequency":"idle","paused":true,"includeNonCompile":false,"includeResearch":false,"excludedUnitIds":["x"]})",
      "scrivener");
  EXPECT_TRUE(good.paused);
  EXPECT_EQ(good.excluded_unit_ids, std::vector<std::string>{"x"});
}

}  // namespace
