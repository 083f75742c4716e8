// Signing in and out as a new writer meets it, in the real window of the local
// build (tools/local-service.sh), each case on a writer's desktop of its own
// (end_to_end::Desktop): a stand-in that keeps its state across a restart of
// both programs, a desktop without any keyring service, a service that cannot
// be reached, a browser that never starts and one that never shows the page.
// Screenshots go to end-to-end-shots/ in the build folder, as the journey's do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "end_to_end/desktop.hpp"

// As in the journey: the accessibility library that reads the page keeps
// strings it never frees, in this test's process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace end_to_end;

const std::regex kSignedOutAfterFailure("could not be fully cleared");
const std::regex kUnreachable("Quillory can't be reached\\. Check your internet connection, then try again\\.");
const std::regex kResuming("^Resuming your last project$");
const std::string kEvents = "GET /api/v1/integrations/sessions/:sid/events";

using SignIn = LocalBuildTest;

// One suite per case, each run in a process of its own (tests/CMakeLists.txt):
// the accessibility library reads the session bus of the first desktop only.
using SignInRestart = SignIn;
using SignInNoKeyringService = SignIn;
using SignInUnreachable = SignIn;
using SignInBrowserNeverStarts = SignIn;
using SignInBrowserSilent = SignIn;

// Waits for the signed-out page and presses "Sign in with Quillory".
void press_browser_sign_in(const PageReader& page) {
  ASSERT_TRUE(wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s)) << page.describe();
  const auto button = browser_sign_in(page);
  ASSERT_TRUE(button) << page.describe();
  page.click(*button);
}

// Signs in through the browser from the signed-out page; true once the page shows the demo writer.
bool sign_in(Desktop& d, const PageReader& page, const std::string& shot) {
  if (!wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s)) return false;
  const auto button = browser_sign_in(page);
  if (!button) return false;
  page.click(*button);
  const bool exchanged = wait_until([&] { return d.count("POST /api/v1/auth/token") >= 1; });
  const bool shown = exchanged && settings_show_account(page, 60s);
  d.screenshot(shot);
  return shown;
}

// Quits from the tray's menu, as the writer does; the program's exit status.
int quit_from_tray(Desktop& d) {
  const auto item = d.tray().wait_item(30s);
  if (!item) return -1;
  test_support::TrayClient tray(d.tray(), item->first, item->second);
  tray.click("Quit");
  return d.wait_program(20s);
}

std::size_t count_since(Desktop& d, const std::string& route, std::size_t skip) {
  std::size_t seen = 0, n = 0;
  for (const auto& r : d.requests()) {
    if (r.value("route", "") != route) continue;
    n += seen++ >= skip;
  }
  return n;
}

// The project id of each session the page opened after the first `skip`.
std::set<std::string> session_books_since(Desktop& d, std::size_t skip) {
  std::set<std::string> books;
  std::size_t seen = 0;
  for (const auto& r : d.requests()) {
    if (r.value("route", "") != "POST /api/v1/integrations/sessions" || seen++ < skip) continue;
    if (r.contains("body") && r["body"].is_object()) books.insert(r["body"].value("project_id", ""));
  }
  return books;
}

// Quit and start again, with the stand-in started again from its state file in
// between, as `./run.sh --local-service` twice does: still signed in, the
// manuscript still watched in the book made for it, nothing added again.
TEST_F(SignInRestart, AgainstThePersistedStandInKeepsTheWriterSignedInWithTheirBooks) {
  test_support::TempDir kept;
  const fs::path state = kept / "stand-in-state.json";
  DesktopOptions options;
  options.stand_in_state = state;
  options.shots_prefix = "signin-a-";
  auto d = desktop(options);
  ASSERT_TRUE(d);
  d->start_program();
  auto page = d->page();
  ASSERT_TRUE(sign_in(*d, page, "signin-a-signed-in")) << page.describe();
  EXPECT_FALSE(page.shows(kResuming)) << "a plain sign-in said it resumes a project:\n" << page.describe();

  const fs::path original = fs::path(QC_REALWORLD_DIR) /
                            "gabr42__ScrivenerToLeanpub/Manuscript/LeanpubWithScrivener.scriv";
  const bool manuscript = fs::exists(original) && d->no_window_manager().empty();
  if (manuscript) {
    leave_settings(page);
    const fs::path project = d->dir() / "home" / "Documents" / "LeanpubWithScrivener.scriv";
    fs::copy(original, project, fs::copy_options::recursive);
    ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Add Scrivener manuscript")); }, 30s))
        << page.describe();
    ASSERT_TRUE(answer_file_chooser(*d, page, project, "signin-a-file-chooser")) << page.describe();
    ASSERT_TRUE(preview_sections(page)) << page.describe();
    // A book of its own, made now: the one the stand-in must still hold after its restart.
    ASSERT_TRUE(page.press("radio button", std::regex("^Start a new book"))) << page.describe();
    ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Start indexing")); }, 20s))
        << page.describe();
    const bool indexed = wait_until([&] { return page.press("push button", std::regex("^Open Quillory$")); }, 180s);
    d->screenshot("signin-a-indexed");
    ASSERT_TRUE(indexed) << "indexing did not finish:\n" << page.describe();
    ASSERT_EQ(d->count("POST /api/v1/projects"), 1u);
  }
  const auto books_before = session_books_since(*d, 0);

  EXPECT_EQ(quit_from_tray(*d), 0);
  d->restart_stand_in();
  const auto tokens = d->count("POST /api/v1/auth/token");
  const auto sessions = d->count("POST /api/v1/integrations/sessions");
  const auto events = d->count(kEvents);
  d->start_program();
  page = d->page();

  const bool header = wait_until([&] { return page.find("push button", std::regex("^Settings$")).has_value(); }, 60s);
  ASSERT_TRUE(header) << page.describe();
  EXPECT_FALSE(page.shows(std::regex("You're signed out"))) << page.describe();
  if (manuscript) {
    d->move_main_window_clear();
    const bool restored = wait_until(
        [&] {
          return page.shows(std::regex("^LeanpubWithScrivener$")) && page.shows(std::regex("^Watching for saves$"));
        },
        60s);
    d->screenshot("signin-a-restarted");
    EXPECT_TRUE(restored) << "the watched manuscript did not come back:\n" << page.describe();
    EXPECT_FALSE(page.find("push button", std::regex("^Add Scrivener manuscript")).has_value()) << page.describe();
    // Its book answers again: a session for it opens and its event stream runs.
    EXPECT_TRUE(wait_until([&] { return count_since(*d, kEvents, events) > 0; }, 60s))
        << "no event stream after the restart; sessions asked for: " << session_books_since(*d, sessions).size();
    const auto books_after = session_books_since(*d, sessions);
    for (const auto& book : books_after)
      EXPECT_TRUE(books_before.count(book)) << "a session for another book: " << book;
    EXPECT_EQ(d->count("POST /api/v1/projects"), 1u) << "a book was made again";
    // The notice of the resumed project goes by itself once it is resumed.
    EXPECT_TRUE(wait_until([&] { return !page.shows(kResuming); }, 60s)) << page.describe();
  }
  const bool account = settings_show_account(page, 60s);
  d->screenshot("signin-a-restarted-account");
  EXPECT_TRUE(account) << "the session was not restored:\n" << page.describe();
  EXPECT_GT(d->count("POST /api/v1/auth/token"), tokens) << "no refresh with the stored token";
  if (!manuscript)
    GTEST_SKIP() << "signed in again after the restart; the manuscript part needs " << original
                 << " and a window manager";
}

// No Secret Service on the bus at all: the sign-in keeps its token in memory,
// and sign-out ends plainly signed out.
TEST_F(SignInNoKeyringService, SignInAndOutEndWithoutAnError) {
  DesktopOptions options;
  options.keyring_service = false;
  options.shots_prefix = "signin-b-";
  auto d = desktop(options);
  ASSERT_TRUE(d);
  d->start_program();
  const auto page = d->page();
  ASSERT_TRUE(sign_in(*d, page, "signin-b-signed-in")) << page.describe();
  EXPECT_FALSE(page.shows(std::regex("couldn't finish signing you in"))) << page.describe();

  ASSERT_TRUE(page.press("push button", std::regex("^Sign out$"))) << page.describe();
  const bool out = wait_until([&] { return page.find("push button", kBrowserSignIn).has_value(); }, 30s);
  d->screenshot("signin-b-signed-out");
  ASSERT_TRUE(out) << "not signed out:\n" << page.describe();
  EXPECT_FALSE(page.shows(kSignedOutAfterFailure)) << page.describe();
  EXPECT_FALSE(page.shows(kDemoWriter)) << page.describe();
  EXPECT_EQ(d->count("POST /api/v1/auth/revoke"), 1u) << "the refresh token was not revoked at sign-out";
  EXPECT_TRUE(d->program_running());
}

// The service cannot be reached: both ways in say so in plain words, within
// the page's 10,000 ms limit, and never with the transport's own text.
TEST_F(SignInUnreachable, BothWaysInSayItInPlainWordsWithinTheLimit) {
  DesktopOptions options;
  options.stand_in = false;
  options.shots_prefix = "signin-c-";
  auto d = desktop(options);
  ASSERT_TRUE(d);
  d->start_program();
  const auto page = d->page();
  ASSERT_NO_FATAL_FAILURE(press_browser_sign_in(page));
  const auto clicked = std::chrono::steady_clock::now();
  const bool said = wait_until([&] { return page.shows(kUnreachable); }, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
  d->screenshot("signin-c-browser-way");
  ASSERT_TRUE(said) << "no plain words within 10,000 ms:\n" << page.describe();
  EXPECT_LE(took.count(), 10'000);
  EXPECT_TRUE(page.find("push button", kBrowserSignIn).has_value()) << "the sign-in is not offered again";
  EXPECT_EQ(read_file(d->dir() / "browser.log"), "") << "a browser was opened to a service that does not answer";

  // The access key, in a new start so that the words cannot be the browser way's.
  EXPECT_EQ(quit_from_tray(*d), 0);
  d->start_program();
  ASSERT_TRUE(wait_until([&] { return page.find("push button", kSignInButton).has_value(); }, 60s)) << page.describe();
  ASSERT_TRUE(browser_sign_in(page)) << page.describe();
  ASSERT_FALSE(page.shows(kUnreachable)) << page.describe();
  ASSERT_TRUE(page.press("push button", std::regex("^Advanced$"))) << page.describe();
  std::optional<Element> field;
  ASSERT_TRUE(
      wait_until([&] { return (field = page.find("password text", std::regex("^Access key$"))).has_value(); }, 20s))
      << page.describe();
  page.click(*field);
  page.type("qk_demo_key");
  ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Connect$")); }, 20s)) << page.describe();
  EXPECT_TRUE(wait_until([&] { return page.shows(kUnreachable); }, 10s)) << page.describe();
  d->screenshot("signin-c-access-key");
  EXPECT_FALSE(page.shows(std::regex("Load failed|Failed to fetch|Could not connect", std::regex::icase)))
      << page.describe();
}

// A browser that never starts (the desktop's browser command does not exist):
// the link to copy at once, and the sign-in can be cancelled.
TEST_F(SignInBrowserNeverStarts, TheLinkToCopyAndAWayToCancel) {
  DesktopOptions options;
  options.browser_command = "/nonexistent/browser";
  options.shots_prefix = "signin-d-";
  auto d = desktop(options);
  ASSERT_TRUE(d);
  d->start_program();
  const auto page = d->page();
  ASSERT_NO_FATAL_FAILURE(press_browser_sign_in(page));

  const std::regex copy_link("^Copy link$");
  const bool offered = wait_until([&] { return page.find("push button", copy_link).has_value(); }, 10s);
  d->screenshot("signin-d-link");
  ASSERT_TRUE(offered) << "no link to copy:\n" << page.describe();
  const std::string authorize = std::string("http://127.0.0.1:") + kPort + "/v1/auth/authorize?";
  bool link_shown = false;
  for (const auto& e : page.snapshot()) link_shown |= e.text.rfind(authorize, 0) == 0;
  EXPECT_TRUE(link_shown) << page.describe();
  EXPECT_TRUE(page.shows(std::regex("We couldn't open your browser"))) << page.describe();
  // No browser is waited for beside that error.
  EXPECT_FALSE(page.find("push button", std::regex("^Waiting for your browser")).has_value()) << page.describe();

  ASSERT_TRUE(page.press("push button", std::regex("^Cancel sign-in$"))) << page.describe();
  EXPECT_TRUE(wait_until([&] { return !page.find("push button", copy_link).has_value(); }, 10s)) << page.describe();
  EXPECT_TRUE(page.find("push button", kBrowserSignIn).has_value()) << page.describe();
}

// A browser that starts but never shows the page (it keeps running, saying
// nothing): after a short wait the same link, without any failure claimed.
TEST_F(SignInBrowserSilent, TheLinkToCopyAfterAShortWait) {
  DesktopOptions options;
  options.browser_command = "sh -c \"sleep 120\" silent-browser";
  options.shots_prefix = "signin-e-";
  auto d = desktop(options);
  ASSERT_TRUE(d);
  d->start_program();
  const auto page = d->page();
  ASSERT_NO_FATAL_FAILURE(press_browser_sign_in(page));

  ASSERT_TRUE(
      wait_until([&] { return page.find("push button", std::regex("^Waiting for your browser")).has_value(); }, 10s))
      << page.describe();
  const bool offered = wait_until([&] { return page.find("push button", std::regex("^Copy link$")).has_value(); }, 30s);
  d->screenshot("signin-e-link-after-wait");
  ASSERT_TRUE(offered) << "no link to copy:\n" << page.describe();
  EXPECT_FALSE(page.shows(std::regex("We couldn't open your browser"))) << page.describe();
  EXPECT_TRUE(page.find("push button", std::regex("^Cancel sign-in$")).has_value()) << page.describe();
}

}  // namespace
