// A writer's week with the companion, in the real window against the stand-in
// service (see end_to_end_test.cpp for the desktop): the service goes away
// while the writer saves and comes back, once untouched and once with "Try
// again" pressed as it returns; watching is paused and resumed, and paused
// across a quit, a save and a start; and two saves come within a second. After
// each step the stand-in's state file is read: the book must hold each unit of
// the manuscript once, with its latest text, and the window must say what
// happened. The steps run in order in one process; each needs the real
// manuscripts and the window manager, and is skipped with the reason when they
// are missing.
#include <gtest/gtest.h>

#include <algorithm>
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

class WriterWeek : public JourneySuite {
 protected:
  static void SetUpTestSuite() { open_journey("writer-week", "week-"); }

  // What the tray's menu offers, by label; empty when there is no tray item
  // (after a restart, none but one registered after the bus name `previous`).
  std::optional<test_support::TrayClient> tray(const std::string& previous = "") {
    const auto item = previous.empty() ? desktop().tray().wait_item(30s)
                                       : desktop().tray().wait_item_after(previous, 60s);
    if (!item) return std::nullopt;
    return std::optional<test_support::TrayClient>(std::in_place, desktop().tray(), item->first, item->second);
  }

  // Whether the tray's menu comes to offer `label` within 30 s.
  static bool offers(test_support::TrayClient& menu, const std::string& label) {
    return wait_until(
        [&] {
          const auto entries = menu.menu();
          return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.label == label; });
        },
        30s);
  }
};

TEST_F(WriterWeek, Step1SignsInAndAddsTheManuscript) {
  auto& d = desktop();
  auto& w = journey();
  ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
  std::size_t sections = 0;
  ASSERT_NO_FATAL_FAILURE(add_the_project("week-01", sections));
  // The scope is what the first upload sent: one document per previewed section.
  EXPECT_EQ(w.unit_ids.size(), sections);
  d.screenshot("week-01-added");
  ASSERT_TRUE(book_settles(15s));
  w.watched = true;
}

TEST_F(WriterWeek, Step2SavesDuringAnOutageReachTheBookWhenTheServiceReturns) {
  auto& d = desktop();
  if (!journey().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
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

TEST_F(WriterWeek, Step3TryAgainAsTheServiceReturnsKeepsTheWriterSignedIn) {
  auto& d = desktop();
  if (!journey().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  const std::regex try_again("^Try again$");
  d.stop_stand_in();
  save("Mara pressed on through a second outage.");
  std::optional<Element> button;
  const bool told = wait_until(
      [&] { return page.shows(kUnreachable) && (button = page.find("push button", try_again)).has_value(); }, 60s);
  d.screenshot("week-03-outage");
  ASSERT_TRUE(told) << page.describe();

  // The service returns, having forgotten its sessions, and the writer presses
  // "Try again" as it does (the button found beforehand, so the click follows
  // the stand-in's first listening moment): the retry and the companion's own
  // resend meet its 401s together.
  d.restart_stand_in();
  page.click(*button);
  bool expired = false;
  const auto expired_yet = [&] { expired = expired || page.shows(kSessionExpired); };
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "never read";
  wait_until(
      [&] {
        expired_yet();
        last = book_mirrors(read_book(journey().state_file, kBook), project_units());
        return static_cast<bool>(last);
      },
      15s);
  // Watched until the outage's notice has gone.
  const bool cleared = wait_until(
      [&] {
        expired_yet();
        return !page.shows(kUnreachable);
      },
      60s);
  d.screenshot("week-03-back");
  EXPECT_TRUE(last) << "15 s after the service returned:\n" << last.message();
  EXPECT_FALSE(expired) << "\"Session expired\" was shown while the refresh token was good";
  EXPECT_TRUE(cleared) << page.describe();
  EXPECT_FALSE(page.shows(kProblem)) << page.describe();
}

TEST_F(WriterWeek, Step4ASavePausedIsSentOnResume) {
  auto& d = desktop();
  if (!journey().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  auto menu = tray();
  ASSERT_TRUE(menu) << "no tray item registered";
  menu->click("Pause Watching");
  ASSERT_TRUE(offers(*menu, "Resume Watching")) << "the tray never offered to resume";

  save("Paused, yet Mara saved this line.");
  // Nothing goes out while paused.
  std::this_thread::sleep_for(10s);
  EXPECT_FALSE(book_mirrors(read_book(journey().state_file, kBook), project_units())) << "a paused save was sent";

  menu->click("Resume Watching");
  EXPECT_TRUE(offers(*menu, "Pause Watching"));
  const auto settled = book_settles(15s);
  d.screenshot("week-04-resumed");
  EXPECT_TRUE(settled) << "15 s after Resume Watching:\n" << settled.message();
  EXPECT_FALSE(page.shows(kSessionExpired)) << page.describe();
}

TEST_F(WriterWeek, Step5ASaveWhileQuitPausedIsSentOnResumeAfterTheRestart) {
  auto& d = desktop();
  if (!journey().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto item = d.tray().wait_item(30s);
  ASSERT_TRUE(item) << "no tray item registered";
  auto menu = tray();
  ASSERT_TRUE(menu);
  menu->click("Pause Watching");
  ASSERT_TRUE(offers(*menu, "Resume Watching")) << "the tray never offered to resume";
  menu->click("Quit");
  ASSERT_EQ(d.wait_program(20s), 0) << "the paused run did not end cleanly";

  save("Saved while Companion was not running.");
  d.start_program();
  const auto page = d.page();
  // Still paused: the dashboard says so and the new run's tray offers to resume.
  const bool paused = wait_until([&] { return page.shows(std::regex("^Not watching$")); }, 60s);
  d.move_main_window_clear();
  d.screenshot("week-05-restarted-paused");
  ASSERT_TRUE(paused) << page.describe();
  auto restarted = tray(item->first);
  ASSERT_TRUE(restarted) << "the restarted program registered no tray item";
  ASSERT_TRUE(offers(*restarted, "Resume Watching")) << "the restart forgot the pause";
  EXPECT_FALSE(book_mirrors(read_book(journey().state_file, kBook), project_units()))
      << "the save made while the program was not running was sent while paused";

  restarted->click("Resume Watching");
  const auto settled = book_settles(15s);
  d.screenshot("week-05-resumed");
  EXPECT_TRUE(settled) << "15 s after Resume Watching:\n" << settled.message();
  EXPECT_TRUE(offers(*restarted, "Pause Watching"));
  EXPECT_FALSE(page.shows(kSessionExpired)) << page.describe();
  EXPECT_FALSE(page.shows(kUnreachable)) << page.describe();
  EXPECT_FALSE(page.shows(kProblem)) << page.describe();
}

TEST_F(WriterWeek, Step6TwoSavesWithinASecondAreEachSentOnce) {
  auto& d = desktop();
  if (!journey().watched) GTEST_SKIP() << "needs the manuscript added in step 1";
  const auto page = d.page();
  const auto pushes = d.count(kSync);
  save("First of two quick saves.");
  std::this_thread::sleep_for(400ms);
  save("Second of two quick saves.");
  const auto settled = book_settles(60s);
  d.screenshot("week-06-two-saves");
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
