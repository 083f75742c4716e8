// Everything the screenplay reader's records show (the document, scenes,
// dialogue, bodies, paragraph maps, keys, units and read failures, and the
// sync engine's units) for the real screenplays and for random scripts that
// mix the awkward cases, held as digests of the output recorded from a
// reviewed build. A change to how the records are held must leave every
// digest as it was. QC_UPDATE_GOLDEN=1 rewrites the digests instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "parsers/fdx.hpp"
#include "parsers/fdx_dump.hpp"
#include "support/hash.hpp"
#include "sync/unit_derivation.hpp"

namespace fdx = parsers::fdx;
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// A random script from `seed`: headings with shared, blank or missing numbers
// and ids, unknown and missing types, several runs per paragraph, references,
// line ends, non-ASCII text and white space, cues with extensions, dual
// dialogue at the top and inside a paragraph (with text of its own around it
// or none), script notes, revisions, a title page and a page header; now and
// then a fault (bad UTF-8, a bad reference, a cut-off file).
std::string random_script(std::uint64_t seed) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  auto pick = [&next](std::initializer_list<const char*> items) { return items.begin()[next(items.size())]; };
  auto words = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      // Words packed by hand, read as lists.
      // clang-format off
      s += pick({"the", "River", "stra\xC3\x9F" "e", "caf\xC3\xA9", "&amp;", "&lt;x&gt;", "&#233;", "&#x1F600;",
                 "&custom;", "  ", "\t", "\xC2\xA0", "\xE2\x80\x83", "\r\n", "\r", "\n", "(beat)", "night", "-",
                 " - ", "INT.", "\xEF\xAC\x81sh"});
      // clang-format on
      if (next(2)) s += ' ';
    }
    return s;
  };
  auto run = [&](const std::string& text) {
    const char* attrs = pick(
        {"", "", "", " Style=\"Bold\"", " Revised=\"Yes\"", " RevisionID=\"2\"", " Revised=\"no\""});
    return std::string("<Text") + attrs + ">" + text + "</Text>";
  };
  auto body_text = [&](const char* type) -> std::string {
    const std::string t = type;
    if (t == "Scene Heading") {
      return std::string(pick({"INT. ", "ext.  ", "I/E. ", "INT./EXT. ", "int/ext.", " ", ""})) +
             pick({"KITCHEN", "river bank", "caf\xC3\xA9", "", "HALL - NIGHT", "HALL -  DAY ", "A - B - C"});
    }
    if (t == "Character") {
      // clang-format off
      return pick({"EDWARD", "EDWARD (V.O.)", " will  (cont'd) ", "stra\xC3\x9F" "e", "(O.S.)", "",
                   "DR.\xC2\xA0" "BENNETT"});
      // clang-format on
    }
    if (t == "Parenthetical") return pick({"(beat)", " (softly) ", "()", ""});
    return words(next(12));
  };
  auto paragraph = [&](const char* type, bool with_ids) {
    std::string p = "<Paragraph";
    if (type != nullptr) p += std::string(" Type=\"") + type + "\"";
    if (with_ids && next(2)) p += std::string(" Number=\"") + pick({"1", "2", " 2 ", "", "3A", "\xC2\xA0"}) + "\"";
    if (with_ids && next(2)) p += std::string(" id=\"") + pick({"g1", "g2", "g1", ""}) + "\"";
    if (next(8) == 0) p += std::string(" StartsNewPage=\"") + pick({"Yes", "No", "1", "TRUE"}) + "\"";
    if (next(10) == 0) p += " RevisionID=\"4\"";
    if (next(12) == 0) return p + "/>";
    p += ">";
    const std::size_t runs = next(4);
    for (std::size_t r = 0; r < runs; ++r) {
      if (next(6) == 0) p += "<SceneProperties><Text>not a run</Text></SceneProperties>";
      if (next(8) == 0) p += "<ScriptNote><Paragraph><Text>" + words(3) + "</Text></Paragraph></ScriptNote>";
      p += "\n  " + run(r == 0 ? body_text(type == nullptr ? "" : type) : words(next(4)));
    }
    return p + "\n</Paragraph>\n";
  };
  static const std::vector<const char*> kTypes{"Scene Heading", "Action", "Character", "Dialogue",      "Parenthetical",
                                               "Transition",    "Shot",   "General",   "scene heading", nullptr};
  auto any_paragraph = [&] {
    const std::uint64_t r = next(20);
    if (r < 3) return paragraph("Scene Heading", true);
    if (r < 6) return paragraph("Character", false);
    if (r < 10) return paragraph("Dialogue", false);
    return paragraph(kTypes[next(kTypes.size())], next(3) == 0);
  };
  auto dual = [&] {
    std::string d = "<DualDialogue>";
    const std::size_t n = next(5);
    for (std::size_t i = 0; i < n; ++i)
      d += paragraph(pick({"Character", "Dialogue", "Parenthetical", "Action"}), false);
    return d + "</DualDialogue>";
  };

  std::string xml;
  if (next(2)) xml += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n";
  xml += "<FinalDraft DocumentType=\"Script\" Version=\"1\">\n";
  if (next(2)) {
    xml += "<TitlePage><Content>";
    if (next(2)) xml += "<Paragraph><Text>  </Text></Paragraph>";
    xml += "<Paragraph><Text>" + words(1 + next(3)) + "</Text></Paragraph></Content></TitlePage>\n";
  }
  xml += "<Content>\n";
  const std::size_t count = next(40);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t shape = next(25);
    if (shape == 0) {
      xml += dual();
    } else if (shape == 1) {
      xml += "<Paragraph" + std::string(pick({"", " Type=\"General\"", " Type=\"Action\""})) + ">";
      if (next(2)) xml += run(words(2));
      xml += dual();
      if (next(2)) xml += run(words(2));
      xml += "</Paragraph>\n";
    } else {
      xml += any_paragraph();
    }
  }
  xml += "</Content>\n";
  if (next(3) == 0) xml += "<Content><Paragraph Type=\"Action\"><Text>second content</Text></Paragraph></Content>\n";
  if (next(2)) {
    xml += "<HeaderAndFooter><Header><Paragraph><Text>.</Text></Paragraph></Header></HeaderAndFooter>\n";
  }
  xml += "</FinalDraft>\n";
  switch (next(16)) {
    case 0: xml.insert(xml.size() / 2 + next(xml.size() / 2), "\xFF"); break;
    case 1: xml.insert(xml.find("<Content>") + 9, "<Paragraph><Text>&#0;</Text></Paragraph>"); break;
    case 2: xml.resize(next(xml.size())); break;
    default: break;
  }
  return xml;
}

Json units_json(const syncing::DerivedUnits& derived) {
  Json units = Json::array();
  for (const auto& u : derived.units) {
    Json spans = Json::array();
    for (const auto& s : u.paragraph_map) spans.push_back(parsers::to_json(s));
    units.push_back(Json{{"external_id", u.external_id},
                         {"title", u.title},
                         {"content_hash", u.content_hash},
                         {"paragraph_map", std::move(spans)},
                         {"former_id", u.former_id ? Json(*u.former_id) : Json(nullptr)},
                         {"order_index", u.order_index}});
  }
  Json failures = Json::array();
  for (const auto& f : derived.read_failures) failures.push_back(Json{{"id", f.external_id}, {"message", f.message}});
  return Json{{"units", std::move(units)}, {"read_failures", std::move(failures)}};
}

// What one reading of a document shows: the raw JSON of the document as the
// parse command returns it, the dump (of a copy, whose screenplay copies the
// shared text) and the sync engine's units (of the document itself, whose
// screenplay takes its text over).
std::string observed(Result<fdx::FdxDocument> doc) {
  if (!doc) return "error: " + doc.error();
  std::ostringstream out;
  out << fdx::to_json(*doc).dump() << "\n";
  fdx::dump(*doc, out);
  out << "\n" << units_json(syncing::fdx_units_from_screenplay(std::move(doc).value(), {})).dump();
  return out.str();
}

// Both readings: of the bytes in memory, and of the file (whose read checks
// the text before the parse; its errors name the file, which is left out).
std::string digest(const std::string& xml, const fs::path& file) {
  std::string from_file = observed(fdx::parse_fdx_file_inner(file.string()));
  if (const std::size_t at = from_file.find(file.string()); at != std::string::npos) {
    from_file.replace(at, file.string().size(), "<file>");
  }
  return support::hash::fnv1a_hex(observed(fdx::parse_fdx_xml(xml))) + " " + support::hash::fnv1a_hex(from_file);
}

std::map<std::string, std::string> read_digests(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(test_support::read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

TEST(FdxRecords, OutputMatchesRecordedDigests) {
  const fs::path golden = fs::path(QC_SOURCE_DIR) / "tests/golden/fdx/records.tsv";
  const bool update = std::getenv("QC_UPDATE_GOLDEN") != nullptr;
  const auto expected = read_digests(golden);
  test_support::TempDir dir;
  std::map<std::string, std::string> actual;

  constexpr std::uint64_t kRandomScripts = 300;
  for (std::uint64_t seed = 1; seed <= kRandomScripts; ++seed) {
    const std::string xml = random_script(seed);
    const fs::path file = dir / "random.fdx";
    test_support::write_file(file, xml);
    actual["random/" + std::to_string(seed)] = digest(xml, file);
  }
  const fs::path root = test_support::realworld_dir();
  std::size_t real_files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".fdx") continue;
    actual["realworld/" + fs::relative(it->path(), root).generic_string()] = digest(test_support::read_file(it->path()),
                                                                                    it->path());
    ++real_files;
  }

  if (update) {
    std::string text;
    for (const auto& [name, d] : actual) text += name + "\t" + d + "\n";
    test_support::write_file(golden, text);
    GTEST_SKIP() << "rewrote " << golden;
  }
  for (const auto& [name, d] : expected) {
    SCOPED_TRACE(name);
    const auto found = actual.find(name);
    if (found == actual.end()) {
      // Only the real files may be missing, with the folder that holds them.
      EXPECT_TRUE(name.starts_with("realworld/")) << "no such case";
      continue;
    }
    EXPECT_EQ(found->second, d);
  }
  EXPECT_EQ(actual.size() - real_files, kRandomScripts);
  for (const auto& [name, d] : actual) EXPECT_TRUE(expected.contains(name)) << name << " has no recorded digest";
  if (real_files == 0) std::cout << "no real-world screenplays: only the random scripts were compared\n";
}

}  // namespace
