// A writer's week with the companion, in the real window against the stand-in
// service (see end_to_end_test.cpp for the desktop): the service goes away
// while the writer saves and comes back, watching is paused and resumed, and
// two saves come within a second. After each step the stand-in's state file is
// read: the book must hold each unit of the manuscript once, with its latest
// text, and the window must say what happened. The steps run in order in one
// process; each needs the real manuscripts and the window manager, and is
// skipped with the reason when they are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/book_state.hpp"
#include "end_to_end/desktop.hpp"

extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace end_to_end;

const char* kBook = "The Long Road";
const std::regex kSessionExpired("Session expired");
const std::regex kUnreachable("can't be reached");
const std::regex kProblem("Companion ran into a problem|did not finish");

// The checks the stand-in was asked for.
std::size_t checks(Desktop& d) {
  return d.count("POST /api/v1/integrations/sessions/:sid/validate:unit") +
         d.count("POST /api/v1/integrations/sessions/:sid/validate:enqueue") +
         d.count("POST /api/v1/integrations/sessions/:sid/validate");
}

// The routes the stand-in received after the first `skip` requests, one a line, for failure messages.
std::string routes_since(Desktop& d, std::size_t skip) {
  std::string out;
  const auto& all = d.requests();
  for (auto i = skip; i < all.size(); ++i) out += all[i].value("route", all[i].dump()) + "\n";
  return out;
}

struct Week {
  std::unique_ptr<Desktop> desktop;
  std::string blocked;  // why no step can run
  fs::path state_file;
  fs::path project;
  std::vector<std::string> unit_ids;  // the units of the manuscript's scope, as first uploaded
  bool watched = false;
};

Week& week() {
  static Week w;
  return w;
}

class WriterWeek : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& w = week();
    if (!fs::exists(Desktop::program_path())) {
      w.blocked = "no local build at " + Desktop::program_path() + " (tools/local-service.sh --build-only makes it)";
      return;
    }
    w.project = fs::path(QC_REALWORLD_DIR) / "gabr42__ScrivenerToLeanpub/Manuscript/LeanpubWithScrivener.scriv";
    if (!fs::exists(w.project)) {
      w.blocked = "no real manuscript at " + w.project.string();
      return;
    }
    try {
      w.state_file = fs::temp_directory_path() / ("writer-week-" + std::to_string(::getpid()) + ".json");
      fs::remove(w.state_file);
      DesktopOptions options;
      options.stand_in_state = w.state_file;
      options.shots_prefix = "week-";
      w.desktop = std::make_unique<Desktop>(options);
    } catch (const std::exception& e) {
      w.blocked = e.what();
      return;
    }
    if (!w.desktop->no_window_manager().empty()) w.blocked = w.desktop->no_window_manager();
  }
  static void TearDownTestSuite() {
    week().desktop.reset();
    std::error_code ignored;
    fs::remove(week().state_file, ignored);
  }

  void SetUp() override {
    if (!week().blocked.empty()) GTEST_SKIP() << week().blocked;
  }
  Desktop& desktop() { return *week().desktop; }

  // The manuscript's units of the first upload's scope, as they are on disk now.
  static std::vector<ManuscriptUnit> manuscript() {
    std::vector<ManuscriptUnit> in_scope;
    const auto units = manuscript_units(week().project);
    if (!units) return in_scope;
    const std::set<std::string> ids(week().unit_ids.begin(), week().unit_ids.end());
    for (const auto& u : *units) {
      if (ids.contains(u.id)) in_scope.push_back(u);
    }
    return in_scope;
  }

  // Waits up to `limit` for the book to mirror the manuscript; the last answer.
  ::testing::AssertionResult book_settles(std::chrono::seconds limit) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "never read";
    wait_until(
        [&] {
          last = book_mirrors(read_book(week().state_file, kBook), manuscript());
          return static_cast<bool>(last);
        },
        limit);
    return last;
  }

  // Appends a sentence to the edited document's text, as a save from the writer's program.
  static void save(const std::string& sentence) {
    const fs::path doc = week().project / kEditedDocument;
    std::string rtf = read_file(doc);
    rtf.insert(rtf.rfind('}'), "\\par " + sentence);
    write_file(doc, rtf);
  }

  // What the tray's menu offers, by label; empty when there is no tray item.
  std::optional<test_support::TrayClient> tray() {
    const auto item = desktop().tray().wait_item(30s);
    if (!item) return std::nullopt;
    return std::optional<test_support::TrayClient>(std::in_place, desktop().tray(), item->first, item->second);
  }
};

TEST_F(WriterWeek, Step1SignsInAndAddsTheManuscript) {
  auto& d = desktop();
  auto& w = week();
  d.start_program();
  const auto page = d.page();
  ASSERT_TRUE(wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s)) << page.describe();
  const auto button = browser_sign_in(page);
  ASSERT_TRUE(button) << page.describe();
  page.click(*button);
  ASSERT_TRUE(settings_show_account(page, 60s)) << page.describe();
  leave_settings(page);
  ASSERT_TRUE(
      wait_until([&] { return page.find("push button", std::regex("^Add Scrivener manuscript")).has_value(); }, 30s))
      << page.describe();

  // A copy of the real project, so the week's saves leave the original alone.
  const fs::path copy = d.dir() / "home" / "Documents" / "LeanpubWithScrivener.scriv";
  fs::copy(w.project, copy, fs::copy_options::recursive);
  w.project = copy;
  page.press("push button", std::regex("^Add Scrivener manuscript"));
  ASSERT_TRUE(answer_file_chooser(d, page, w.project, "week-01-file-chooser")) << page.describe();
  const auto sections = preview_sections(page);
  ASSERT_TRUE(sections) << page.describe();
  ASSERT_TRUE(start_indexing_into_the_book(d, page, "week-01-book")) << page.describe();
  ASSERT_TRUE(wait_until([&] { return page.find("push button", std::regex("^Open Quillory$")).has_value(); }, 180s))
      << page.describe();
  page.press("push button", std::regex("^Open Quillory$"));
  EXPECT_TRUE(wait_until([&] { return !page.find("push button", std::regex("^Open Quillory$")).has_value(); }, 60s))
      << page.describe();
  d.move_main_window_clear();

  // The scope is what the first upload sent: one document per previewed section.
  const auto units = manuscript_units(w.project);
  ASSERT_TRUE(units) << "the project's reader cannot read " << w.project;
  const BookState book = read_book(w.state_file, kBook);
  for (const auto& doc : book.documents) {
    if (const auto id = BookState::unit_of(doc, *units)) w.unit_ids.push_back(*id);
  }
  EXPECT_EQ(w.unit_ids.size(), *sections);
  d.screenshot("week-01-added");
  ASSERT_TRUE(book_settles(15s));
  w.watched = true;
}

TEST_F(WriterWeek, Step2SavesDuringAnOutageReachTheBookWhenTheServiceReturns) {
  auto& d = desktop();
  if (!week().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  const auto log_from = d.debug_log().size();
  const auto checks_before = checks(d);
  d.stop_stand_in();

  save("While the service was away, Mara kept writing.");
  ASSERT_TRUE(wait_until(
      [&] { return d.debug_log_since(log_from).find("scrivener.changes_detected") != std::string::npos; }, 60s))
      << d.debug_log_since(log_from);
  // The writer is told the service cannot be reached and that the saves are kept.
  const bool told = wait_until([&] { return page.shows(kUnreachable); }, 60s);
  d.screenshot("week-02-outage");
  EXPECT_TRUE(told) << page.describe();
  EXPECT_TRUE(page.shows(std::regex("kept|will be sent", std::regex::icase))) << page.describe();
  const auto first_seen = d.debug_log_since(log_from).rfind("scrivener.changes_detected");
  save("A second save before it came back.");
  wait_until([&] { return d.debug_log_since(log_from).rfind("scrivener.changes_detected") != first_seen; }, 60s);

  // It comes back; the writer touches nothing.
  const auto before_return = d.requests().size();
  d.restart_stand_in();
  const auto settled = book_settles(15s);
  d.screenshot("week-02-back");
  EXPECT_TRUE(settled) << "15 s after the service returned:\n" << settled.message() << "\n" << page.describe();
  EXPECT_FALSE(page.shows(kSessionExpired)) << page.describe();
  // The saves are checked too, and nothing is left failed.
  const bool checked = wait_until(
      [&] { return !page.shows(kUnreachable) && !page.shows(kProblem) && checks(d) > checks_before; }, 60s);
  d.screenshot("week-02-checked");
  EXPECT_TRUE(checked) << page.describe() << "\nrequests since the return:\n" << routes_since(d, before_return);
}

TEST_F(WriterWeek, Step3ASavePausedIsSentOnResume) {
  auto& d = desktop();
  if (!week().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  auto menu = tray();
  ASSERT_TRUE(menu) << "no tray item registered";
  const auto offers = [&](const std::string& label) {
    return wait_until(
        [&] {
          const auto entries = menu->menu();
          return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.label == label; });
        },
        30s);
  };
  menu->click("Pause Watching");
  ASSERT_TRUE(offers("Resume Watching")) << "the tray never offered to resume";

  save("Paused, yet Mara saved this line.");
  // Nothing goes out while paused.
  std::this_thread::sleep_for(10s);
  EXPECT_FALSE(book_mirrors(read_book(week().state_file, kBook), manuscript())) << "a paused save was sent";

  menu->click("Resume Watching");
  EXPECT_TRUE(offers("Pause Watching"));
  const auto settled = book_settles(15s);
  d.screenshot("week-03-resumed");
  EXPECT_TRUE(settled) << "15 s after Resume Watching:\n" << settled.message();
  EXPECT_FALSE(page.shows(kSessionExpired)) << page.describe();
}

TEST_F(WriterWeek, Step4TwoSavesWithinASecondAreEachSentOnce) {
  auto& d = desktop();
  if (!week().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  const auto pushes = d.count(kSync);
  save("First of two quick saves.");
  std::this_thread::sleep_for(400ms);
  save("Second of two quick saves.");
  const auto settled = book_settles(60s);
  d.screenshot("week-04-two-saves");
  EXPECT_TRUE(settled) << settled.message();
  // Settled once they are one save to the watcher: the latest text, sent once.
  std::this_thread::sleep_for(5s);
  std::size_t with_latest = 0;
  for (const auto& r : d.requests()) {
    if (r.value("route", "") == kSync &&
        r["body"].value("content", "").find("Second of two quick saves.") != std::string::npos)
      ++with_latest;
  }
  EXPECT_EQ(with_latest, 1u) << pushes_since(d, pushes);
  EXPECT_FALSE(page.shows(std::regex("changed during sync"))) << page.describe();
}

}  // namespace
