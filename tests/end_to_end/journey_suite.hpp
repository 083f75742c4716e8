#pragma once

// What the journeys that read the stand-in's book share (the writer's week,
// their return): one desktop for all their steps, whose stand-in keeps its
// state in a file; the writer signed in through the browser; a copy of the
// real Scrivener project added into the book "The Long Road", whose first
// upload names the units the book is to mirror after each step; and the
// writer's saves to it. The steps run in order in one process; each is
// skipped with the reason when the local build, the real manuscript or the
// window manager is missing.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "end_to_end/book_state.hpp"
#include "end_to_end/desktop.hpp"

namespace end_to_end {

inline const char* kBook = "The Long Road";

// What the steps leave for the ones after them.
struct JourneyState {
  std::unique_ptr<Desktop> desktop;
  std::string blocked;  // why no step can run
  fs::path state_file;
  fs::path project;                   // the real project, then the writer's copy of it
  std::vector<std::string> unit_ids;  // the units of the project's scope, as first uploaded
  bool watched = false;
};

class JourneySuite : public ::testing::Test {
 protected:
  static JourneyState& journey() {
    static JourneyState j;
    return j;
  }

  // For the suite's SetUpTestSuite: the desktop, with the stand-in's state in
  // a temporary file named after `name` and the screenshots prefixed `shots_prefix`.
  static void open_journey(const std::string& name, const std::string& shots_prefix) {
    auto& j = journey();
    j.blocked = no_local_build();
    if (!j.blocked.empty()) return;
    j.project = fs::path(QC_REALWORLD_DIR) / "gabr42__ScrivenerToLeanpub/Manuscript/LeanpubWithScrivener.scriv";
    if (!fs::exists(j.project)) {
      j.blocked = "no real manuscript at " + j.project.string();
      return;
    }
    j.state_file = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".json");
    std::error_code ignored;
    fs::remove(j.state_file, ignored);
    DesktopOptions options;
    options.stand_in_state = j.state_file;
    options.shots_prefix = shots_prefix;
    j.blocked = open_desktop(j.desktop, options);
    if (j.blocked.empty()) j.blocked = j.desktop->no_window_manager();
  }
  static void TearDownTestSuite() {
    journey().desktop.reset();
    std::error_code ignored;
    fs::remove(journey().state_file, ignored);
  }

  void SetUp() override {
    if (!journey().blocked.empty()) GTEST_SKIP() << journey().blocked;
  }
  Desktop& desktop() { return *journey().desktop; }

  // The project's units of the first upload's scope, as they are on disk now.
  static std::vector<ManuscriptUnit> project_units() {
    std::vector<ManuscriptUnit> in_scope;
    const std::set<std::string> ids(journey().unit_ids.begin(), journey().unit_ids.end());
    for (const auto& u : manuscript_units(journey().project).value_or(std::vector<ManuscriptUnit>{})) {
      if (ids.contains(u.id)) in_scope.push_back(u);
    }
    return in_scope;
  }

  // The units the book is to hold after a step: the project's, unless the journey adds its own.
  virtual std::vector<ManuscriptUnit> expected_units() const { return project_units(); }

  // Waits up to `limit` for the book to mirror `expected_units()`; the last answer.
  ::testing::AssertionResult book_settles(std::chrono::seconds limit) const {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "never read";
    wait_until(
        [&] {
          last = book_mirrors(read_book(journey().state_file, kBook), expected_units());
          return static_cast<bool>(last);
        },
        limit);
    return last;
  }

  // Appends a sentence to the edited document's text, as a save from the writer's program.
  static void save(const std::string& sentence) {
    const fs::path doc = journey().project / kEditedDocument;
    std::string rtf = read_file(doc);
    rtf.insert(rtf.rfind('}'), "\\par " + sentence);
    write_file(doc, rtf);
  }

  // Starts the program and signs the writer in through the browser, Settings
  // left once they show the account.
  void start_and_sign_in() {
    auto& d = desktop();
    d.start_program();
    const auto page = d.page();
    ASSERT_TRUE(wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s))
        << page.describe();
    const auto button = browser_sign_in(page);
    ASSERT_TRUE(button) << page.describe();
    page.click(*button);
    ASSERT_TRUE(settings_show_account(page, 60s)) << page.describe();
    leave_settings(page);
  }

  // The program started, the writer signed in and the project added and
  // uploaded (the shots named after `shot`): where the benchmarks that save to
  // it begin.
  void start_with_the_project(const std::string& shot) {
    ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
    std::size_t sections = 0;
    ASSERT_NO_FATAL_FAILURE(add_the_project(shot, sections));
    ASSERT_TRUE(book_settles(30s));
  }

  // A copy of the real project in the writer's Documents, so the saves leave the original alone.
  void copy_project() {
    const fs::path copy = desktop().dir() / "home" / "Documents" / "LeanpubWithScrivener.scriv";
    fs::copy(journey().project, copy, fs::copy_options::recursive);
    journey().project = copy;
  }

  // Adds the writer's copy of the project through the wizard into the book
  // (the shots named `<shot>-file-chooser` and `<shot>-book`), and once it is
  // indexed opens the dashboard and takes the first upload's scope;
  // `sections` is what the preview said it would read.
  void add_the_project(const std::string& shot, std::size_t& sections) {
    auto& d = desktop();
    const auto page = d.page();
    const std::regex add("^Add Scrivener manuscript");
    ASSERT_TRUE(wait_until([&] { return page.find("push button", add).has_value(); }, 30s)) << page.describe();
    copy_project();
    page.press("push button", add);
    ASSERT_TRUE(answer_file_chooser(d, page, journey().project, shot + "-file-chooser")) << page.describe();
    const auto previewed = preview_sections(page);
    ASSERT_TRUE(previewed) << page.describe();
    sections = *previewed;
    ASSERT_TRUE(start_indexing_into_the_book(d, page, shot + "-book")) << page.describe();
    const std::regex open_quillory("^Open Quillory$");
    ASSERT_TRUE(wait_until([&] { return page.find("push button", open_quillory).has_value(); }, 180s))
        << page.describe();
    page.press("push button", open_quillory);
    EXPECT_TRUE(wait_until([&] { return !page.find("push button", open_quillory).has_value(); }, 60s))
        << page.describe();
    d.move_main_window_clear();
    ASSERT_NO_FATAL_FAILURE(take_scope());
  }

  // The scope of the project's first upload: the units its book's documents name.
  static void take_scope() {
    auto& j = journey();
    const auto units = manuscript_units(j.project);
    ASSERT_TRUE(units) << "the project's reader cannot read " << j.project;
    for (const auto& doc : read_book(j.state_file, kBook).documents) {
      if (const auto id = BookState::unit_of(doc, *units)) j.unit_ids.push_back(*id);
    }
  }
};

}  // namespace end_to_end
