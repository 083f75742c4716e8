/*
 * Checks the screenplay reader at three levels: the function that resolves one reference, the XML
 * event reader, and the parse of a whole document from memory or from a file. Each test builds
 * small XML strings, parses them and compares paragraphs, title or error text with literals. Error
 * texts are held too, by prefix and in places down to the byte offset. Tests that need files work
 * in a temporary folder of their own, so no state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "parsers/fdx.hpp"
#include "parsers/xml_reader.hpp"

namespace fdx = parsers::fdx;
namespace xml = parsers::xml;
using parsers::resolve_general_ref;

namespace {

// The run is pasted in unescaped, so a test can hand the parser references, CDATA or broken bytes
// exactly as it spells them.
std::string wrap(const std::string& run) {
  return "<FinalDraft><Content><Paragraph Type=\"Action\"><Text>" + run + "</Text></Paragraph></Content></FinalDraft>";
}

// Folds the three outcomes into one string, so a test compares a single value and a failed parse
// shows its error text in the mismatch. The text is copied out because the document ends with this
// call.
std::string first_text(const std::string& xml) {
  auto doc = fdx::parse_fdx_xml(xml);
  if (!doc) return "ERROR: " + doc.error();
  if (doc->paragraphs.empty()) return "NO PARAGRAPH";
  return std::string(doc->paragraphs.front().text);
}

// References come without their ampersand and semicolon. A number becomes UTF-8, as 233 (U+00E9)
// gives the bytes C3 A9, and a name outside the five predefined ones comes back as literal text
// with both signs restored. Names are case-sensitive, so AMP is not amp.
TEST(ResolveGeneralRef, CharacterAndPredefinedReferencesOnly) {
  struct Case {
    const char* ref;
    const char* expected;
  } cases[] = {
      {"#65", "A"},           {"#x41", "A"},    {"#x1F600", "\xF0\x9F\x98\x80"},
      {"#233", "\xC3\xA9"},   {"lt", "<"},      {"gt", ">"},
      {"amp", "&"},           {"apos", "'"},    {"quot", "\""},
      {"custom", "&custom;"}, {"AMP", "&AMP;"},
  };
  for (const auto& c : cases) {
    auto r = resolve_general_ref(c.ref);
    ASSERT_TRUE(r.ok()) << c.ref << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.ref;
  }
  // Refused are zero, the surrogates (55296 is D800 in decimal), values above 10FFFF, missing
  // digits, a letter among decimal digits, a capital X and a sign. These are errors, where an
  // unknown name is not.
  for (const char* bad : {"#0", "#x0", "#xD800", "#55296", "#x110000", "#", "#x", "#12a", "#X41", "#-1"}) {
    auto r = resolve_general_ref(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().starts_with("XML character reference error: ")) << r.error();
  }
  auto undecodable = resolve_general_ref("\xff\xfe");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_TRUE(undecodable.error().starts_with("XML reference decode error: ")) << undecodable.error();
}

TEST(FdxReader, RunTextDecoding) {
  EXPECT_EQ(first_text(wrap("Fish &amp; Chips")), "Fish & Chips");
  // CR LF is one line end and a lone CR another, but LF CR is two, which is why an empty line
  // stands between c and d.
  EXPECT_EQ(first_text(wrap("a\r\nb\rc\n\rd")), "a\nb\nc\n\nd");
  EXPECT_EQ(first_text(wrap("  spaced  ")), "  spaced  ");
  // CDATA adds nothing to the run, yet the paragraph remains: the result is an empty text and not
  // NO PARAGRAPH.
  EXPECT_EQ(first_text(wrap("<![CDATA[x]]>")), "");
  EXPECT_EQ(first_text(wrap("&#0;")), "ERROR: XML character reference error: invalid character reference `&#0;`");
  // C3 opens a two-byte sequence and the space after it cannot continue one, so the whole document
  // is refused and the readable part is not kept.
  const std::string bad_utf8 = first_text(wrap("ok \xC3 broken"));
  EXPECT_TRUE(bad_utf8.starts_with("ERROR: Text decode error: ")) << bad_utf8;
}

// Final Draft writes dual dialogue inside a paragraph of the content; it is
// read there, in document order, so its lines belong to their scene.
TEST(FdxReader, DualDialogueInsideAParagraphIsReadInPlace) {
  const std::string dual =
      "<DualDialogue><Paragraph Type=\"Character\"><Text>GIRL</Text></Paragraph>"
      "<Paragraph Type=\"Dialogue\"><Text>Hey!</Text></Paragraph></DualDialogue>";
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> texts;  // "*" marks a dual-dialogue paragraph, "[...]" a script note
  } cases[] = {
      {"wrapper without a type", "<Paragraph>" + dual + "</Paragraph>", {"*GIRL", "*Hey!"}},
      {"wrapper of type General, between scene lines",
       "<Paragraph Type=\"Scene Heading\"><Text>INT. HALL</Text></Paragraph><Paragraph Type=\"General\">" + dual +
           "</Paragraph><Paragraph Type=\"Action\"><Text>They leave.</Text></Paragraph>",
       {"INT. HALL", "*GIRL", "*Hey!", "They leave."}},
      {"wrapper with text of its own keeps it first",
       "<Paragraph Type=\"Action\"><Text>Both speak.</Text>" + dual + "</Paragraph>",
       {"Both speak.", "*GIRL", "*Hey!"}},
      {"directly in the content", dual, {"*GIRL", "*Hey!"}},
      {"empty dual block leaves the wrapper", "<Paragraph><DualDialogue/></Paragraph>", {""}},
      {"wrapper with only a script note keeps it",
       "<Paragraph><ScriptNote><Paragraph><Text>Overlap</Text></Paragraph></ScriptNote>" + dual + "</Paragraph>",
       {"[Overlap]", "*GIRL", "*Hey!"}},
      {"a note after the dual block",
       "<Paragraph Type=\"General\">" + dual +
           "<ScriptNote><Paragraph><Text>a</Text><Text>b</Text></Paragraph></ScriptNote></Paragraph>",
       {"[ab]", "*GIRL", "*Hey!"}},
  };
  // A wrapper paragraph is listed before the dual lines it encloses, even where its note follows
  // them in the XML. It appears if it has text or a note, or if the dual block is empty; otherwise
  // it leaves no entry, as the first case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = fdx::parse_fdx_xml("<FinalDraft><Content>" + c.content + "</Content></FinalDraft>");
    ASSERT_TRUE(doc.ok()) << doc.error();
    std::vector<std::string> texts;
    for (const auto& p : doc->paragraphs) {
      std::string shown = (p.dual_dialogue ? "*" : "") + std::string(p.text);
      // Notes follow the text of the paragraph that holds them, so an empty wrapper with one note
      // reads [Overlap]. The runs a and b of one note paragraph join without a separator.
      for (const auto note : p.script_notes()) shown += "[" + std::string(note) + "]";
      texts.push_back(std::move(shown));
    }
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(FdxReader, TitleSkipsThePageHeaderAndBlankLines) {
  const std::string header =
      "<HeaderAndFooter><Header><Paragraph><DynamicLabel Type=\"Page #\"/><Text>.</Text></Paragraph></Header>"
      "<Footer><Paragraph><Text>- draft -</Text></Paragraph></Footer></HeaderAndFooter>";
  struct Case {
    const char* name;
    std::string title_page;
    const char* title;
  } cases[] = {
      {"page-number header", header + "<Content><Paragraph><Text>Brick &amp; Steel</Text></Paragraph></Content>",
       "Brick & Steel"},
      {"blank lines first",
       "<Content><Paragraph><Text>   </Text></Paragraph><Paragraph/><Paragraph><Text> Night </Text>"
       "</Paragraph></Content>",
       " Night "},
      {"only a header", header, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = fdx::parse_fdx_xml("<FinalDraft><Content/><TitlePage>" + c.title_page + "</TitlePage></FinalDraft>");
    ASSERT_TRUE(doc.ok()) << doc.error();
    // A paragraph of white space is passed over, but the title that is chosen keeps its own
    // spaces: Night stays with one on each side.
    EXPECT_EQ(doc->title, c.title);
  }
}

TEST(FdxReader, MalformedInputIsAnXmlParseError) {
  const std::string valid = "<FinalDraft><Content></Content></FinalDraft>";
  ASSERT_TRUE(fdx::parse_fdx_xml(valid).ok());
  const char* cases[] = {
      "<FinalDraft><Content></Paragraph></FinalDraft>",            // mismatched end tag
      "<FinalDraft></FinalDraft></FinalDraft>",                    // end tag with nothing open
      "<FinalDraft><Content>Fish & Chips</Content></FinalDraft>",  // bare ampersand
      "<FinalDraft>&;</FinalDraft>",
      "<FinalDraft><!-- never closed </FinalDraft>",
      "<FinalDraft><![CDATA[ never closed </FinalDraft>",
      "<FinalDraft><Content",
      "<FinalDraft><!ELEMENT x ANY></FinalDraft>",
      "<FinalDraft>< ></FinalDraft>",
      // A root element that is never closed: a partial save is not a shorter script.
      "<FinalDraft><Content><Paragraph Type=\"Action\"><Text>cut</Text></Paragraph>",
      "<FinalDraft><Content></Content>",
      // No root element at all: an empty or truncated file.
      "",
      "<?xml version=\"1.0\"?>\n",
  };
  for (const char* xml : cases) {
    auto doc = fdx::parse_fdx_xml(xml);
    ASSERT_FALSE(doc.ok()) << xml;
    EXPECT_TRUE(doc.error().starts_with("XML parse error: ")) << doc.error();
  }
  // The offset is where the offending tag starts: 12 bytes for the root tag, 9 for Content and 11
  // for its end tag, whose space before the bracket is allowed, make 32.
  auto mismatch = fdx::parse_fdx_xml("<FinalDraft><Content></Content ></Paragraph></FinalDraft>");
  EXPECT_EQ(mismatch.error(), "XML parse error: expected `</FinalDraft>`, found `</Paragraph>` at byte 32");
  // At end of input the offset is the input's length, 12 + 9 = 21, and the element named is the
  // innermost open one.
  auto cut = fdx::parse_fdx_xml("<FinalDraft><Content>");
  EXPECT_EQ(cut.error(), "XML parse error: unexpected end of input: element `Content` is not closed at byte 21");
}

TEST(XmlReader, NestingDepthIsBounded) {
  const std::size_t limit = xml::Reader::kMaxDepth;
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "<a>";
    for (std::size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  EXPECT_TRUE(fdx::parse_fdx_xml(nested(limit)).ok());
  auto deep = fdx::parse_fdx_xml(nested(limit + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("nested deeper than 1024"), std::string::npos) << deep.error();
  // Far deeper than any stack would take if it recursed.
  EXPECT_FALSE(fdx::parse_fdx_xml(std::string(1'000'000, '<').replace(0, 1, "<a")).ok());
  // Two elements a round give 400,000 open levels, none of them closed. The parse has to return an
  // error here rather than exhaust the stack.
  std::string opens;
  for (int i = 0; i < 200'000; ++i) opens += "<Paragraph><Text>";
  EXPECT_FALSE(fdx::parse_fdx_xml("<FinalDraft><Content>" + opens).ok());
}

TEST(XmlReader, EventsKeepReferencesAndAttributesRaw) {
  xml::Reader r("<?xml version=\"1.0\"?><a x=\"1 &amp; 2\" y='>' z><b/>t&amp;u<!--c--></a>");
  std::string seen;
  for (;;) {
    const xml::Event& ev = r.next();
    if (ev.kind == xml::EventKind::Eof) break;
    // Checked before the switch, whose default would swallow an error; the assertion also leaves
    // the loop.
    ASSERT_NE(ev.kind, xml::EventKind::Error) << r.error();
    switch (ev.kind) {
      case xml::EventKind::Decl: seen += "[decl]"; break;
      case xml::EventKind::Start: {
        seen += "<" + std::string(ev.name);
        // A second reader walks the start event's content. An attribute without a value, like z,
        // is still delivered, with its malformed flag set, and is shown as z!.
        xml::Attributes attrs(ev.content);
        xml::Attribute a;
        while (attrs.next(a)) {
          seen += " " + std::string(a.name) + (a.malformed ? "!" : "=" + std::string(a.value));
        }
        seen += ">";
        break;
      }
      case xml::EventKind::Empty: seen += "<" + std::string(ev.name) + "/>"; break;
      case xml::EventKind::Text: seen += std::string(ev.content); break;
      case xml::EventKind::Reference: seen += "{" + std::string(ev.name) + "}"; break;
      case xml::EventKind::Comment: seen += "[c]"; break;
      case xml::EventKind::End: seen += "</" + std::string(ev.name) + ">"; break;
      default: break;
    }
  }
  // The quoted bracket in y does not end the tag, and the reference in x stays undecoded. In text
  // a reference is an event of its own, so the text around it arrives in two pieces, t and u.
  EXPECT_EQ(seen, "[decl]<a x=1 &amp; 2 y=> z!><b/>t{amp}u[c]</a>");
}

// Entities declared in a document type are never defined, internal or
// external, so nothing is expanded and no file is opened.
TEST(FdxReader, DocumentTypeEntitiesStayLiteralAndOpenNoFile) {
  test_support::TempDir dir;
  const auto secret = dir / "secret.txt";
  test_support::write_file(secret, "SECRET CONTENT");
  // Ten entities, where each after the first names the one before it ten times: lol9 would stand
  // for 10^9 copies of lol if it were expanded.
  std::string laughs = "  <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
    laughs += "  <!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + prev + ";";
    laughs += "\">\n";
  }
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE FinalDraft [\n" + laughs +
                          "  <!ENTITY inner \"expanded\">\n"
                          "  <!ENTITY xxe SYSTEM \"file://" +
                          secret.string() +
                          "\">\n"
                          "  <!ENTITY rel SYSTEM \"secret.txt\">\n"
                          "  <!-- a comment with ] and > inside -->\n"
                          "]>\n" +
                          wrap("&lol9; &inner; &xxe; &rel;");
  const auto script = dir / "script.fdx";
  test_support::write_file(script, xml);

  // Non-blocking, so the read below returns -1 at once when no event is queued instead of waiting
  // for one.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  auto doc = fdx::parse_fdx_file_inner(script.string());
  char buf[4096];
  const ssize_t got = ::read(in, buf, sizeof buf);
  ::close(in);

  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->paragraphs.size(), 1u);
  EXPECT_EQ(doc->paragraphs[0].text, "&lol9; &inner; &xxe; &rel;");
  EXPECT_EQ(got, -1) << "the external entity's file was opened";
}

TEST(FdxFile, ReadFailuresCarryTheirEventCodes) {
  test_support::TempDir dir;
  const auto missing = dir / "missing.fdx";
  auto r = fdx::read_fdx_file(missing.string());
  ASSERT_FALSE(r.ok());
  // A pointer into r, which is reassigned below: it has to be taken again after a new read before
  // it is used.
  const fdx::FdxFailure* f = &r.error();
  EXPECT_EQ(f->code, "corrupt_fdx");
  EXPECT_EQ(f->message, "No such file or directory (os error 2)");
  EXPECT_EQ(f->error, "Failed to read " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(fdx::parse_fdx_file_inner(missing.string()).error(), f->error);

  // Not a regular file: refused unopened, with the screenplay's own code.
  const auto fifo = dir / "named like a manuscript.fdx";
  // Opening a FIFO for reading waits for a writer and none ever comes, so an attempt to open it
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir / "folder.fdx";
  std::filesystem::create_directory(folder);
  for (const auto& odd : {fifo, folder}) {
    r = fdx::read_fdx_file(odd.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "corrupt_fdx") << odd;
    EXPECT_EQ(r.error().message, "source file " + odd.string() + " is not a regular file");
  }

  const auto truncated = dir / "truncated.fdx";
  test_support::write_file(truncated, "<FinalDraft><Content><Paragraph Type=\"Action\"><Text>half");
  r = fdx::read_fdx_file(truncated.string());
  ASSERT_FALSE(r.ok());
  f = &r.error();
  EXPECT_EQ(f->code, "corrupt_fdx");
  EXPECT_TRUE(f->error.starts_with("XML parse error: ")) << f->error;
  EXPECT_EQ(f->message, f->error);
}

}  // namespace
