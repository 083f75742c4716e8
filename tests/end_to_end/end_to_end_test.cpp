// The whole companion as a writer uses it: the release build made against the
// local stand-in service (tools/local-service.sh), in a real window on a
// display of its own, with a fresh HOME, a session bus of its own, the keyring
// unlocked, a window manager, dunst for notices, a stand-in for the panel's
// tray watcher and a test "browser" as the desktop's default. The page is read
// through its accessibility tree and driven with pointer and keys. The steps
// run in order in one process; a step that needs the real manuscripts or the
// window manager is skipped with the reason when they are missing. Screenshots
// of each step and the run's debug log go to end-to-end-shots/ in the build
// folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/desktop.hpp"

// For the leak checker of sanitizer builds: the accessibility library that
// reads the page keeps strings from its own message dispatch and never frees
// them. They are that library's, in this test's process, not the program's.
// The full unwinding lets the checker see that library under GLib's frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace end_to_end;

// What the steps leave for the ones after them.
struct Journey {
  std::unique_ptr<Desktop> desktop;
  std::string blocked;  // why the program could not be started at all
  bool signed_in = false;
  bool source_added = false;
  bool dashboard = false;
  fs::path project;
  std::size_t units = 0;       // the sections the wizard's preview said it would read
  std::size_t open_count = 0;  // possible issues in the mini window after the first check
};

Journey& journey() {
  static Journey j;
  return j;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& j = journey();
    j.blocked = open_desktop(j.desktop);
  }
  static void TearDownTestSuite() { journey().desktop.reset(); }

  void SetUp() override {
    if (!journey().blocked.empty()) GTEST_FAIL() << journey().blocked;
  }
  Desktop& desktop() { return *journey().desktop; }
};

TEST_F(EndToEnd, Step1StartsSignedOut) {
  auto& d = desktop();
  d.start_program();
  const auto page = d.page();
  const bool shown = wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s);
  d.screenshot("01-signed-out");
  ASSERT_TRUE(shown) << "no sign-in button on the page:\n" << page.describe();
  EXPECT_TRUE(page.shows(std::regex("signed out", std::regex::icase))) << page.describe();
  EXPECT_FALSE(page.shows(kDemoWriter));
  EXPECT_TRUE(d.program_running());
}

TEST_F(EndToEnd, Step2SignsInThroughTheBrowser) {
  auto& d = desktop();
  const auto page = d.page();
  const auto button = browser_sign_in(page);
  ASSERT_TRUE(button) << page.describe();
  page.click(*button);

  // The browser followed the sign-in page and handed the callback to the companion.
  const fs::path log = d.dir() / "browser.log";
  const bool handed = wait_until(
      [&] { return read_file(log).find("open quillory://auth/callback") != std::string::npos; });
  ASSERT_TRUE(handed) << "browser log:\n" << read_file(log);
  const bool exchanged = wait_until([&] { return d.count("POST /api/v1/auth/token") >= 1; });
  ASSERT_TRUE(exchanged) << "the page never exchanged the code; debug log:\n" << d.debug_log();
  const bool shown = settings_show_account(page, 60s);
  d.screenshot("02-signed-in");
  ASSERT_TRUE(shown) << "the page does not show the demo writer:\n" << page.describe();
  // The refresh token is in the keyring, not in any file of the program.
  const std::string token = d.shell(
      "secret-tool lookup service com.quillory.companion username quillory_refresh_token");
  EXPECT_EQ(token.rfind("rt_", 0), 0u) << token;
  journey().signed_in = true;
}

TEST_F(EndToEnd, Step3AddsAScrivenerProjectThroughTheWizard) {
  auto& d = desktop();
  if (!journey().signed_in) GTEST_SKIP() << "needs the signed-in writer of step 2";
  const fs::path original = fs::path(QC_REALWORLD_DIR) /
                            "gabr42__ScrivenerToLeanpub/Manuscript/LeanpubWithScrivener.scriv";
  if (!fs::exists(original)) GTEST_SKIP() << "no real manuscript at " << original;
  if (!d.no_window_manager().empty()) GTEST_SKIP() << d.no_window_manager();
  const auto page = d.page();
  leave_settings(page);
  const bool wizard = wait_until(
      [&] { return page.find("push button", std::regex("^Add Scrivener manuscript")).has_value(); }, 30s);
  d.screenshot("03-wizard");
  ASSERT_TRUE(wizard) << "the page shows no add-manuscript wizard after sign-in:\n" << page.describe();
  journey().project = d.dir() / "home" / "Documents" / "LeanpubWithScrivener.scriv";
  fs::copy(original, journey().project, fs::copy_options::recursive);
  page.press("push button", std::regex("^Add Scrivener manuscript"));
  ASSERT_TRUE(answer_file_chooser(d, page, journey().project, "03-file-chooser")) << page.describe();

  const auto sections = preview_sections(page);
  d.screenshot("03-preview");
  ASSERT_TRUE(sections) << "the wizard shows no preview of the chosen project:\n" << page.describe();
  journey().units = *sections;
  EXPECT_GT(journey().units, 0u);

  ASSERT_TRUE(start_indexing_into_the_book(d, page, "03-book-chosen")) << page.describe();
  journey().source_added = true;
}

TEST_F(EndToEnd, Step4FirstSyncReachesTheServiceAndTheDashboardShowsFindings) {
  auto& d = desktop();
  if (!journey().source_added) GTEST_SKIP() << "needs the project added in step 3";
  const auto page = d.page();
  const bool indexed = wait_until([&] { return page.find("push button", std::regex("^Open Quillory$")).has_value(); },
                                  180s);
  d.screenshot("04-indexed");
  ASSERT_TRUE(indexed) << "indexing did not finish:\n" << page.describe();

  // One document for each section of the preview, each pushed once.
  std::set<std::string> contents;
  for (const auto& r : d.requests()) {
    if (r.value("route", "") == kSync) contents.insert(r["body"].value("content", ""));
  }
  EXPECT_EQ(d.count(kSync), journey().units);
  EXPECT_EQ(contents.size(), journey().units) << "a section was pushed twice or two pushes carried the same text";

  // The first check ran on what was pushed; its findings follow the writer's own text.
  const bool checked = wait_until([&] { return page.shows(std::regex("^\\d+ possible issues? found$")); }, 120s);
  d.screenshot("04-first-check");
  ASSERT_TRUE(checked) << "no findings from the first check:\n" << page.describe();
  EXPECT_TRUE(page.shows(std::regex("\"Images\" is also spelled \"Image\""))) << page.describe();

  page.press("push button", std::regex("^Open Quillory$"));
  const bool dashboard = wait_until(
      [&] {
        return !page.find("push button", std::regex("^Open Quillory$")) && page.shows(std::regex("is also spelled"));
      },
      60s);
  d.screenshot("04-dashboard");
  ASSERT_TRUE(dashboard) << "the dashboard shows no findings:\n" << page.describe();
  journey().dashboard = true;

  // The mini window, switched on from the tray, shows how many there are.
  const auto item = d.tray().wait_item(30s);
  ASSERT_TRUE(item) << "no tray item registered";
  test_support::TrayClient tray(d.tray(), item->first, item->second);
  tray.click("Show or hide mini window");
  const auto mini = d.page("Quillory");
  std::optional<std::size_t> count;
  wait_until([&] { return (count = open_count(mini)).has_value(); }, 60s);
  d.screenshot("04-mini-window");
  ASSERT_TRUE(count) << "the mini window shows no count:\n" << mini.describe();
  EXPECT_GT(*count, 0u);
  journey().open_count = *count;
}

TEST_F(EndToEnd, Step5AnEditOnDiskIsWatchedCheckedAndReported) {
  auto& d = desktop();
  if (!journey().dashboard) GTEST_SKIP() << "needs the dashboard of step 4";
  const auto page = d.page();
  const auto mini = d.page("Quillory");

  // The writer asks for notices in Settings (they are off at first), then goes
  // back to writing in their own program.
  const std::regex notify("^Tell me when a check finds something new");
  ASSERT_TRUE(page.press("push button", std::regex("^Settings$")));
  ASSERT_TRUE(wait_until([&] { return page.press("check box", notify); }, 30s)) << page.describe();
  ASSERT_TRUE(wait_until([&] { return page.find("check box", notify).value_or(Element{}).checked; }, 30s));
  d.screenshot("05-notices-on");
  leave_settings(page);
  d.switch_to_writing_app();
  // Notices wait for the program's first minute to pass.
  wait_until([&] { return d.running_for() > 62s; }, 120s);

  const auto pushes = d.count(kSync);
  const auto checks = [&] {
    return d.count("POST /api/v1/integrations/sessions/:sid/validate:enqueue") +
           d.count("POST /api/v1/integrations/sessions/:sid/validate") +
           d.count("POST /api/v1/integrations/sessions/:sid/validate:unit");
  };
  const auto checks_before = checks();
  const auto log_from = d.debug_log().size();
  const auto log_since = [&] { return d.debug_log_since(log_from); };
  ASSERT_EQ(notices(d), 0u) << "the first check's findings are the baseline, never announced";

  // A sentence with a name spelled two ways and a word written twice.
  const fs::path doc = journey().project / kEditedDocument;
  std::string rtf = read_file(doc);
  rtf.insert(rtf.rfind('}'), "\\par Then Mara met Marra at the the gate.");
  write_file(doc, rtf);

  EXPECT_TRUE(wait_until([&] { return log_since().find("scrivener.changes_detected") != std::string::npos; }, 60s))
      << "the watcher did not report the save:\n"
      << log_since();
  const bool pushed = wait_until(
      [&] {
        for (const auto& r : d.requests()) {
          if (r.value("route", "") == kSync && r["body"].value("content", "").find("Marra") != std::string::npos)
            return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(pushed) << "the edited document was not pushed:\n" << log_since();
  EXPECT_EQ(d.count(kSync), pushes + 1) << "more than the edited document was pushed";
  const bool rechecked = wait_until(
      [&] {
        return page.shows(std::regex("\"Marra\" is also spelled \"Mara\"")) &&
               page.shows(std::regex("\"the\" is written twice"));
      },
      60s);
  d.screenshot("05-dashboard-after-edit");
  EXPECT_TRUE(rechecked) << "the dashboard does not show the new findings:\n" << page.describe();
  EXPECT_GT(checks(), checks_before) << "no check after the save";
  EXPECT_TRUE(std::regex_search(log_since(), std::regex("Tray status updated: (syncing|validating)")))
      << "the tray never showed the sync or the check:\n"
      << log_since();

  // One notice for the new findings; the mini window counts what the dashboard lists.
  EXPECT_TRUE(wait_until([&] { return notices(d) > 0; }, 60s)) << "no desktop notice:\n" << log_since();
  std::optional<std::size_t> listed, count;
  std::smatch m;
  const std::regex all("^All \\((\\d+)\\)$");
  const bool recounted = wait_until(
      [&] {
        listed.reset();
        for (const auto& e : page.snapshot()) {
          if (std::regex_match(e.name, m, all)) listed = std::stoul(m[1]);
        }
        count = open_count(mini);
        return listed && count && *count == *listed;
      },
      60s);
  d.screenshot("05-notice-and-mini-window");
  EXPECT_TRUE(recounted) << "the dashboard lists " << listed.value_or(0) << ", the mini window shows "
                         << count.value_or(0) << " (before the edit " << journey().open_count << ")";
  d.shell("dunstctl close-all");
  EXPECT_EQ(notices(d), 1u);
  EXPECT_NE(d.shell("dunstctl history").find("Quillory found 2 things to look at."), std::string::npos)
      << d.shell("dunstctl history");
}

TEST_F(EndToEnd, Step6QuitFromTheTrayAndStartAgainRestoresTheSession) {
  auto& d = desktop();
  const auto item = d.tray().wait_item(30s);
  ASSERT_TRUE(item) << "no tray item registered";
  test_support::TrayClient tray(d.tray(), item->first, item->second);
  tray.click("Quit");
  EXPECT_EQ(d.wait_program(20s), 0);
  EXPECT_FALSE(fs::exists(d.data_dir() / "session_open")) << "the run did not end cleanly";

  const auto before = d.count("POST /api/v1/auth/token");
  const auto log_from = d.debug_log().size();
  d.start_program();
  const auto page = d.page();
  if (!journey().signed_in) {
    const bool back = wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s);
    d.screenshot("06-restarted");
    EXPECT_TRUE(back) << page.describe();
    GTEST_SKIP() << "quit and restart are clean; restoring the session needs the signed-in writer of step 2";
  }
  const bool header = wait_until([&] { return page.find("push button", std::regex("^Settings$")).has_value(); }, 60s);
  ASSERT_TRUE(header) << page.describe();
  d.move_main_window_clear();
  if (journey().source_added) {
    // The project is back on the dashboard and watched again; no wizard.
    const bool restored = wait_until(
        [&] {
          return page.shows(std::regex("^LeanpubWithScrivener$")) && page.shows(std::regex("^Watching for saves$"));
        },
        60s);
    d.screenshot("06-restarted");
    EXPECT_TRUE(restored) << "the watched project did not come back:\n" << page.describe();
    EXPECT_FALSE(page.find("push button", std::regex("^Add Scrivener manuscript")).has_value()) << page.describe();
    // The last check's findings are back before any new check, and the footer does not call the book unsent.
    const bool findings_back = wait_until([&] { return page.shows(std::regex("is also spelled")); }, 60s);
    d.screenshot("06-restarted-findings");
    EXPECT_TRUE(findings_back) << "the last check's findings did not come back:\n" << page.describe();
    EXPECT_TRUE(wait_until([&] { return !page.shows(std::regex("^Not sent to Quillory yet$")); }, 30s))
        << page.describe();
    EXPECT_FALSE(page.shows(std::regex("^Not checked yet in this session\\.$"))) << page.describe();
    // The restarted program's tray says so too.
    const auto again = d.tray().wait_item_after(item->first, 30s);
    ASSERT_TRUE(again) << "the restarted program registered no tray item";
    test_support::TrayClient restarted(d.tray(), again->first, again->second);
    std::vector<std::string> labels;
    const bool tray_watching = wait_until(
        [&] {
          labels.clear();
          for (const auto& e : restarted.menu()) labels.push_back(e.label);
          return std::count(labels.begin(), labels.end(), "Status: Watching for saves") == 1 &&
                 std::count(labels.begin(), labels.end(), "Pause Watching") == 1;
        },
        90s);
    EXPECT_TRUE(tray_watching) << testing::PrintToString(labels) << "\n" << d.debug_log_since(log_from);
  }
  const bool account = settings_show_account(page, 60s);
  d.screenshot("06-restarted-account");
  ASSERT_TRUE(account) << "the session was not restored:\n" << page.describe();
  EXPECT_GT(d.count("POST /api/v1/auth/token"), before) << "no refresh with the stored token";
  // The new start reports itself, and no crash of the run before.
  const auto reported = [&](const std::string& event) {
    const auto& requests = d.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const nlohmann::json& r) {
      return r.value("route", "") == "POST /capture/" && r.dump().find(event) != std::string::npos;
    });
  };
  EXPECT_TRUE(wait_until([&] { return reported("\"companion.app_started\"") >= 2; }, 30s));
  EXPECT_EQ(reported("companion.app_crashed"), 0);
}

TEST_F(EndToEnd, Step7AScreenplayIsAddedSyncedAndOneEditedScenePushed) {
  auto& d = desktop();
  if (!journey().signed_in) GTEST_SKIP() << "needs the signed-in writer of step 2";
  const fs::path original = fs::path(QC_REALWORLD_DIR) / "vilcans__screenplain/examples/Big-Fish.fdx";
  if (!fs::exists(original)) GTEST_SKIP() << "no real screenplay at " << original;
  if (!d.no_window_manager().empty()) GTEST_SKIP() << d.no_window_manager();
  const auto page = d.page();
  const fs::path script = d.dir() / "home" / "Documents" / "Big-Fish.fdx";
  fs::copy_file(original, script);
  // A second manuscript is added from Settings; a first one from the wizard the page opens with.
  if (!page.find("push button", std::regex("^Add Final Draft manuscript"))) {
    if (!page.find("push button", std::regex("^Add manuscript"))) page.press("push button", std::regex("^Settings$"));
    ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Add manuscript")); }, 30s))
        << page.describe();
  }
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Add Final Draft manuscript")); }, 30s))
      << page.describe();
  ASSERT_TRUE(answer_file_chooser(d, page, script, "07-file-chooser")) << page.describe();
  const auto sections = preview_sections(page);
  d.screenshot("07-preview");
  ASSERT_TRUE(sections) << page.describe();
  const auto before = d.count(kSync);
  ASSERT_TRUE(start_indexing_into_the_book(d, page, "07-book-chosen")) << page.describe();
  ASSERT_TRUE(wait_until([&] { return page.find("push button", std::regex("^Open Quillory$")).has_value(); }, 180s))
      << page.describe();
  const auto pushed = settled([&] { return d.count(kSync); }, 120s);
  d.screenshot("07-screenplay-synced");
  ASSERT_TRUE(pushed);
  // One document for each scene of the preview, and one for the lines before
  // the first scene heading (the preview counts scenes only).
  EXPECT_EQ(*pushed - before, *sections + 1) << pushes_since(d, before);
  page.press("push button", std::regex("^Open Quillory$"));

  // One scene's action line changes: that scene alone is pushed.
  std::string fdx = read_file(script);
  const std::string line = "<Text>We're underwater, watching a fat catfish swim along.</Text>";
  const auto at = fdx.find(line);
  ASSERT_NE(at, std::string::npos);
  fdx.replace(at, line.size(), "<Text>We're underwater, watching a fat fat catfish swim along.</Text>");
  write_file(script, fdx);
  ASSERT_TRUE(wait_until([&] { return d.count(kSync) > *pushed; }, 60s)) << "the edited scene was not pushed";
  const auto after = settled([&] { return d.count(kSync); }, 60s);
  d.screenshot("07-screenplay-edited");
  EXPECT_EQ(after.value_or(0), *pushed + 1) << "more than the edited scene was pushed";
  const auto& requests = d.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const nlohmann::json& r) {
    return r.value("route", "") == kSync && r["body"].value("content", "").find("fat fat catfish") != std::string::npos;
  }));
}

// ---------------------------------------------------------------- what the writer sees stays true

// The count the dashboard's filter bar lists under "All", or nothing.
std::optional<std::size_t> listed_count(const PageReader& page) {
  const std::regex all("^All \\((\\d+)\\)$");
  std::smatch m;
  for (const auto& e : page.snapshot()) {
    if (std::regex_match(e.name, m, all)) return std::stoul(m[1]);
  }
  return std::nullopt;
}

// Waits until the mini window counts what the dashboard lists; false when they never agree.
bool mini_agrees(const PageReader& page, const PageReader& mini, std::string& seen) {
  return wait_until(
      [&] {
        const auto listed = listed_count(page);
        const auto count = open_count(mini);
        seen = "dashboard " + (listed ? std::to_string(*listed) : "-") + ", mini window " +
               (count ? std::to_string(*count) : "-");
        return listed && count && *listed == *count;
      },
      60s);
}

// Another document of the draft than the one step 5 edited: the first pushed
// document whose opening words its content.rtf holds verbatim.
std::optional<fs::path> another_document(Desktop& d, const fs::path& project) {
  const fs::path edited = project / kEditedDocument;
  for (const auto& r : d.requests()) {
    if (r.value("route", "") != kSync) continue;
    const std::string content = r["body"].value("content", "");
    const std::string opening = content.substr(0, 40);
    if (opening.size() < 40 || !std::all_of(opening.begin(), opening.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == ' ';
        }))
      continue;
    for (const auto& entry : fs::recursive_directory_iterator(project / "Files" / "Data")) {
      if (entry.path().filename() != "content.rtf" || entry.path() == edited) continue;
      if (read_file(entry.path()).find(opening) != std::string::npos) return entry.path();
    }
  }
  return std::nullopt;
}

// Quits from the tray and starts the program again; false when it did not end cleanly.
bool restart(Desktop& d) {
  const auto item = d.tray().wait_item(30s);
  if (!item) return false;
  test_support::TrayClient tray(d.tray(), item->first, item->second);
  tray.click("Quit");
  if (d.wait_program(20s) != 0) return false;
  d.start_program();
  return true;
}

TEST_F(EndToEnd, Step8SavingASecondDocumentKeepsTheFindingsOfTheFirstAndTheMiniWindowAgrees) {
  auto& d = desktop();
  if (!journey().source_added) GTEST_SKIP() << "needs the project added in step 3";
  const auto page = d.page();
  const auto mini = d.page("Quillory");
  leave_settings(page);
  // With the screenplay added, the writer picks the Scrivener project in the list.
  const std::regex project_row("^LeanpubWithScrivener");
  ASSERT_TRUE(page.press("toggle button", project_row)) << page.describe();
  // Its parts replace the screenplay's scenes in the part to check.
  wait_until([&] { return !page.shows(std::regex("^INT\\. |^EXT\\. ")); }, 20s);
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Check saved file again")); }, 60s))
      << page.describe();
  const std::regex marra("\"Marra\" is also spelled \"Mara\""), images("\"Images\" is also spelled \"Image\"");
  const bool checked = wait_until([&] { return page.shows(marra) && page.shows(images); }, 120s);
  d.screenshot("08-whole-check");
  ASSERT_TRUE(checked) << "the whole check does not show the findings of step 5's edit:\n" << page.describe();

  const auto before = listed_count(page);
  const auto second = another_document(d, journey().project);
  ASSERT_TRUE(second) << "no other document of the draft found";
  std::string rtf = read_file(*second);
  rtf.insert(rtf.rfind('}'), "\\par The rain came and and went.");
  write_file(*second, rtf);
  // The automatic check of the saved document names it when it has ended.
  const bool rechecked = wait_until([&] { return page.shows(std::regex("^Last check: ")); }, 90s);
  d.screenshot("08-second-document-saved");
  ASSERT_TRUE(rechecked) << "no check of the saved document:\n" << page.describe();
  // The documents the save did not touch keep their findings, and the new one is added to them.
  EXPECT_TRUE(page.shows(marra)) << page.describe();
  EXPECT_TRUE(page.shows(images)) << page.describe();
  const auto after = listed_count(page);
  EXPECT_TRUE(before && after && *after >= *before)
      << "listed before the save " << before.value_or(0) << ", after " << after.value_or(0);

  std::string seen;
  EXPECT_TRUE(mini_agrees(page, mini, seen)) << seen << "\n" << mini.describe();
  d.screenshot("08-mini-window");
  EXPECT_TRUE(mini.shows(std::regex("^In LeanpubWithScrivener$"))) << mini.describe();
}

TEST_F(EndToEnd, Step9AMovedProjectIsToldOnceAndNoLongerOnceItIsBack) {
  auto& d = desktop();
  if (!journey().source_added) GTEST_SKIP() << "needs the project added in step 3";
  const auto page = d.page();
  const auto mini = d.page("Quillory");
  leave_settings(page);
  const std::regex locate("^Locate moved project"), failure("^Project moved or unavailable"),
      not_found("^Project not found$"), watching("^Watching your manuscript$");
  const fs::path away = journey().project.string() + ".away";
  fs::rename(journey().project, away);
  const bool told = wait_until([&] { return page.find("push button", locate).has_value(); }, 90s);
  d.screenshot("09-moved");
  ASSERT_TRUE(told) << "the moved project is not told:\n" << page.describe();
  EXPECT_FALSE(page.shows(failure)) << "the move is told twice:\n" << page.describe();
  EXPECT_TRUE(wait_until([&] { return !mini.shows(watching); }, 30s))
      << "the mini window says it is watching a missing project:\n"
      << mini.describe();

  fs::rename(away, journey().project);
  const bool gone = wait_until(
      [&] { return !page.find("push button", locate) && !page.shows(failure) && !page.shows(not_found); }, 90s);
  d.screenshot("09-back");
  EXPECT_TRUE(gone) << "the banner outlived the project's return:\n" << page.describe();
  EXPECT_TRUE(wait_until([&] { return mini.shows(watching); }, 60s)) << mini.describe();
}

TEST_F(EndToEnd, Step10ADeletedBookIsShownMissingAndAnotherChosen) {
  auto& d = desktop();
  if (!journey().source_added) GTEST_SKIP() << "needs the project added in step 3";
  const auto answer = d.tell_stand_in({{"delete_project", "proj-1"}});
  ASSERT_TRUE(answer && answer->value("deleted", false)) << (answer ? answer->dump() : "no answer");
  const std::regex missing("^Quillory project not found");
  // What the writer is told, once: the book is missing, the connection is fine.
  const auto told_missing = [&](const PageReader& page, const char* shot) {
    const bool shown = wait_until([&] { return page.shows(missing); }, 90s);
    d.move_main_window_clear();
    d.screenshot(shot);
    EXPECT_TRUE(shown) << "the missing book is not told:\n" << page.describe();
    EXPECT_TRUE(page.shows(std::regex("^Connected$"))) << page.describe();
    EXPECT_FALSE(
        page.shows(std::regex("Connection error|Quillory is not connected|HTTP 404|Something went wrong|"
                              "Update did not finish|Companion ran into a problem|Connect to Quillory")))
        << page.describe();
    return shown;
  };

  // Deleted while the program runs: the next save finds it out.
  {
    const auto page = d.page();
    leave_settings(page);
    const auto saved = another_document(d, journey().project);
    ASSERT_TRUE(saved) << "no other document of the draft found";
    std::string rtf = read_file(*saved);
    rtf.insert(rtf.rfind('}'), "\\par The book was gone before the rain stopped.");
    write_file(*saved, rtf);
    told_missing(page, "10-book-missing-after-a-save");
  }

  // And at the next start.
  ASSERT_TRUE(restart(d));
  const auto page = d.page();
  ASSERT_TRUE(told_missing(page, "10-book-missing"));

  // The notice leads to Settings, where a new book is created and given to each manuscript.
  ASSERT_TRUE(page.press("push button", std::regex("^Choose a project$"))) << page.describe();
  std::optional<Element> name;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : page.snapshot()) {
          if ((e.role == "entry" || e.role == "text") && e.name == "New project name") name = e;
        }
        return name.has_value();
      },
      30s))
      << page.describe();
  page.click(*name);
  page.type("Second Draft");
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Create project$")); }, 20s));
  const std::regex project_for("^Project for (.+)$");
  std::set<std::string> sources;
  wait_until(
      [&] {
        for (const auto& e : page.snapshot()) {
          std::smatch m;
          if (e.role == "combo box" && std::regex_match(e.name, m, project_for)) sources.insert(m[1]);
        }
        return sources.size() >= 2 && page.find("combo box", std::regex("^Default Quillory project")) &&
               page.shows(std::regex("^Second Draft$"));
      },
      30s);
  ASSERT_FALSE(sources.empty()) << page.describe();
  const auto pushes = d.count("PUT /api/v1/integrations/sessions/:sid/sync");
  for (const auto& source : sources) {
    // The confirmation before may still hold the page for a moment.
    const std::regex source_project("^Project for " +
                                    std::regex_replace(source, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "$");
    ASSERT_TRUE(wait_until([&] { return page.press("combo box", source_project); }, 20s)) << page.describe();
    ASSERT_TRUE(wait_until([&] { return page.press("list item", std::regex("^Second Draft$")); }, 20s))
        << page.describe();
    // An indexed manuscript asks first.
    wait_until([&] { return page.press("push button", std::regex("^Change project$")); }, 10s);
  }
  const bool recovered = wait_until(
      [&] {
        const auto& requests = d.requests();
        const bool session = std::any_of(requests.begin(), requests.end(), [](const nlohmann::json& r) {
          return r.value("route", "") == "POST /api/v1/integrations/sessions" &&
                 r["body"].value("project_id", "") != "proj-1";
        });
        return session && !page.shows(missing);
      },
      90s);
  d.screenshot("10-another-book");
  EXPECT_TRUE(recovered) << "no session with the new book, or the notice stayed:\n" << page.describe();
  // And the manuscript goes up to the new book: its sync ends, not in an error.
  const bool synced = wait_until(
      [&] {
        return d.count("PUT /api/v1/integrations/sessions/:sid/sync") > pushes &&
               page.shows(std::regex("^Connected$")) && page.shows(std::regex("^Updated ")) &&
               !page.shows(std::regex("^Update did not finish$"));
      },
      90s);
  d.screenshot("10-synced-to-another-book");
  EXPECT_TRUE(synced) << "the manuscript did not go up to the new book:\n" << page.describe();

  // The service failing the next save's upload: the failure is told beside the findings, which stay listed.
  const std::regex finding("is also spelled");
  wait_until([&] { return page.shows(finding); }, 60s);
  const bool listed = page.shows(finding);
  const auto failing = d.tell_stand_in({{"fail_route", "PUT /api/v1/integrations/sessions/:sid/sync"}});
  ASSERT_TRUE(failing && failing->contains("failing")) << (failing ? failing->dump() : "no answer");
  const auto saved_again = another_document(d, journey().project);
  ASSERT_TRUE(saved_again) << "no other document of the draft found";
  std::string rtf = read_file(*saved_again);
  rtf.insert(rtf.rfind('}'), "\\par The rain did not reach the service.");
  write_file(*saved_again, rtf);
  const bool failed = wait_until(
      [&] { return page.shows(std::regex("^Update did not finish$|^Quillory is temporarily unavailable$")); }, 120s);
  d.screenshot("10-failed-sync");
  EXPECT_TRUE(failed) << "the failed sync is not told:\n" << page.describe();
  EXPECT_EQ(page.shows(finding), listed) << "the findings went with the failed sync:\n" << page.describe();
  const auto healed = d.tell_stand_in({{"heal", true}});
  ASSERT_TRUE(healed && healed->contains("healed")) << (healed ? healed->dump() : "no answer");
}

TEST_F(EndToEnd, Step11TheBodyScrollsWhileTheHeaderAndFooterStay) {
  auto& d = desktop();
  if (!journey().signed_in) GTEST_SKIP() << "needs the signed-in writer of step 2";
  const auto page = d.page("Quillory Companion");
  // Where an element named `name` is on the screen, by its top edge.
  const auto top_of = [&](const std::regex& name) -> std::optional<int> {
    for (const auto& e : page.snapshot()) {
      if (std::regex_search(e.name, name) && e.height > 0) return e.y;
    }
    return std::nullopt;
  };
  const std::regex header("^Settings$"), footer("^Sync status$");
  // The pointer over the middle of the body, and the wheel turned well past its end.
  const auto scroll_body = [&](const std::string& shot) {
    const auto settings = page.find("push button", header);
    const auto status = top_of(footer);
    if (!settings || !status) return false;
    page.xdotool(
        {"mousemove", "--sync", std::to_string(settings->x - 100), std::to_string((settings->y + *status) / 2)});
    page.xdotool({"click", "--repeat", "40", "--delay", "20", "5"});
    std::this_thread::sleep_for(500ms);
    d.screenshot(shot);
    return true;
  };

  for (const std::string body : {"dashboard", "settings"}) {
    SCOPED_TRACE(body);
    if (body == "settings") {
      ASSERT_TRUE(page.press("push button", header)) << page.describe();
      ASSERT_TRUE(wait_until([&] { return page.find("push button", std::regex("^Back$")).has_value(); }, 30s));
    } else {
      leave_settings(page);
    }
    const auto header_before = top_of(header);
    const auto footer_before = top_of(footer);
    const auto back_before = top_of(std::regex("^Back$"));
    ASSERT_TRUE(header_before && footer_before) << page.describe();
    ASSERT_TRUE(scroll_body("08-scrolled-" + body)) << page.describe();
    EXPECT_EQ(top_of(header), header_before) << "the header scrolled away";
    EXPECT_EQ(top_of(footer), footer_before) << "the footer scrolled away";
    // Settings are longer than the window: their own Back button went up with the body.
    if (back_before) {
      EXPECT_LT(top_of(std::regex("^Back$")).value_or(*back_before), *back_before);
    }
  }
  leave_settings(page);
}

}  // namespace
