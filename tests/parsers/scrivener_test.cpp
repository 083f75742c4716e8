/*
 * Drives the .scriv project reader through bundles written to temporary folders and pins what it
 * derives from them. Most bundle tests fill a Bundle with a .scrivx binder and content.rtf
 * documents, then derive source units, the document tree or a binder snapshot, while the binder
 * tests feed XML text straight to the parser. The same binder, kBinder, serves the unit, tree,
 * snapshot and cache tests, so an item added to it moves order indexes, child positions and counts
 * in all of them. The cache tests run last and hold a cached derivation against one made without a
 * cache, compared as JSON. One test reads real projects from disk and is skipped when they are
 * absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "parsers/scrivener.hpp"
#include "support/hash.hpp"
#include "support/text.hpp"

namespace scrivener = parsers::scrivener;
namespace fs = std::filesystem;
using parsers::ParagraphSpan;

namespace {

// A bundle folder written by the test: Book.scriv/Book.scrivx and
// Files/Data/<uuid>/content.rtf.
class Bundle {
 public:
  // Files/Data is created up front because a bundle without it is refused whole. The binder is not
  // written here, so a test calls binder() before it derives anything.
  Bundle() : root_(dir_ / "Book.scriv") { fs::create_directories(root_ / "Files" / "Data"); }
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "Files" / "Data"; }
  fs::path binder_path() const { return root_ / "Book.scrivx"; }
  const test_support::TempDir& dir() const { return dir_; }
  // Writes the complete binder file around the given items. A second call replaces the first
  // binder, which the cache test uses to take an item out and put it back.
  void binder(std::string_view items) {
    test_support::write_file(binder_path(), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                        "<ScrivenerProject Version=\"2.0\"><Binder>") +
                                                std::string(items) + "</Binder></ScrivenerProject>");
  }
  // The uuid becomes a folder name below Files/Data, with the text in a content.rtf inside it. The
  // rtf is written as given, so a test can also store something that is not RTF.
  void doc(std::string_view uuid, std::string_view rtf) {
    test_support::write_file(data() / std::string(uuid) / "content.rtf", rtf);
  }

 private:
  // Declared before root_ because members are initialised in declaration order and root_ is built
  // from dir_. Swapping the two would build the path from an object not yet constructed.
  test_support::TempDir dir_;
  fs::path root_;
};

// One item for each outcome the reader tells apart. Under the Draft come a readable text, one kept
// out of the compile, one never written, one that is not RTF, one without an id, one whose
// content.rtf cannot be read, one whose id climbs out of the folder and one behind a link.
// Research and Trash hold one text each. "../x" is given as a UUID element and the others as
// attributes, so both spellings are met.
constexpr std::string_view kBinder = R"(
<BinderItem UUID="D0" Type="DraftFolder"><Title>Draft</Title><Children>
  <BinderItem UUID="P1" Type="Folder"><Title>Part One</Title><Children>
    <BinderItem UUID="C1" Type="Folder"><Title>Chapter 1</Title><Children>
      <BinderItem UUID="S1" Type="Text"><Title>Opening</Title></BinderItem>
      <BinderItem UUID="S2" Type="Text"><Title>Cut scene</Title>
        <MetaData><IncludeInCompile>No</IncludeInCompile></MetaData></BinderItem>
      <BinderItem UUID="S3" Type="TEXT"><Title>Not written yet</Title></BinderItem>
      <BinderItem UUID="S4" Type="Text"><Title>Not RTF</Title></BinderItem>
      <BinderItem Type="Text"><Title>No id</Title></BinderItem>
      <BinderItem UUID="S5" Type="Text"><Title>Unreadable</Title></BinderItem>
      <BinderItem Type="Text"><UUID>../x</UUID><Title>Escaping id</Title></BinderItem>
      <BinderItem UUID="S6" Type="Text"><Title>Linked out</Title></BinderItem>
    </Children></BinderItem>
  </Children></BinderItem>
  <BinderItem UUID="S7" Type="Text"><Title>Epilogue</Title></BinderItem>
</Children></BinderItem>
<BinderItem UUID="R0" Type="ResearchFolder"><Title>Research</Title><Children>
  <BinderItem UUID="R1" Type="Text"><Title>Notes</Title>
    <MetaData><IncludeInCompile>No</IncludeInCompile></MetaData></BinderItem>
</Children></BinderItem>
<BinderItem UUID="T0" Type="TrashFolder"><Title>Trash</Title><Children>
  <BinderItem UUID="T1" Type="Text"><Title>Deleted</Title></BinderItem>
</Children></BinderItem>
)";

// The project of kBinder with its documents: S3 has no file, S4 is not RTF,
// S5's content.rtf is a folder, S6's is a link out of Files/Data.
void fill(Bundle& b) {
  b.binder(kBinder);
  // The font table must not leak into the text. The space after a control word ends it and is not
  // text, so "\par" followed by three spaces gives a line break and two spaces, and the whole
  // reads "One\n\n  \nTwo".
  b.doc("S1", "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 One\\par\\par   \\par Two}");
  b.doc("S2", "{\\rtf1 Cut}");
  b.doc("S4", "One plain line");
  // A folder named content.rtf exists but cannot be read as a file. That must be reported as a
  // failure, unlike S3, where nothing exists and the text is simply empty.
  fs::create_directories(b.data() / "S5" / "content.rtf");
  b.doc("S7", "{\\rtf1 The end}");
  b.doc("R1", "{\\rtf1 Notes}");
  b.doc("T1", "{\\rtf1 Gone}");
  // Valid RTF outside the bundle. Since the target itself would convert, the failure of S6 comes
  // from where the link leads and not from what it holds.
  test_support::write_file(b.dir() / "outside.rtf", "{\\rtf1 Outside}");
  fs::create_directories(b.data() / "S6");
  fs::create_symlink(b.dir() / "outside.rtf", b.data() / "S6" / "content.rtf");
}

// Joins id and order index, as in "S7@6", so one comparison checks which units came out, their
// order and the gaps in their numbering.
std::vector<std::string> uuids(const std::vector<scrivener::ScrivenerSourceUnit>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) out.push_back(u.uuid + "@" + std::to_string(u.order_index));
  return out;
}

// Joins id and code, as in "S4:source_unreadable". The messages are left out, so a test that cares
// about the wording compares it separately.
std::vector<std::string> failure_codes(const std::vector<scrivener::UnitReadFailure>& failures) {
  std::vector<std::string> out;
  for (const auto& f : failures) out.push_back(f.external_id + ":" + f.code);
  return out;
}

// Parses bare items as a document of their own, with no bundle on disk. The wrapper supplies the
// Binder element, since items outside one are not collected.
scrivener::ScrivxResult<std::vector<scrivener::BinderItem>> parse_items(std::string_view items) {
  return scrivener::parse_scrivx_text("<ScrivenerProject><Binder>" + std::string(items) +
                                      "</Binder></ScrivenerProject>");
}

}  // namespace

// Runs one bundle through three scopes. The two flags are research and non-compiled items, in that
// order, and the lists of units, failures and set-aside items must together account for the texts
// that have an id and lie outside the trash.
TEST(ScrivenerUnits, ScopeFailuresAndSetAside) {
  Bundle b;
  fill(b);
  auto result = scrivener::scrivener_source_units_detailed(b.root(), false, false);
  ASSERT_TRUE(result) << result.error();

  // Unreadable documents use up their order index and produce no unit.
  EXPECT_EQ(uuids(result->units), (std::vector<std::string>{"S1@0", "S3@1", "S7@6"}));
  // S4, S5, ../x and S6 take indexes 2 to 5, which is why S7 stands at 6 above. The item without
  // an id takes no index and is not reported as a failure, and neither do the folders without text
  // count.
  EXPECT_EQ(failure_codes(result->failures),
            (std::vector<std::string>{"S4:source_unreadable", "S5:source_unreadable", "../x:invalid_source_segment",
                                      "S6:source_path_not_confined"}));
  EXPECT_EQ(result->failures[0].message, "RTF parse error: not an RTF document: it does not open with {\\rtf");
  EXPECT_EQ(result->set_aside,
            (std::vector<scrivener::SetAsideUnit>{{"S2", "Cut scene", "not_in_compile"}, {"R1", "Notes", "research"}}));

  // Offsets into "One\n\n  \nTwo": "One" covers 0 to 3, the breaks and the two spaces fill 3 to 7,
  // and "Two" covers 8 to 11. The end is exclusive, and the lines that are empty or blank get no
  // span and no paragraph number.
  const auto& s1 = result->units[0];
  EXPECT_EQ(s1.text, "One\n\n  \nTwo");
  EXPECT_EQ(s1.paragraph_map, (std::vector<ParagraphSpan>{{0, 0, 3}, {1, 8, 11}}));
  EXPECT_EQ(s1.breadcrumb, (std::vector<std::string>{"Draft", "Part One", "Chapter 1", "Opening"}));
  // The hash covers the raw bytes of content.rtf and not the converted text, so a change of
  // formatting alone also changes it.
  EXPECT_EQ(s1.content_hash, support::hash::fnv1a_hex(test_support::read_file(b.data() / "S1" / "content.rtf")));
  EXPECT_EQ(s1.parser_version, "3");
  EXPECT_EQ(s1.item_type, "Text");

  // A document not written yet is an empty unit with the hash of no bytes.
  const auto& s3 = result->units[1];
  EXPECT_EQ(s3.text, "");
  EXPECT_TRUE(s3.paragraph_map.empty());
  // This is the 64-bit FNV-1a offset basis, the value the hash starts from and keeps when no byte
  // is fed to it.
  EXPECT_EQ(s3.content_hash, "cbf29ce484222325");
  EXPECT_EQ(s3.item_type, "TEXT");

  // The path of the binder file is accepted in place of the bundle folder. With both flags on, S2
  // takes index 1 and moves the later ones up by one, so S7 goes from 6 to 7 and R1 follows at 8.
  auto all = scrivener::scrivener_source_units_detailed(b.binder_path(), true, true);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(uuids(all->units), (std::vector<std::string>{"S1@0", "S2@1", "S3@2", "S7@7", "R1@8"}));
  // With everything in scope nothing is set aside, yet the trashed T1 is in neither list: trash is
  // left out without a mention.
  EXPECT_TRUE(all->set_aside.empty());
  EXPECT_FALSE(all->units[1].include_in_compile);
  EXPECT_EQ(all->units[4].breadcrumb, (std::vector<std::string>{"Research", "Notes"}));

  // Research on, non-compiled off: a research item is a unit whatever its flag.
  auto research = scrivener::scrivener_source_units_detailed(b.root(), true, false);
  ASSERT_TRUE(research);
  EXPECT_EQ(research->units.back().uuid, "R1");
  EXPECT_EQ(research->set_aside, (std::vector<scrivener::SetAsideUnit>{{"S2", "Cut scene", "not_in_compile"}}));
}

// Shared with the page's scope tests (web/state/scope.test.ts, "binder vectors"):
// both sides must derive the same units from the same binder.
//   Draft > Chapter (folder with text) > Scene; Draft > Empty folder > Blank scene;
//   Templates (top-level folder) > Sheet; Research > Note; Trash > Gone.
constexpr std::string_view kVectorBinder = R"(
<BinderItem UUID="D" Type="DraftFolder"><Title>Draft</Title><Children>
  <BinderItem UUID="F1" Type="Folder"><Title>Chapter</Title><Children>
    <BinderItem UUID="S1" Type="Text"><Title>Scene</Title></BinderItem>
  </Children></BinderItem>
  <BinderItem UUID="F2" Type="Folder"><Title>Empty folder</Title><Children>
    <BinderItem UUID="S2" Type="Text"><Title>Blank scene</Title></BinderItem>
  </Children></BinderItem>
</Children></BinderItem>
<BinderItem UUID="TP" Type="Folder"><Title>Templates</Title><Children>
  <BinderItem UUID="TS" Type="Text"><Title>Sheet</Title></BinderItem>
</Children></BinderItem>
<BinderItem UUID="R" Type="ResearchFolder"><Title>Research</Title><Children>
  <BinderItem UUID="RN" Type="Text"><Title>Note</Title></BinderItem>
</Children></BinderItem>
<BinderItem UUID="T" Type="TrashFolder"><Title>Trash</Title><Children>
  <BinderItem UUID="T1" Type="Text"><Title>Gone</Title></BinderItem>
</Children></BinderItem>
)";

// Pins which folders become units. A folder counts once its own document holds text, a text item
// counts even when it has no file, and top-level items outside the Draft follow the research flag.
TEST(ScrivenerUnits, BinderVectorsSharedWithThePage) {
  Bundle b;
  b.binder(kVectorBinder);
  // F2 gets a document holding a single space, which must count as no text. S2 gets no document at
  // all and is still expected as a unit. T1 has text but lies in the trash, so it must not turn up
  // in either scope.
  for (const auto& [uuid, text] : {std::pair{"F1", "Chapter text"},
                                   {"S1", "Sc\xe8ne"},
                                   {"F2", " "},
                                   {"TS", "Character sheet"},
                                   {"RN", "Note"},
                                   {"T1", "Gone"}}) {
    // The space after \rtf1 only ends the control word, so the text of F2 is the one space from
    // the table and not two.
    b.doc(uuid, std::string("{\\rtf1 ") + text + "}");
  }
  struct Case {
    const char* name;
    bool research;
    std::vector<std::string> ids;
  } cases[] = {
      {"default scope: the Draft only, folders with text", false, {"F1", "S1", "S2"}},
      {"research: the Research folder and the other top-level items", true, {"F1", "S1", "S2", "TS", "RN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto units = scrivener::scrivener_source_units_detailed(b.root(), c.research, false);
    ASSERT_TRUE(units) << units.error();
    std::vector<std::string> ids;
    // Ids are compared in binder order, so TS comes before RN because Templates stands before
    // Research in the binder.
    for (const auto& u : units->units) ids.push_back(u.uuid);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(units->units.front().text, "Chapter text");
    EXPECT_EQ(units->units[1].text, "Sc\u00E8ne");  // a raw 8-bit byte, in windows-1252
    EXPECT_EQ(units->units.front().breadcrumb, (std::vector<std::string>{"Draft", "Chapter"}));
    // The last index equals the count less one, for instance 4 for five units. The folders that
    // yield no unit, such as D and F2, therefore leave no gap, unlike a document that fails to
    // read.
    EXPECT_EQ(units->units.back().order_index, c.ids.size() - 1);
  }
  auto aside = scrivener::scrivener_source_units_detailed(b.root(), false, false);
  // Beside a Draft folder, what lies in another top-level item is told by that item.
  EXPECT_EQ(aside->set_aside, (std::vector<scrivener::SetAsideUnit>{{"TS", "Sheet", "research", "Templates"},
                                                                    {"RN", "Note", "research"}}));
  // A folder left out is set aside like a document once it holds text.
  b.doc("TP", "{\\rtf1 Template notes}");
  // The fourth field names the top-level item that holds the set-aside one. TP is itself
  // top-level, so its field stays empty, while TS below it still carries "Templates".
  aside = scrivener::scrivener_source_units_detailed(b.root(), false, false);
  EXPECT_EQ(aside->set_aside, (std::vector<scrivener::SetAsideUnit>{{"TP", "Templates", "research", ""},
                                                                    {"TS", "Sheet", "research", "Templates"},
                                                                    {"RN", "Note", "research"}}));
}

// Bundles refused whole, each with what the writer can do about it.
TEST(ScrivenerProject, OldFormatAndLinkedDataFolder) {
  // Bundles without Files/Data: a Scrivener 2 skeleton (Files/Docs, a binder
  // this reader cannot read), Scrivener for iOS's stub, and a Scrivener 3
  // binder that lost its documents.
  struct Case {
    const char* name;
    bool docs_folder;
    std::string binder;
    std::string message;  // empty: "Files/Data directory not found in <bundle>"
    std::optional<std::string> code;
  };
  // The first binder holds a NUL byte, so its length of 11 is passed explicitly: eight characters,
  // the NUL and two more bytes. Built from the literal alone the string would stop after
  // "bplist00". In the last two rows the stub message hangs on MobileStub being "Yes", as "No"
  // falls back to the plain message about the missing folder.
  const Case cases[] = {
      {"Scrivener 2", true, std::string("bplist00\0\x01\xff", 11),
       "this project is in the Scrivener 2 format; open it in Scrivener 3 to update it", "corrupt_scrivx"},
      {"Scrivener for iOS's stub", false,
       R"(<?xml version="1.0" encoding="UTF-8"?><ScrivenerProject Version="2.0" MobileStub="Yes"><Binder/></ScrivenerProject>)",
       "this project was saved by Scrivener for iOS and holds no documents here yet; open it once in Scrivener on a "
       "computer and save it",
       "corrupt_scrivx"},
      {"a stub's flag on an empty root", false, R"(<ScrivenerProject MobileStub="Yes"/>)",
       "this project was saved by Scrivener for iOS and holds no documents here yet; open it once in Scrivener on a "
       "computer and save it",
       "corrupt_scrivx"},
      {"a Scrivener 3 binder", false, R"(<ScrivenerProject Version="2.0" MobileStub="No"><Binder/></ScrivenerProject>)",
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto bundle = dir / "Old.scriv";
    fs::create_directories(c.docs_folder ? bundle / "Files" / "Docs" : bundle);
    test_support::write_file(bundle / "Old.scrivx", c.binder);
    // The fallback message holds the path of a temporary folder, so it is put together here and
    // cannot stand in the table.
    const std::string message = c.message.empty() ? "Files/Data directory not found in " + bundle.string() : c.message;
    // The bundle folder and the binder file inside it must be refused with the same words. Even
    // when the binder file is passed, the message names the bundle.
    for (const auto& path : {bundle, bundle / "Old.scrivx"}) {
      auto r = scrivener::parse_scrivener_project_inner_with_failures(path);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, message);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(scrivener::scrivener_source_units_detailed(path, false, false).error(), message);
    }
  }
  {
    Bundle b;
    b.binder(R"(<BinderItem UUID="A" Type="Text"><Title>A</Title></BinderItem>)");
    // Nothing has been written with doc(), so the folder is empty and fs::remove can delete it. It
    // has to go before a link can take its name.
    fs::remove(b.data());
    fs::create_directories(b.dir() / "elsewhere" / "A");
    // The linked folder holds a readable document under the very id the binder names. A reader
    // that followed the link would succeed with foreign text, so the refusal shows that the data
    // folder itself is checked.
    test_support::write_file(b.dir() / "elsewhere" / "A" / "content.rtf", "{\\rtf1 Not this project's}");
    fs::create_directory_symlink(b.dir() / "elsewhere", b.data());
    auto r = scrivener::parse_scrivener_project_inner_with_failures(b.root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "source_path_not_confined");
    EXPECT_FALSE(scrivener::scrivener_source_units_detailed(b.root(), false, false));
  }
}

// The tree keeps what the unit derivation filters out: items without an id, items not compiled,
// research and trash are all there. The failures are still the same four, in the same order.
TEST(ScrivenerProject, DocumentTree) {
  Bundle b;
  fill(b);
  auto result = scrivener::parse_scrivener_project_inner_with_failures(b.root());
  ASSERT_TRUE(result) << result.error().message;
  const auto& project = result->project;
  EXPECT_EQ(project.title, "Book");
  EXPECT_FALSE(project.cloud_sync_warning);
  EXPECT_EQ(failure_codes(result->failures),
            (std::vector<std::string>{"S4:source_unreadable", "S5:source_unreadable", "../x:invalid_source_segment",
                                      "S6:source_path_not_confined"}));

  const auto json = scrivener::to_json(project);
  // The command's answer is written as text, never as this tree: the same bytes.
  std::string written;
  support::json_text::Writer out(written);
  scrivener::write_json(out, project);
  EXPECT_EQ(written, support::json_text::dump(json));
  // The three top-level items in binder order: Draft at 0, Research at 1 and Trash at 2.
  ASSERT_EQ(json["documents"].size(), 3u);
  const auto& draft = json["documents"][0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // also fixes the key order title, content, children.
  EXPECT_EQ(draft.dump().rfind(R"({"title":"Draft","content":"","children":[{"title":"Part One")", 0), 0u);
  // Draft, then Part One, then Chapter 1. The children of the chapter keep their binder positions,
  // with S1 at 0, the item without an id at 4 and ../x at 6.
  const auto& chapter = draft["children"][0]["children"][0];
  EXPECT_EQ(
      chapter["children"][0].dump(),
      R"({"title":"Opening","content":"One\n\n  \nTwo","children":[],"uuid":"S1","item_type":"Text","include_in_compile":true})");
  EXPECT_EQ(chapter["children"][1]["include_in_compile"], false);
  EXPECT_EQ(chapter["children"][2]["content"], "");          // no file yet
  EXPECT_FALSE(chapter["children"][3].contains("content"));  // not RTF: the text is unknown
  // Without an id there is no document to look up, so the content is known to be empty and the key
  // is present. The uuid key is left out altogether.
  EXPECT_EQ(chapter["children"][4].dump(),
            R"({"title":"No id","content":"","children":[],"item_type":"Text","include_in_compile":true})");
  EXPECT_FALSE(chapter["children"][6].contains("content"));
  // Trash and research are in the tree with their text.
  EXPECT_EQ(json["documents"][2]["children"][0]["content"], "Gone");
  EXPECT_EQ(json["documents"][1]["children"][0]["content"], "Notes");
}

// Failures that carry a message but no code. The unit derivation reports the same text as the
// project parse, as a plain string.
TEST(ScrivenerProject, BundleFailures) {
  {
    // Without Files/Data every document would read as empty: refused whole.
    test_support::TempDir dir;
    test_support::write_file(dir / "B.scriv" / "B.scrivx",
                             R"(<P><Binder><BinderItem UUID="A" Type="Text"/></Binder></P>)");
    auto project = scrivener::parse_scrivener_project_inner_with_failures(dir / "B.scriv");
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().message, "Files/Data directory not found in " + (dir / "B.scriv").string());
    EXPECT_FALSE(project.error().code);
    auto units = scrivener::scrivener_source_units_detailed(dir / "B.scriv", true, true);
    ASSERT_FALSE(units);
    EXPECT_EQ(units.error(), project.error().message);
  }
  {
    test_support::TempDir dir;
    const auto missing = dir / "Missing.scriv";
    auto r = scrivener::parse_scrivener_project_inner_with_failures(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid Scrivener project path: " + missing.string());
    EXPECT_FALSE(r.error().code);
    auto units = scrivener::scrivener_source_units_detailed(missing, false, false);
    EXPECT_EQ(units.error(), "Invalid Scrivener project path: " + missing.string());
  }
}

// Covers what the lookup may be given: a bundle with no, one or several binder files, a binder
// file itself, a missing file and a file of another kind. The extension matches whatever its case.
TEST(ScrivenerBinder, FindBinderFile) {
  test_support::TempDir dir;
  const auto bundle = dir / "Novel.scriv";
  fs::create_directories(bundle);

  auto none = scrivener::find_scrivx_file(bundle);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No .scrivx file found in " + bundle.string());

  test_support::write_file(bundle / "MyNovel.SCRIVX", "<P/>");
  auto found = scrivener::find_scrivx_file(bundle);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bundle / "MyNovel.SCRIVX");
  EXPECT_TRUE(scrivener::find_scrivx_file(bundle / "MyNovel.SCRIVX"));

  // Two candidates are refused and neither is picked. The second has yet another spelling of the
  // extension, so the count of 2 also shows that case is ignored while counting.
  test_support::write_file(bundle / "Other.Scrivx", "<P/>");
  auto several = scrivener::find_scrivx_file(bundle);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message, "2 .scrivx files found in " + bundle.string());
  EXPECT_EQ(several.error().code, "multiple_scrivx");

  // A missing path that ends in .scrivx is reported as not found, whereas a missing .scriv bundle
  // or a file with another extension is an invalid project path.
  auto gone = scrivener::find_scrivx_file(bundle / "Gone.scrivx");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "File not found: " + (bundle / "Gone.scrivx").string());

  test_support::write_file(dir / "notes.txt", "x");
  EXPECT_EQ(scrivener::find_scrivx_file(dir / "notes.txt").error().message,
            "Invalid Scrivener project path: " + (dir / "notes.txt").string());
}

// Six items go in and five come out. Each carries one oddity in how its id, title or compile flag
// is written, and the checks below follow the order of the items.
TEST(ScrivenerBinder, ItemFields) {
  auto items = parse_items(R"(
    <BinderItem Type="Text"><UUID> abc </UUID><Title>Chapter &amp; Verse</Title>
      <MetaData><IncludeInCompile>yes</IncludeInCompile></MetaData></BinderItem>
    <BinderItem UUID="attr" Type="Text"><Title>Attribute id</Title><IncludeInCompile>No</IncludeInCompile></BinderItem>
    <BinderItem UUID="attr" Type="Text"><UUID>element</UUID><Title>  </Title></BinderItem>
    <BinderItem Type="Text"><Title>Nested <b>bold</b> title</Title><UUID>u4</UUID><UUID>u4b</UUID></BinderItem>
    <BinderItem Type="Text"/>
  )"
                           "<BinderItem Type=\"Text\"><Title>One\r\ntwo\rthree</Title></BinderItem>");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 5u);  // a self-closing item is no item
  const auto& a = (*items)[0];
  EXPECT_EQ(a.uuid, "abc");
  EXPECT_EQ(a.title, "Chapter & Verse");
  EXPECT_FALSE(a.include_in_compile);  // only "Yes" counts
  const auto& b = (*items)[1];
  EXPECT_EQ(b.uuid, "attr");               // the id current Scrivener writes
  EXPECT_TRUE(b.include_in_compile);       // outside MetaData: ignored
  EXPECT_EQ((*items)[2].uuid, "element");  // the element wins
  EXPECT_EQ((*items)[2].title, "");        // a blank field leaves the value
  EXPECT_EQ((*items)[3].title, "");        // a field holding an element is not captured
  EXPECT_EQ((*items)[3].uuid, "u4b");      // the last non-empty one wins
  // XML turns both "\r\n" and a lone "\r" into "\n". This item sits in an ordinary string literal
  // because a raw one cannot spell a carriage return as an escape.
  EXPECT_EQ((*items)[4].title, "One\ntwo\nthree");
}

// A well-formed document without usable items is a success with an empty list, while a document
// that stops early is an error even if its items were complete. Taking a cut file for a short
// binder would make documents seem to have vanished.
TEST(ScrivenerBinder, DocumentLevelOutcomes) {
  struct Case {
    const char* name;
    std::string xml;
    std::string error;  // empty: success
    std::size_t items = 0;
  };
  const Case cases[] = {
      {"item outside the binder",
       "<P><BinderItem UUID=\"a\" Type=\"Text\"/><BinderItem Type=\"Text\"></BinderItem></P>", "", 0},
      {"no binder element", "<P><Other/></P>", "", 0},
      {"unterminated with complete items", "<P><Binder><BinderItem Type=\"Text\"><UUID>a</UUID></BinderItem></Binder>",
       "corrupt_scrivx: unterminated document"},
      {"cut inside an item", "<P><Binder><BinderItem Type=\"Text\"><Title>a</Title>",
       "corrupt_scrivx: unterminated document"},
      {"empty file", "", "corrupt_scrivx: no binder in the document"},
      {"declaration only", "<?xml version=\"1.0\"?>\n", "corrupt_scrivx: no binder in the document"},
      {"malformed outside items", "<P><Binder></Bindr></P>", "XML parse error: "},
      {"malformed inside an item", "<P><Binder><BinderItem Type=\"Text\"><Title>a</Titl></BinderItem></Binder></P>",
       "XML parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scrivener::parse_scrivx_text(c.xml);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), c.items);
    } else {
      ASSERT_FALSE(r);
      // Compared as a prefix, because the XML rows give just the start of the message and leave
      // the detail of the parser's report open.
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
      // At this level corrupt_scrivx is part of the message and the code stays empty. The snapshot
      // test below shows the same kind of damage arriving as a code when a bundle is read.
      EXPECT_FALSE(r.error().code);
    }
  }
}

TEST(ScrivenerBinder, DepthIsBounded) {
  // Opens the given number of folders inside one another and then closes them all, so the XML is
  // well formed at any depth and only the depth can be at fault.
  auto nested = [](std::size_t levels) {
    std::string xml;
    for (std::size_t i = 0; i < levels; ++i) xml += "<BinderItem Type=\"Folder\"><Children>";
    for (std::size_t i = 0; i < levels; ++i) xml += "</Children></BinderItem>";
    return xml;
  };
  // The limit itself is still accepted and one level more is refused: 256 nested items parse and
  // 257 do not. The message spells the number out, so changing kMaxItemDepth means changing the
  // text here too.
  EXPECT_TRUE(parse_items(nested(scrivener::kMaxItemDepth)));
  auto deep = parse_items(nested(scrivener::kMaxItemDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "corrupt_scrivx: binder items nested deeper than 256 levels");
}

// Folder types match in full and whatever their case, so "Trash" alone is no trash folder. This
// binder has no Draft folder, and its top-level text item is then in the default scope.
TEST(ScrivenerBinder, ScopeRulesAndTypes) {
  EXPECT_TRUE(scrivener::is_research_type("ResearchFolder"));
  EXPECT_TRUE(scrivener::is_research_type("RESEARCHFOLDER"));
  EXPECT_TRUE(scrivener::is_trash_type("trashfolder"));
  EXPECT_FALSE(scrivener::is_trash_type("Trash"));

  // A text item without a UUID is neither, but its children count.
  auto items = parse_items(R"(
    <BinderItem Type="Text"><Title>Parent</Title><Children>
      <BinderItem Type="Text"><UUID>child</UUID><Title>Child</Title></BinderItem>
    </Children></BinderItem>
    <BinderItem Type="researchfolder"><Title>R</Title><Children>
      <BinderItem Type="Folder"><Title>Sub</Title><Children>
        <BinderItem Type="Text"><UUID>deep</UUID><Title>Deep</Title>
          <MetaData><IncludeInCompile>No</IncludeInCompile></MetaData></BinderItem>
      </Children></BinderItem>
    </Children></BinderItem>)");
  ASSERT_TRUE(items);
  // Only "child" is a unit. Its parent has no id and yields none, yet its title still stands in
  // the breadcrumb.
  auto metas = scrivener::collect_unit_metas(*items, false, false);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].breadcrumb, (std::vector<std::string>{"Parent", "Child"}));
  // "deep" lies in research and is also marked as not compiled. The reason given is research, and
  // once research is in scope the flag no longer keeps it out, so nothing is set aside.
  EXPECT_EQ(scrivener::collect_set_aside(*items, false, false),
            (std::vector<scrivener::SetAsideUnit>{{"deep", "Deep", "research"}}));
  metas = scrivener::collect_unit_metas(*items, true, false);
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[1].breadcrumb, (std::vector<std::string>{"R", "Sub", "Deep"}));
  EXPECT_TRUE(scrivener::collect_set_aside(*items, true, false).empty());
}

// The snapshot lists binder items whether or not their documents can be read: S4, S5, ../x and S6
// have rows here although they fail in a derivation.
TEST(ScrivenerBinder, Snapshot) {
  Bundle b;
  fill(b);
  auto rows = scrivener::binder_snapshot(b.root());
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> seen;
  for (const auto& r : *rows) {
    if (r.uuid == "T1") {
      EXPECT_EQ(r.area, source_files::binder_watch::Area::Trash);
      EXPECT_EQ(r.ancestors, (std::vector<std::string>{"Trash"}));
    }
    if (r.uuid == "R1") {
      EXPECT_EQ(r.area, source_files::binder_watch::Area::Research);
    }
    if (r.uuid == "S7") {
      EXPECT_EQ(r.area, source_files::binder_watch::Area::Draft);
      // Positions count from zero among siblings. S7 follows Part One directly under the Draft, so
      // it is at 1 however many items are nested in Part One.
      EXPECT_EQ(r.position, 1u);
    }
    seen.push_back(r.uuid);
  }
  // The Draft with its descendants gives 11 rows, Research 2 and Trash 2. The item titled "No id"
  // is the one left out.
  EXPECT_EQ(seen.size(), 15u);  // every item with a UUID, trash included

  test_support::TempDir dir;
  // This bundle also has no Files/Data, which the project parse reports without a code. The code
  // expected here shows that the snapshot reports the cut binder instead.
  test_support::write_file(dir / "Bad.scriv" / "Bad.scrivx", "<P><Binder>");
  auto bad = scrivener::binder_snapshot(dir / "Bad.scriv");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "corrupt_scrivx");
}

// Offsets count characters, not UTF-8 bytes. In the second line é and the wide space count one
// each, giving 0 to 2 and then 3 to 4 for ß, where bytes would give 0 to 5 and 6 to 8. In the
// last, the empty first line gets no number, so "x" is paragraph 0 at 1 to 2.
TEST(ScrivenerUnits, ParagraphMap) {
  EXPECT_EQ(scrivener::unit_paragraph_map("One\n\n  \nTwo"), (std::vector<ParagraphSpan>{{0, 0, 3}, {1, 8, 11}}));
  EXPECT_EQ(scrivener::unit_paragraph_map("é\u3000\nß"), (std::vector<ParagraphSpan>{{0, 0, 2}, {1, 3, 4}}));
  EXPECT_TRUE(scrivener::unit_paragraph_map("").empty());
  EXPECT_EQ(scrivener::unit_paragraph_map("\nx\n"), (std::vector<ParagraphSpan>{{0, 1, 2}}));
}

// The real projects derive without a failure, every document converting.
TEST(ScrivenerUnits, RealWorldProjects) {
  const auto root = test_support::realworld_dir();
  const fs::path projects[] = {root / "robinsonkw__scrivener-test" / "test.scriv",
                               root / "gabr42__ScrivenerToLeanpub" / "Manuscript" / "LeanpubWithScrivener.scriv"};
  // The book keeps most of its text in folders.
  const std::size_t expected_units[] = {2, 56};
  for (std::size_t i = 0; i < 2; ++i) {
    // The skip leaves the whole test, so the checks after the loop do not run either when a
    // project is missing.
    if (!fs::exists(projects[i])) GTEST_SKIP() << "no real-world folder";
    SCOPED_TRACE(projects[i].string());
    auto units = scrivener::scrivener_source_units_detailed(projects[i], true, true);
    ASSERT_TRUE(units) << units.error();
    // The streamed part is evaluated only when the check fails, and then there is at least one
    // failure, so index 0 exists.
    EXPECT_TRUE(units->failures.empty()) << units->failures[0].message;
    EXPECT_EQ(units->units.size(), expected_units[i]);
    for (const auto& u : units->units) {
      EXPECT_TRUE(support::text::is_valid_utf8(u.text));
      // Scrivener's inline comments and footnotes and its style markers are
      // not the writer's text.
      EXPECT_EQ(u.text.find("Scrv_"), std::string::npos) << u.title;
      EXPECT_EQ(u.text.find("$Scr_"), std::string::npos) << u.title;
      EXPECT_FALSE(u.unsupported_code_page);
    }
    auto project = scrivener::parse_scrivener_project_inner_with_failures(projects[i]);
    ASSERT_TRUE(project) << project.error().message;
    EXPECT_TRUE(project->failures.empty());
  }
  // By default only the Draft is the manuscript: front and back matter and the
  // template sheets lie outside it.
  auto book = scrivener::scrivener_source_units_detailed(projects[1], false, false);
  ASSERT_TRUE(book) << book.error();
  std::size_t folders = 0;
  for (const auto& u : book->units) {
    EXPECT_EQ(u.breadcrumb.front(), "Draft") << u.title;
    // Adds 1 for a folder and 0 for anything else. Of the 23 units below, 16 are folders, so
    // losing the text of folders would drop most of this book.
    folders += u.item_type == "Folder";
  }
  EXPECT_EQ(book->units.size(), 23u);
  EXPECT_EQ(folders, 16u);
  // Its inline footnote goes as a footnote does; the text around it stays.
  const auto notes = std::find_if(book->units.begin(), book->units.end(),
                                  [](const auto& u) { return u.title == "Footnotes and endnotes"; });
  ASSERT_NE(notes, book->units.end());
  EXPECT_TRUE(notes->text.starts_with("You can use Scrivener\u2019s Inline footnote feature")) << notes->text;
  EXPECT_NE(notes->text.find("click Insert, Inline Footnote. \n"), std::string::npos) << notes->text;
  EXPECT_EQ(notes->text.find("not exported to MultiMarkdown"), std::string::npos) << notes->text;
  auto old = scrivener::parse_scrivener_project_inner_with_failures(root / "robinsonkw__scrivener-test" /
                                                                    "test Backup.scriv");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "this project is in the Scrivener 2 format; open it in Scrivener 3 to update it");
  auto small = scrivener::scrivener_source_units_detailed(projects[0], false, false);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->units[0].text, "Test\n\nThis is an addition to the old file.");
  EXPECT_EQ(small->units[1].title, "new file");
}

namespace {

// Lays units, failures and set-aside items out as JSON, so that one comparison covers each field
// to_json writes and the order of the lists. An empty list leaves its key out, which does not
// matter because both sides are built the same way.
nlohmann::ordered_json units_json(const scrivener::ScrivenerUnits& u) {
  nlohmann::ordered_json j;
  for (const auto& unit : u.units) j["units"].push_back(scrivener::to_json(unit));
  for (const auto& failure : u.failures) j["failures"].push_back(scrivener::to_json(failure));
  for (const auto& aside : u.set_aside) j["set_aside"].push_back(scrivener::to_json(aside));
  return j;
}

}  // namespace

// Each save between derivations, in turn: the cached derivation must match a
// cold one, whatever changed and however quickly.
TEST(ScrivenerUnits, CachedDerivationFollowsEverySave) {
  Bundle b;
  fill(b);
  // Built without a clock of its own, unlike the cache in the last test, so files saved moments
  // ago are judged by their real age.
  scrivener::DerivationCache cache;
  // The changes add up, since all rows work on the same bundle and cache: when S1 loses its file,
  // S3, S7 and S4 already hold their new texts.
  struct Case {
    const char* name;
    std::function<void()> save;
  } cases[] = {
      {"nothing changed", [] {}},
      {"same size, same instant",
       [&] { b.doc("S1", "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Uno\\par\\par   \\par Dos}"); }},
      {"first text of a document", [&] { b.doc("S3", "{\\rtf1 Now written}"); }},
      {"replaced by a rename",
       [&] {
         test_support::write_file(b.dir() / "new.rtf", "{\\rtf1 The new end}");
         // The rename puts another file in place of the old one. The new file brings the time
         // stamp it got when it was written under its first name.
         fs::rename(b.dir() / "new.rtf", b.data() / "S7" / "content.rtf");
       }},
      {"a failure mended", [&] { b.doc("S4", "{\\rtf1 Now RTF}"); }},
      {"a document emptied of its file", [&] { fs::remove(b.data() / "S1" / "content.rtf"); }},
      {"a document gone from the binder and back",
       [&] {
         std::string without(kBinder);
         // The searched text and the measured line must match kBinder character for character,
         // indentation included. If the search found nothing, erase would throw for a position
         // past the end.
         without.erase(
             without.find("  <BinderItem UUID=\"S7\""),
             std::string_view("  <BinderItem UUID=\"S7\" Type=\"Text\"><Title>Epilogue</Title></BinderItem>\n").size());
         b.binder(without);
         // Derives once while S7 is missing, so the cache lives through a binder without it. When
         // the binder comes back, the document on disk has not changed and must turn up again as
         // before.
         ASSERT_TRUE(scrivener::scrivener_source_units_detailed(b.root(), true, true, &cache));
         b.binder(kBinder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the cache up to date before the change, so the derivation after it starts from kept
    // results for the state just left behind.
    ASSERT_TRUE(scrivener::scrivener_source_units_detailed(b.root(), true, true, &cache));
    c.save();
    auto cached = scrivener::scrivener_source_units_detailed(b.root(), true, true, &cache);
    auto cold = scrivener::scrivener_source_units_detailed(b.root(), true, true);
    ASSERT_TRUE(cached && cold);
    EXPECT_EQ(units_json(*cached), units_json(*cold));
  }
  // After forgetting the bundle the same cache must work again. The scope is narrower this time,
  // so results kept from the wide derivations would show up as a difference.
  cache.forget(b.root());
  auto after_forget = scrivener::scrivener_source_units_detailed(b.root(), false, false, &cache);
  ASSERT_TRUE(after_forget);
  EXPECT_EQ(units_json(*after_forget), units_json(*scrivener::scrivener_source_units_detailed(b.root(), false, false)));
}

namespace {

// A clock an hour ahead: every stamp reads as settled, so the cache trusts
// what it kept at once. The bundle's times are set an hour back, so that any
// change the test makes moves them, however coarse the file system's clock.
std::int64_t an_hour_ahead() {
  const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ahead.time_since_epoch()).count();
}

void set_times_an_hour_back(const fs::path& root) {
  const auto back = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Setting the time of a link would follow it and change its target, which may lie outside the
    // bundle. Folders are stamped along with files, since the cache is also expected to notice
    // changes of a folder.
    if (!entry.is_symlink()) fs::last_write_time(entry.path(), back);
  }
  fs::last_write_time(root, back);
}

}  // namespace

// A trusted cache answers a derivation from what it kept, absences included
// (a folder's document without a content.rtf, with or without a folder of
// its own), and still sees each change of a document or of the folder that
// would hold it: the derivation matches a cold one, and only what changed
// is looked at again.
TEST(ScrivenerUnits, TrustedCacheSeesEveryChangeOfADocumentOrItsFolder) {
  // D0, C1 and S3 have no folder on disk, C2 has a folder without content.rtf, and S1 and S2 have
  // documents. Together these are the kinds of presence and absence a cache can keep.
  constexpr std::string_view kChapters = R"(
<BinderItem UUID="D0" Type="DraftFolder"><Title>Draft</Title><Children>
  <BinderItem UUID="C1" Type="Folder"><Title>No folder</Title><Children>
    <BinderItem UUID="S1" Type="Text"><Title>Opening</Title></BinderItem>
  </Children></BinderItem>
  <BinderItem UUID="C2" Type="Folder"><Title>Folder, no text</Title><Children>
    <BinderItem UUID="S2" Type="Text"><Title>Middle</Title></BinderItem>
    <BinderItem UUID="S3" Type="Text"><Title>Unwritten</Title></BinderItem>
  </Children></BinderItem>
</Children></BinderItem>
)";
  const auto data = [](const Bundle& b, std::string_view below) { return b.data() / below; };
  struct Case {
    const char* name;
    std::function<void(Bundle&)> change;
    std::uint64_t reads;  // documents read again
    // content.rtf files looked for again: a new or gone entry of the data
    // folder has each document without a folder of its own (D0, C1, S3)
    // looked for.
    std::uint64_t absences;
  } cases[] = {
      {"nothing changed", [](Bundle&) {}, 0, 0},
      {"a changed document, the same size", [](Bundle& b) { b.doc("S1", "{\\rtf1 Tuo}"); }, 1, 0},
      {"a first file in a folder that had none", [](Bundle& b) { b.doc("C2", "{\\rtf1 Chapter notes}"); }, 1, 0},
      {"a first file in a folder that did not exist", [](Bundle& b) { b.doc("C1", "{\\rtf1 Part text}"); }, 1, 2},
      {"a file renamed into a folder that had none",
       [&](Bundle& b) { fs::rename(data(b, "C2/synopsis.txt"), data(b, "C2/content.rtf")); }, 1, 0},
      {"a removed file", [](Bundle& b) { fs::remove(b.data() / "S2" / "content.rtf"); }, 0, 1},
      {"a document's folder renamed away", [&](Bundle& b) { fs::rename(data(b, "S1"), data(b, "Old")); }, 0, 4},
      {"a folder renamed into a document's place",
       [&](Bundle& b) {
         b.doc("New", "{\\rtf1 Moved in}");
         fs::rename(data(b, "New"), data(b, "S3"));
       },
       1, 2},
      {"a folder renamed into the place of a folder without text",
       [&](Bundle& b) {
         b.doc("New", "{\\rtf1 Moved in}");
         fs::remove_all(data(b, "C2"));
         fs::rename(data(b, "New"), data(b, "C2"));
       },
       1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    b.binder(kChapters);
    b.doc("S1", "{\\rtf1 One}");
    b.doc("S2", "{\\rtf1 Two}");
    // Gives C2 a folder without a document. The file holds RTF despite its name, so the row that
    // renames it to content.rtf gets a document that converts.
    test_support::write_file(b.data() / "C2" / "synopsis.txt", "{\\rtf1 Chapter notes}");
    // Comes after all the writing and before the first derivation, as a later write would move the
    // times forward again. Each row has its own bundle and cache, so its counts do not depend on
    // the rows before it.
    set_times_an_hour_back(b.root());
    scrivener::DerivationCache cache(an_hour_ahead);
    ASSERT_TRUE(scrivener::scrivener_source_units_detailed(b.root(), true, true, &cache));
    // The first derivation has already read the documents, so the counters are noted here and the
    // checks compare the growth since then. The cold derivation below is given no cache and leaves
    // them alone.
    const std::uint64_t reads = cache.documents_read(), absences = cache.absences_looked_for();
    c.change(b);
    auto cached = scrivener::scrivener_source_units_detailed(b.root(), true, true, &cache);
    auto cold = scrivener::scrivener_source_units_detailed(b.root(), true, true);
    ASSERT_TRUE(cached && cold);
    EXPECT_EQ(units_json(*cached), units_json(*cold));
    // Matching output alone would also be met by a cache that reads everything again. The two
    // counts show that the rest was answered from what was kept.
    EXPECT_EQ(cache.documents_read() - reads, c.reads);
    EXPECT_EQ(cache.absences_looked_for() - absences, c.absences);
  }
}
