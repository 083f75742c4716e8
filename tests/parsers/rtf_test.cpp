#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include "helpers/temp_dir.hpp"
#include "parsers/rtf.hpp"
#include "source_files/source_guard.hpp"
#include "support/text.hpp"

namespace rtf = parsers::rtf;

namespace {

rtf::RtfExtraction extract_ok(const std::string& input) {
  auto result = rtf::extract_plain_text_from_rtf_reporting(input);
  if (!result) {
    ADD_FAILURE() << "unexpected error " << result.error() << " for " << input;
    return {};
  }
  return result.value();
}

std::string extract_error(const std::string& input) {
  auto result = rtf::extract_plain_text_from_rtf_reporting(input);
  if (!result) return result.error();
  ADD_FAILURE() << "expected an error for " << input << ", got text " << result.value().text;
  return {};
}

// The code point of the UTF-8 character at `i` and its length in bytes.
std::pair<char32_t, std::size_t> decode_one(const std::string& s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? b : b & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length && i + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {c, length};
}

}  // namespace

TEST(RtfText, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"code page 1251", R"({\rtf1\ansi\ansicpg1251 \'e0})", "а"},
      {"code page 1250", R"({\rtf1\ansi\ansicpg1250 \'b9\'9c})", "ąś"},
      {"default 1252 quote", R"({\rtf1 it\'92s})", "it’s"},
      {"default 1252 euro", R"({\rtf1 \'80})", "€"},
      {"byte decoding to a C1 control", R"({\rtf1 a\'81b})", "ab"},
      {"unmapped byte", R"({\rtf1\ansicpg1253 a\'d2b})", "ab"},
      {"escaped syntax bytes", R"({\rtf1 \'5c\'7b\'7d})", "\\{}"},
      {"malformed hex escape", R"({\rtf1 a\'zzb})", "azzb"},
      {"unicode with default fallback", R"({\rtf1 \u8220 ?x})", "“x"},
      {"fallback count 0", R"({\rtf1 \uc0\u8220 ?x})", "“?x"},
      {"fallback count 2 skips two units", R"({\rtf1 \uc2\u8220 ?\'3fx})", "“x"},
      {"fallback count ends with its group", R"({\rtf1 {\uc2\u8220 ??}\u8221 ?y})", "“”y"},
      {"fallback stops at a brace", R"({\rtf1 \uc3{\u8220 ?}z})", "“z"},
      {"negative unicode", R"({\rtf1 \u-3913 ?})", "\uF0B7"},
      {"surrogate pair", R"({\rtf1 \u55357 ?\u56832 ?})", "😀"},
      {"lone low surrogate", R"({\rtf1 a\u56832 ?b})", "ab"},
      {"lone high surrogate", R"({\rtf1 a\u55357 ?b})", "ab"},
      {"picture with nested and escaped braces", R"({\rtf1 a{\*\pict{\x}\{ \} 0a0b}b})", "ab"},
      {"plain picture group", R"({\rtf1 a{\pict 0a0b}b})", "ab"},
      {"longer word starting with pict", R"({\rtf1 a{\pictx kept}b})", "akeptb"},
      {"comment parts", R"({\rtf1 a{\*\atnid JD}{\*\atnauthor Jane}\chatn{\*\annotation{\*\atndate 1}note}b})", "ab"},
      {"dropped group after a control word", R"({\rtf1 \b{\pict 00}bold})", "bold"},
      {"footnote", R"({\rtf1 a{\super\chftn}{\footnote\pard {\up6\chftn} gone}b})", "ab"},
      {"object", R"({\rtf1 a{\object{\*\objdata 00}{\result shown}}b})", "ab"},
      {"breaks and cells", R"({\rtf1 one\par two\line three\cell four\row five})", "one\ntwo\nthree|four\nfive"},
      {"pard is no break", R"({\rtf1 a\pard b})", "ab"},
      {"control word at a line end", "{\\rtf1 \\b\nbold \\b0\r\nnormal}", "bold normal"},
      {"raw line breaks dropped", "{\\rtf1 a\nb\r\nc}", "abc"},
      {"escaped line feed is a break", "{\\rtf1 a\\\nb}", "a\nb"},
      {"tables and info skipped",
       R"({\rtf1\ansi{\fonttbl\f0\fswiss Helvetica;}{\colortbl;\red0\green0\blue0;}{\*\expandedcolortbl;;}{\info{\title T}}{\stylesheet{\s0 Normal;}}\f0 Body})",
       "Body"},
      {"symbols", R"({\rtf1 a\~b\-c\_d\tab e\emdash f})", "a\u00A0bc\u2011d\te\u2014f"},
      {"field result kept, instruction skipped", R"({\rtf1 see {\field{\*\fldinst HYPERLINK "x"}{\fldrslt Quotes}}.})",
       "see Quotes."},
      {"trailing breaks trimmed", R"({\rtf1 a\par b\par\par })", "a\nb"},
      {"binary data skipped", "{\\rtf1 a{\\bin3 {}}}b}", "ab"},
      // Real files: a line break after \uN is no fallback character.
      {"fallback after a line feed", "{\\rtf1 \\uc1\\u8220\n\\'93Hi}", "\u201CHi"},
      {"fallback after CR LF and a space", "{\\rtf1 \\uc1\\u8220 \r\nXo}", "\u201Co"},
      {"Scrivener annotation and style placeholders",
       R"({\rtf1 Before \{\\Scrv_annot \\color=\{\\R=0.68\\G=0.1\\B=0.06\} \\text=a comment\\end_Scrv_annot\}after )"
       R"(<$Scr_Ps::0>styled<!$Scr_Ps::0> <$Scr_Cs::12>word<!$Scr_Cs::12>, Figure <$n:figure>})",
       "Before after styled word, Figure <$n:figure>"},
      {"unclosed annotation keeps its text", R"({\rtf1 \{\\Scrv_annot kept})", "{\\Scrv_annot kept"},
      {"code page 932, trail byte in the ASCII range", R"({\rtf1\ansi\ansicpg932 \'83A\'82\'a0\'b1})", "アあｱ"},
      {"code page 932, trail byte written as an escaped backslash", R"({\rtf1\ansicpg932 \'95\\})", "表"},
      {"code page 936", R"({\rtf1\ansicpg936 \'c4\'e3})", "你"},
      {"code page 949", R"({\rtf1\ansicpg949 \'c7\'d1})", "한"},
      {"code page 950", R"({\rtf1\ansicpg950 \'a4\'a4})", "中"},
      {"lead byte without a trail", R"({\rtf1\ansicpg932 a{\'83}b})", "ab"},
      {"raw 8-bit byte in the default code page", "{\\rtf1 caf\xe9}", "café"},
      {"raw bytes in code page 1251", "{\\rtf1\\ansicpg1251 \xe0\xe1}", "аб"},
      {"raw double-byte character", "{\\rtf1\\ansicpg932 \x83\x41\x82\xa0}", "アあ"},
      {"binary picture data with braces and raw bytes",
       "{\\rtf1 a{\\*\\shppict{\\pict\\pngblip\\bin6 \x89{\xff}}\x80}}b}", "ab"},
      {"binary data in the body", "{\\rtf1 a\\bin2 }{b}", "ab"},
      {"byte-order mark", "\xEF\xBB\xBF{\\rtf1 a}", "a"},
      // The Encoding Standard's current index files.
      {"windows-1255 byte CA", R"({\rtf1\ansicpg1255 \'ca})", "\u05BA"},
      {"windows-1253 byte AA has no mapping", R"({\rtf1\ansicpg1253 a\'aab})", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_ok(c.input).text, c.text);
  }
}

// The current font's charset decides the code page of its bytes, escaped or
// raw; a font that names none (ANSI, default, symbol) keeps the document's.
TEST(RtfText, FontCharsets) {
  auto in_font = [](int charset, const std::string& body) {
    return "{\\rtf1\\ansi{\\fonttbl{\\f0\\fnil\\fcharset0 Latin;}{\\f1\\fnil\\fcharset" + std::to_string(charset) +
           " Other;}}\\f1 " + body + "}";
  };
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"Shift-JIS", R"({\rtf1\ansi{\fonttbl{\f0\fcharset128 MS Gothic;}}\f0 \'8c\'c3\'8f\'91})", "古書"},
      {"Cyrillic", R"({\rtf1\ansi{\fonttbl{\f0\fcharset204 Arial Cyr;}}\f0 \'cf\'f0\'e8})", "При"},
      {"Hangul", in_font(129, R"(\'c7\'d1)"), "한"},
      {"GB2312", in_font(134, R"(\'c4\'e3)"), "你"},
      // macOS writes GB18030 for a Chinese font: the pairs code page 936 has
      // as private-use characters are its own.
      {"GB18030's euro", in_font(134, R"(\'a2\'e3)"), "€"},
      {"GB18030's letters and signs beyond 936", in_font(134, R"(\'a8\'bf\'a9\'89\'fe\'50)"), "ǹ〾⺁"},
      {"Windows' one-byte euro in a Chinese font", in_font(134, R"(\'80)"), "€"},
      {"Big5", in_font(136, R"(\'a4\'a4)"), "中"},
      {"Greek", in_font(161, R"(\'e1\'d9)"), "αΩ"},
      {"Turkish", in_font(162, R"(\'fe\'f0)"), "şğ"},
      {"Hebrew", in_font(177, R"(\'f9)"), "ש"},
      {"Arabic", in_font(178, R"(\'c7)"), "ا"},
      {"Baltic", in_font(186, R"(\'e0)"), "ą"},
      {"Thai", in_font(222, R"(\'a1\'d2)"), "กา"},
      {"Central European", in_font(238, R"(\'e8\'f8)"), "čř"},
      {"raw bytes", in_font(128, "\x8c\xc3\x8f\x91"), "古書"},
      {"a trail byte in the ASCII range", in_font(128, R"(\'83A)"), "ア"},
      {"Unicode with the font's fallback bytes", in_font(128, R"(\uc2\u21476\'8c\'c3\u26360\'8f\'91)"), "古書"},
      {"the font ends with its group", in_font(204, R"({\f0 caf\'e9 }\'e0 {\'e0})"), "café а а"},
      {"a change of font", in_font(204, R"(\'e0\f0 \'e0)"), "аà"},
      {"plain returns to the default font",
       R"({\rtf1\deff0{\fonttbl{\f0\fcharset0 A;}{\f1\fcharset204 B;}}\f1 \'e0\plain \'e0})", "аà"},
      {"the default font's charset", R"({\rtf1\deff1{\fonttbl{\f0\fcharset0 A;}{\f1\fcharset238 B;}}\'b9})", "ą"},
      {"a font table without groups, as Scrivener writes it",
       R"({\rtf1\ansicpg1252{\fonttbl\f0\fnil\fcharset128 Hiragino;\f1\fcharset0 Helvetica;}\f0 \'82\'a0\f1 \'e9})",
       "あé"},
      {"charset 0 keeps the document's code page",
       R"({\rtf1\ansi\ansicpg1251{\fonttbl{\f0\fcharset0 Arial;}}\f0 \'e0})", "а"},
      {"charset 1 keeps the document's code page",
       R"({\rtf1\ansi\ansicpg1251{\fonttbl{\f0\fcharset1 Arial;}}\f0 \'e0})", "а"},
      {"symbol charset keeps the document's code page", in_font(2, R"(\'b7)"), "·"},
      {"a font missing from the table", R"({\rtf1\ansicpg1251{\fonttbl{\f0\fcharset238 A;}}\f7 \'e0})", "а"},
      {"a font word without a number is font 0", R"({\rtf1{\fonttbl{\f0\fcharset204 A;}}\f1 \'e0\f \'e0})", "àа"},
      {"the font table's own names are no text",
       R"({\rtf1{\fonttbl{\f0\fcharset128 MS Gothic{\*\falt \'82\'a0};}}\f0 x})", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_ok(c.input).text, c.text);
  }

  // An undecodable document code page still warns; a font with a charset of
  // its own decodes its bytes all the same.
  const auto mac = extract_ok(R"({\rtf1\mac\ansicpg10000{\fonttbl{\f1\fcharset204 Cyr;}}\'e0{\f1 \'e0}})");
  EXPECT_EQ(mac.text, "а");
  EXPECT_EQ(mac.unsupported_code_page, 10000u);
}

// Text under \v is hidden until \v0 or the end of its group, and \plain
// ends it too; a nested table's cells and rows are separated as top-level ones
// are, and the text written for readers that cannot nest tables is not read twice.
TEST(RtfText, HiddenTextAndNestedTables) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"hidden group", R"({\rtf1\ansi Visible {\v secret} text})", "Visible  text"},
      {"hidden until v0", R"({\rtf1 a\v hidden\v0 b})", "ab"},
      {"v1 hides too", R"({\rtf1 a\v1 hidden\v0 b})", "ab"},
      {"a group inside may show text again", R"({\rtf1 a{\v x{\v0 y}z}b})", "ayb"},
      {"plain ends hidden text", R"({\rtf1 a\v x\plain b})", "ab"},
      {"hidden paragraph mark joins the paragraphs", R"({\rtf1 one{\v\par}two})", "onetwo"},
      {"hidden Unicode and code-page characters", R"({\rtf1 a{\v \u8220 ?\'e9}b})", "ab"},
      {"nested table",
       R"({\rtf1 \intbl A\cell B\nestcell C\nestcell{\*\nesttableprops\nestrow}{\nonesttables\par}\cell\row after})",
       "A|B|C|\n|\nafter"},
      {"each nested row on its own line",
       R"({\rtf1 \intbl Deep A\nestcell Deep B\nestcell{\*\nesttableprops\trowd\cellx1\nestrow}{\nonesttables\par})"
       R"(Deep C\nestcell Deep D\nestcell{\*\nesttableprops\nestrow}{\nonesttables\par}\cell\row after})",
       "Deep A|Deep B|\nDeep C|Deep D|\n|\nafter"},
      {"a nested row in hidden text", R"({\rtf1 a{\v {\*\nesttableprops\nestrow}}b})", "ab"},
      {"a nested row in a skipped destination", R"({\rtf1 a{\header {\*\nesttableprops\nestrow}}b})", "ab"},
      {"text for readers without nesting skipped", R"({\rtf1 x{\nonesttables B\tab C\par}y})", "xy"},
      {"a longer word is no nested cell", R"({\rtf1 a\nestcellx b})", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_ok(c.input).text, c.text);
  }
}

// Scrivener writes its inline markup as escaped text: inline comments and
// footnotes are no prose, a preserved-formatting passage is, without its
// markers, and layout placeholders go. The writer's own placeholders stay.
TEST(RtfText, ScrivenerInlineMarkup) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"inline footnote", R"({\rtf1 Text.\{\\Scrv_fn=note\\end_Scrv_fn\} More})", "Text. More"},
      {"inline footnote across groups and paragraphs", R"({\rtf1 a{\i \{\\Scrv_fn=}{one\par two\\end_Scrv_fn\}}b})",
       "ab"},
      {"preserved formatting keeps its text", R"({\rtf1 A \{\\Scrv_ps=quoted {\i passage}\\end_Scrv_ps\} ends.})",
       "A quoted passage ends."},
      {"preserved formatting around a footnote",
       R"({\rtf1 \{\\Scrv_ps=a\{\\Scrv_fn=x\\end_Scrv_fn\}b\\end_Scrv_ps\}c})", "abc"},
      {"a footnote holding preserved formatting",
       R"({\rtf1 \{\\Scrv_fn=a\{\\Scrv_ps=b\\end_Scrv_ps\}c\\end_Scrv_fn\}d})", "d"},
      {"placeholders", R"({\rtf1 <$ScrKeepWithNext>Title<$Scr_H::1> <!$Scr_H::1>end})", "Title end"},
      {"the writer's placeholders stay", R"({\rtf1 Figure <$n:figure>, <$wc>, <$Scr> and <$Scr_Ps::x>})",
       "Figure <$n:figure>, <$wc>, <$Scr> and <$Scr_Ps::x>"},
      {"unclosed footnote keeps its text", R"({\rtf1 \{\\Scrv_fn=kept})", "{\\Scrv_fn=kept"},
      {"unclosed preserved formatting keeps its marker", R"({\rtf1 \{\\Scrv_ps=kept})", "{\\Scrv_ps=kept"},
      {"a closing marker without its opening stays", R"({\rtf1 a\\end_Scrv_ps\}b})", "a\\end_Scrv_ps}b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_ok(c.input).text, c.text);
  }
}

TEST(RtfText, WhiteSpaceOnlyAndCodePageWarnings) {
  const auto blank = extract_ok(" \n\t\u3000 ");
  EXPECT_EQ(blank.text, "");
  EXPECT_TRUE(blank.warnings.empty());
  EXPECT_FALSE(blank.unsupported_code_page);

  const auto mac = extract_ok(R"({\rtf1\ansi\ansicpg10000 \'82\'a0\'41})");
  EXPECT_EQ(mac.text, "A");
  ASSERT_EQ(mac.warnings.size(), 1u);
  EXPECT_EQ(mac.warnings[0],
            "RTF declares code page 10000, which this extractor cannot decode; bytes above 0x7F were dropped rather "
            "than guessed at");
  EXPECT_EQ(mac.unsupported_code_page, 10000u);
  EXPECT_FALSE(extract_ok(R"({\rtf1\ansicpg932 \'82\'a0})").unsupported_code_page);

  // A declaration too large for 32 bits, or without digits, is no declaration.
  for (const char* input : {R"({\rtf1\ansicpg99999999999 \'92})", R"({\rtf1\ansicpg \'92})"}) {
    const auto r = extract_ok(input);
    EXPECT_EQ(r.text, "’");
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_FALSE(r.unsupported_code_page);
  }
  // The first declaration counts, even inside a dropped group.
  EXPECT_EQ(extract_ok(R"({\rtf1{\*\pict\ansicpg1251}\ansicpg1252 \'e0})").text, "а");
}

TEST(RtfText, Failures) {
  EXPECT_EQ(extract_error("plain text, not RTF"), "RTF parse error: not an RTF document: it does not open with {\\rtf");
  EXPECT_EQ(extract_error(R"({\rtf1 cut short)"), "RTF parse error: unexpected end of input: 1 groups open at byte 16");
  // What follows the document group is not read.
  EXPECT_EQ(extract_ok("{\\rtf1 a}\njunk").text, "a");
  // An unclosed dropped group takes the rest of the input with it.
  EXPECT_EQ(rtf::detail::rewrite(R"({\rtf1 a{\pict b} c)", 1252), R"({\rtf1 a c)");
  EXPECT_EQ(rtf::detail::rewrite(R"({\rtf1 a{\pict b c)", 1252), R"({\rtf1 a)");
}

TEST(RtfText, DepthIsBoundedAndNeverRecursive) {
  const std::size_t cap = rtf::detail::kMaxGroupDepth;
  std::string ok = "{\\rtf1 ";
  ok += std::string(cap - 1, '{') + "x" + std::string(cap - 1, '}') + "}";
  EXPECT_EQ(extract_ok(ok).text, "x");

  std::string deep = "{\\rtf1 " + std::string(cap, '{') + "x" + std::string(cap + 1, '}');
  EXPECT_EQ(extract_error(deep).rfind("RTF parse error: groups nested deeper than 1024", 0), 0u);

  // A million nested dropped groups and a million open groups end quickly.
  std::string pictures = "{\\rtf1 a";
  for (int i = 0; i < 1'000'000; ++i) pictures += "{\\pict";
  EXPECT_EQ(extract_ok(pictures + std::string(1'000'000, '}') + "b}").text, "ab");
  EXPECT_FALSE(extract_error("{\\rtf1 " + std::string(1'000'000, '{')).empty());
}

// Byte input of any kind, in any code page, comes out as UTF-8: no lead byte,
// binary count or fallback skip may leave half a character behind.
TEST(RtfText, AnyBytesGiveUtf8) {
  // Pieces packed by hand, read as lists.
  // clang-format off
  const std::string pieces[] = {"\\'83", "\\'a0", "\\'e9", "\\bin3 ", "\\u8220", "\\uc2", "\\\\", "{", "}",
                                "\\pict ", "A", " ", "\n", "\xe9", "\x83", "\xc3\xa9", "\xe2\x80\x9c", "\\par ",
                                "{\\fonttbl\\f1\\fcharset136 B;}", "\\f1 ", "\\plain "};
  // clang-format on
  std::uint64_t seed = 42;
  for (int round = 0; round < 20'000; ++round) {
    std::string input = "{\\rtf1\\ansicpg" + std::string(round % 2 ? "932 " : "1252 ");
    for (int i = 0; i < 12; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      input += pieces[(seed >> 33) % std::size(pieces)];
    }
    input += "}";
    for (std::uint32_t cp : {0u, 1252u, 932u, 950u}) {
      ASSERT_TRUE(support::text::is_valid_utf8(rtf::detail::rewrite(input, cp))) << cp << ": " << input;
    }
    auto r = rtf::extract_plain_text_from_rtf_reporting(input);
    if (r) {
      ASSERT_TRUE(support::text::is_valid_utf8(r->text)) << input;
    }
  }
}

// The one-pass read hands the reader the pre-pass's output piece by piece; it
// must read exactly what the reader makes of that output whole, however the
// pieces fall: decoded letters, digits and spaces after a control word,
// removed line breaks, dropped groups and \uc between a word and its text.
TEST(RtfText, OnePassReadsWhatThePrePassWrites) {
  // clang-format off
  const std::string pieces[] = {"\\'41", "\\'31", "\\'20", "\\'2d", "\\'5c", "\\'7b", "\\'0a", "\\'e9", "\\'zz",
                                "\\u65 ", "\\u-4000?", "\\uc0", "\\uc2 ", "\\b", "\\b0", "\\b-", "\\b1-2",
                                "\\bin", "\\bin2 ", "\\ta", "\\tab", "\\par", "\\cell ", "\\*", "\\~", "\\",
                                "\\v", "\\v0", "\\plain", "\\nestcell", "{\\nonesttables z}", "\\f1 ",
                                "{\\fonttbl\\f1\\fcharset128 x;}",
                                "\\\\", "{\\pict x}", "{\\*\\fldinst y}", "{", "}", "\n", "\r", "\x01", " ",
                                "b", "7", "-", "\xc3\xa9", "\xe9"};
  // clang-format on
  std::uint64_t seed = 7;
  for (int round = 0; round < 50'000; ++round) {
    std::string input = round % 5 == 0 ? " \n{\\rtf" : "{\\rtf1 ";
    for (int i = 0; i < 10; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      input += pieces[(seed >> 33) % std::size(pieces)];
    }
    if (round % 3 != 0) input += "}";
    for (std::uint32_t cp : {0u, 1252u, 932u}) {
      const auto whole = rtf::detail::read_plain_text(rtf::detail::rewrite(input, cp));
      const auto one_pass = rtf::detail::read(input, cp);
      ASSERT_EQ(one_pass.ok(), whole.ok()) << cp << ": " << input;
      ASSERT_EQ(one_pass.ok() ? one_pass.value() : one_pass.error(), whole.ok() ? whole.value() : whole.error())
          << cp << ": " << input;
    }
  }
}

TEST(RtfText, PushLiteral) {
  std::string out;
  for (char32_t c : {U'\\', U'{', U'}', U'a', U'é', U'😀'}) rtf::push_rtf_literal(out, c);
  EXPECT_EQ(out, "\\\\\\{\\}aé😀");
}

// Every RTF file of the real-world folder converts to valid text; a few are
// checked for the characters their code page or escapes must give.
TEST(RtfText, RealWorldFiles) {
  const auto root = test_support::realworld_dir();
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no real-world folder";
  std::size_t converted = 0;
  std::map<std::string, std::string> texts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || support::text::ascii_lower(entry.path().extension().string()) != ".rtf") continue;
    SCOPED_TRACE(entry.path().string());
    auto bytes = source_files::source_guard::read_source_bytes(entry.path());
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto result = rtf::extract_plain_text_from_rtf_reporting(bytes.value());
    if (entry.path().filename() == "testBinControlWord.rtf") {
      // Its binary data is read by count, and then two groups stay open: the
      // file is cut short, so it is refused rather than half read.
      EXPECT_TRUE(!result.ok() && result.error().find("2 groups open") != std::string::npos);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    const auto& text = result.value().text;
    EXPECT_TRUE(support::text::is_valid_utf8(text));
    texts[entry.path().filename().string()] = text;
    ++converted;
  }
  EXPECT_GT(converted, 50u);
  auto has = [&](const char* file, const char* fragment) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(texts.count(file));
    EXPECT_NE(texts[file].find(fragment), std::string::npos) << texts[file];
  };
  has("testRTFWindowsCodepage1250.rtf", "zażółć gęślą jaźń");  // windows-1250
  has("bytes.rtf", "УХВАЛА");                                  // windows-1251
  has("testGreekEncoding.rtf", "€Ω");                          // a Greek font
  // \uc2 skips both hex escapes; the last two are one character of its
  // Shift-JIS font.
  has("testRTFUnicodeUCNControlWordCharacterDoubling.rtf", "0 年 abc 念");
  has("testRTFWord2010CzechCharacters.rtf", "Článek týdne");  // a Central European font
  has("testNegativeUnicode.rtf", "\uF700");
  // Japanese in a Shift-JIS font, in a document that declares no code page:
  // every character of the article, none read as windows-1252.
  has("testRTFJapanese.rtf", "古書店で処刑記録見つかる");
  if (texts.count("testRTFJapanese.rtf")) {
    std::size_t kana_and_han = 0;
    std::size_t latin = 0;
    const std::string& japanese = texts["testRTFJapanese.rtf"];
    for (std::size_t i = 0; i < japanese.size();) {
      const auto [c, length] = decode_one(japanese, i);
      kana_and_han += (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
      latin += (c >= 0x80 && c <= 0x2FF) || c == 0xFFFD;
      i += length;
    }
    EXPECT_GE(kana_and_han, 850u);
    EXPECT_LE(kana_and_han, 900u);
    EXPECT_EQ(latin, 0u) << japanese;
  }
  EXPECT_EQ(texts["testComment.rtf"], "Here is some text.");  // the comment is gone
  EXPECT_EQ(texts["testRTFRegularImages.rtf"].find("ffd8"), std::string::npos);
  EXPECT_EQ(texts["footnotes.rtf"].find("This is a footnote"), std::string::npos);
}
