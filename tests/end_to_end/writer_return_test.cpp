// A writer who comes back, in the real window against the stand-in service
// (see end_to_end_test.cpp for the desktop): the manuscript is removed and
// added again into its old book, the writer signs out and in and adds it to
// that book once more, and a novel of 400,000 characters is added and checked
// whole. After each step the stand-in's state file is read: the book must hold
// each unit of its manuscripts once, with its latest text, and the window must
// tell the truth about it. The steps run in order in one process; each needs
// the real manuscripts and the window manager, and is skipped with the reason
// when they are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/journey_suite.hpp"

extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace end_to_end;

const std::regex kGenericFailure(
    "Something interrupted Companion|Update did not finish|Companion ran into a problem|changed during sync");
const std::regex kReady("^Ready — (\\d+) of (\\d+) sections of ");

// The novel the writer adds in step 4; empty before.
fs::path& added_novel() {
  static fs::path path;
  return path;
}

// The least length of one chapter of the generated novel, and how many it has.
constexpr std::size_t kChapterChars = 20'000;
constexpr int kChapters = 20;

// Plain prose, different in every chapter; the seventh names Mara two ways and
// writes a word twice, so a check of it has findings.
std::string chapter_text(int chapter) {
  static const std::vector<std::string> sentences = {
      "The river ran past the mill and the water was brown with the rain of the week.",
      "A cart waited at the bridge while the driver counted the sacks twice over.",
      "Nobody in the village spoke of the winter that had taken the orchard.",
      "Smoke rose from the chimneys in thin grey threads above the slate roofs.",
      "At the end of the lane a dog slept in the sun beside an open gate.",
      "Bread was cheaper at the market than at the baker, and everyone knew why.",
  };
  std::string text;
  for (int i = 0; text.size() < kChapterChars; ++i) {
    if (!text.empty()) text += ' ';
    text += "In part " + std::to_string(chapter) + " line " + std::to_string(i) + " of the tale, ";
    const std::string& s = sentences[static_cast<std::size_t>(i + chapter) % sentences.size()];
    text += static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    text += s.substr(1);
  }
  if (chapter == 7) text += " Then Mara met Marra at the the gate.";
  return text;
}

// A Scrivener project the test writes: a draft folder of `kChapters` chapters.
void write_novel(const fs::path& bundle) {
  std::string items;
  for (int c = 1; c <= kChapters; ++c) {
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "9D0C5A1E-7B3F-4C2A-8E6D-%012d", c);
    items += "<BinderItem UUID=\"" + std::string(uuid) + "\" Type=\"Text\"><Title>Chapter " + std::to_string(c) +
             "</Title><MetaData><IncludeInCompile>Yes</IncludeInCompile></MetaData></BinderItem>\n";
    const fs::path data = bundle / "Files" / "Data" / uuid;
    fs::create_directories(data);
    write_file(data / "content.rtf", "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\\f0 " + chapter_text(c) + "}");
  }
  write_file(bundle / "Long Novel.scrivx",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<ScrivenerProject Identifier=\"3F1B2C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D\" Version=\"2.0\">\n<Binder>\n"
             "<BinderItem UUID=\"0A1B2C3D-4E5F-4061-8273-000000000001\" Type=\"DraftFolder\"><Title>Draft</Title>"
             "<Children>\n" +
                 items +
                 "</Children></BinderItem>\n"
                 "<BinderItem UUID=\"0A1B2C3D-4E5F-4061-8273-000000000002\" Type=\"ResearchFolder\">"
                 "<Title>Research</Title></BinderItem>\n"
                 "<BinderItem UUID=\"0A1B2C3D-4E5F-4061-8273-000000000003\" Type=\"TrashFolder\">"
                 "<Title>Trash</Title></BinderItem>\n"
                 "</Binder>\n</ScrivenerProject>\n");
}

class WriterReturn : public JourneySuite {
 protected:
  static void SetUpTestSuite() { open_journey("writer-return", "return-"); }

  // The units the book is to hold: the project's of its first upload's scope,
  // and every unit of the novel once it was added.
  std::vector<ManuscriptUnit> expected_units() const override {
    auto out = project_units();
    if (!added_novel().empty()) {
      for (const auto& u : manuscript_units(added_novel()).value_or(std::vector<ManuscriptUnit>{})) {
        if (!u.text.empty()) out.push_back(u);
      }
    }
    return out;
  }

  // How many documents the book holds now.
  static std::size_t book_size() { return read_book(journey().state_file, kBook).documents.size(); }

  // Adds `bundle` through the wizard (the first manuscript's, or the one
  // Settings opens) into the old book; true once its indexing has finished.
  bool add_into_the_book(const PageReader& page, const fs::path& bundle, const std::string& shot) {
    auto& d = desktop();
    if (!page.find("push button", std::regex("^Add Scrivener manuscript"))) {
      if (!page.find("push button", std::regex("^Add manuscript"))) page.press("push button", std::regex("^Settings$"));
      if (!wait_until([&] { return page.press("push button", std::regex("^Add manuscript")); }, 30s)) return false;
    }
    if (!wait_until([&] { return page.press("push button", std::regex("^Add Scrivener manuscript")); }, 30s))
      return false;
    if (!answer_file_chooser(d, page, bundle, shot + "-file-chooser")) return false;
    if (!preview_sections(page)) return false;
    if (!start_indexing_into_the_book(d, page, shot + "-book")) return false;
    const bool indexed = wait_until([&] { return page.find("push button", std::regex("^Open Quillory$")).has_value(); },
                                    180s);
    d.screenshot(shot + "-indexed");
    return indexed;
  }

  // The sections the wizard's last screen says are indexed, as "n of m", or nothing.
  static std::optional<std::pair<std::size_t, std::size_t>> ready_sections(const PageReader& page) {
    std::smatch m;
    for (const auto& e : page.snapshot()) {
      for (const std::string* text : {&e.name, &e.text}) {
        if (std::regex_search(*text, m, kReady)) return std::make_pair(std::stoul(m[1]), std::stoul(m[2]));
      }
    }
    return std::nullopt;
  }

  // The project added again into its old book, which held `held` documents
  // before: within 15 s the book mirrors it, and the window says so.
  void back_into_the_book(const PageReader& page, const std::string& shot, std::size_t held) {
    ASSERT_TRUE(add_into_the_book(page, journey().project, shot)) << page.describe();
    const auto settled = book_settles(15s);
    EXPECT_TRUE(settled) << "15 s after the re-add (the book held " << held << " documents before):\n"
                         << settled.message();
    writer_sees_the_book(page, journey().unit_ids.size());
    page.press("push button", std::regex("^Open Quillory$"));
    search_finds_each_document_once(page, "Leanpub");
    desktop().screenshot(shot + "-search");
  }

  // What the writer sees after a manuscript went back into its book: the
  // sections indexed are the manuscript's, and the window names no failure.
  void writer_sees_the_book(const PageReader& page, std::size_t units) {
    const auto ready = ready_sections(page);
    EXPECT_TRUE(ready && ready->first == units && ready->second == units)
        << "the wizard says " << (ready ? std::to_string(ready->first) + " of " + std::to_string(ready->second) : "-")
        << " sections, the manuscript has " << units << ":\n"
        << page.describe();
    EXPECT_FALSE(page.shows(kGenericFailure)) << page.describe();
  }

  // The result count search shows for `query`, and what the book holds that it should find.
  void search_finds_each_document_once(const PageReader& page, const std::string& query) {
    std::size_t expected = 0;
    std::string needle = query;
    std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& u : expected_units()) {
      std::string text = u.text;
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      if (text.find(needle) != std::string::npos) ++expected;
    }
    ASSERT_GT(expected, 0u) << "no unit holds \"" << query << "\"";
    ASSERT_TRUE(wait_until([&] { return page.press("page tab", std::regex("^Search$")); }, 30s)) << page.describe();
    std::optional<Element> field;
    ASSERT_TRUE(
        wait_until([&] { return (field = page.find("entry", std::regex("^Search Story Bible$"))).has_value(); }, 30s))
        << page.describe();
    page.click(*field);
    page.keys({"ctrl+a", "BackSpace"});
    page.type(query);
    page.keys({"Return"});
    const std::regex count("^(\\d+) results?$");
    std::optional<std::size_t> shown;
    wait_until(
        [&] {
          std::smatch m;
          for (const auto& e : page.snapshot()) {
            if (std::regex_match(e.text, m, count) || std::regex_match(e.name, m, count)) shown = std::stoul(m[1]);
          }
          return shown.has_value();
        },
        30s);
    EXPECT_EQ(shown.value_or(0), expected) << "search for \"" << query << "\":\n" << page.describe();
    page.press("page tab", std::regex("^Findings|^Dashboard"));
  }
};

TEST_F(WriterReturn, Step1SignsInAndAddsTheManuscript) {
  auto& d = desktop();
  auto& w = journey();
  ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
  const auto page = d.page();
  copy_project();
  ASSERT_TRUE(add_into_the_book(page, w.project, "return-01")) << page.describe();

  ASSERT_NO_FATAL_FAILURE(take_scope());
  ASSERT_FALSE(w.unit_ids.empty());
  const auto settled = book_settles(15s);
  ASSERT_TRUE(settled) << settled.message();
  writer_sees_the_book(page, w.unit_ids.size());
  page.press("push button", std::regex("^Open Quillory$"));
  d.move_main_window_clear();

  // A save, so the book holds a unit written after its first upload.
  save("Mara wrote this line after the first upload.");
  const auto saved = book_settles(60s);
  d.screenshot("return-01-saved");
  ASSERT_TRUE(saved) << saved.message();
  w.watched = true;
}

TEST_F(WriterReturn, Step2RemovedAndAddedAgainIntoTheOldBook) {
  auto& d = desktop();
  auto& w = journey();
  if (!w.watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  const auto held = book_size();
  ASSERT_TRUE(page.press("push button", std::regex("^Settings$"))) << page.describe();
  // The card's own button, named with its manuscript.
  const std::regex stop_watching("^Stop watching LeanpubWithScrivener$");
  ASSERT_TRUE(wait_until([&] { return page.press("push button", stop_watching); }, 30s)) << page.describe();
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Stop watching$")); }, 30s))
      << page.describe();
  ASSERT_TRUE(wait_until([&] { return !page.find("push button", stop_watching); }, 30s)) << page.describe();
  leave_settings(page);
  // The writer works on while the manuscript is not watched.
  save("Written while Companion was not watching.");

  back_into_the_book(page, "return-02", held);
}

TEST_F(WriterReturn, Step3SignedOutAndInAndAddedToTheOldBook) {
  auto& d = desktop();
  auto& w = journey();
  if (!w.watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  ASSERT_TRUE(page.press("push button", std::regex("^Settings$"))) << page.describe();
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Sign out$")); }, 30s)) << page.describe();
  // A confirmation, when there is one.
  wait_until([&] { return page.press("push button", std::regex("^Sign out$")); }, 5s);
  ASSERT_TRUE(wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s)) << page.describe();
  d.screenshot("return-03-signed-out");
  save("Written while signed out.");

  const auto button = browser_sign_in(page);
  ASSERT_TRUE(button) << page.describe();
  page.click(*button);
  // The signed-out frame has a header too: wait for the sign-in to end before opening Settings.
  ASSERT_TRUE(wait_until([&] { return !page.find("push button", kSignInButton).has_value(); }, 60s)) << page.describe();
  ASSERT_TRUE(settings_show_account(page, 60s)) << page.describe();
  leave_settings(page);
  back_into_the_book(page, "return-03", book_size());
}

TEST_F(WriterReturn, Step4ANovelOf400000CharactersIsCheckedWholeWithFindings) {
  auto& d = desktop();
  auto& w = journey();
  if (!w.watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  const fs::path novel = d.dir() / "home" / "Documents" / "Long Novel.scriv";
  write_novel(novel);
  const auto units = manuscript_units(novel);
  ASSERT_TRUE(units) << "the project's reader cannot read " << novel;
  std::size_t characters = 0;
  for (const auto& u : *units) characters += u.text.size();  // plain ASCII: one byte per character
  ASSERT_GE(characters, 400'000u);
  ASSERT_EQ(units->size(), static_cast<std::size_t>(kChapters));

  const auto unit_checks = [&] { return d.count("POST /api/v1/integrations/sessions/:sid/validate:unit"); };
  const auto before = unit_checks();
  ASSERT_TRUE(add_into_the_book(page, novel, "return-04")) << page.describe();
  added_novel() = novel;
  const auto settled = book_settles(60s);
  EXPECT_TRUE(settled) << settled.message();

  page.press("push button", std::regex("^Open Quillory$"));
  const std::regex row("^Long Novel");
  ASSERT_TRUE(wait_until([&] { return page.press("toggle button", row); }, 30s)) << page.describe();
  const auto checks_before = unit_checks();
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Check saved file again")); }, 60s))
      << page.describe();
  const std::regex marra("\"Marra\" is also spelled \"Mara\""), twice("\"the\" is written twice");
  const bool found = wait_until([&] { return page.shows(marra) && page.shows(twice); }, 120s);
  d.move_main_window_clear();
  d.screenshot("return-04-checked");
  EXPECT_TRUE(found) << "no findings from the whole check:\n" << page.describe();
  EXPECT_FALSE(page.shows(kGenericFailure)) << page.describe();
  EXPECT_FALSE(page.shows(std::regex("Too long to check|Quillory checks up to"))) << page.describe();
  // The whole check went as one check of each chapter; no check carried more than the session takes.
  EXPECT_GE(unit_checks() - checks_before, static_cast<std::size_t>(kChapters));
  std::size_t longest = 0;
  for (const auto& r : d.requests()) {
    const std::string route = r.value("route", "");
    if (route.find("/validate") == std::string::npos || !r.contains("body") || !r["body"].is_object()) continue;
    longest = std::max(longest, r["body"].value("content", "").size());
  }
  EXPECT_LE(longest, 200'000u);
  RecordProperty("novel_characters", std::to_string(characters));
  RecordProperty("unit_checks_first_and_whole", std::to_string(unit_checks() - before));
}

}  // namespace
