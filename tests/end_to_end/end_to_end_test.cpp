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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/tray_host.hpp"
#include "helpers/wait.hpp"
#include "end_to_end/page_reader.hpp"

// For the leak checker of sanitizer builds: the accessibility library that
// reads the page keeps strings from its own message dispatch and never frees
// them. They are that library's, in this test's process, not the program's.
// The full unwinding lets the checker see that library under GLib's frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Element;
using test_support::PageReader;
using test_support::read_file;
using test_support::wait_until;
using test_support::write_file;

// The stand-in service's port, compiled into the local build.
constexpr const char* kPort = "47821";

// Everything of one writer's desktop, kept for all steps.
class Desktop {
 public:
  Desktop() : display_() {
    for (const char* d : {"home/Documents", "runtime", "data", "config"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    env_ = {{"HOME", (dir_ / "home").string()},       {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"DISPLAY", display_.name()},             {"BROWSER", browser()},
            {"QC_TEST_BROWSER_LOG", (dir_ / "browser.log").string()},
            {"NO_AT_BRIDGE", "0"},                    {"GTK_A11Y", "atspi"},
            {"QUILLORY_COMPANION_DEBUG_LOG", "1"}};
    // The bus starts what it is asked for (accessibility, dunst) with this desktop's environment.
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env_);
    const auto address = bus_->read_line(20s);
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon gave no address");
    env_["DBUS_SESSION_BUS_ADDRESS"] = *address;
    // This process reads the accessibility tree and owns the tray watcher on that bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    start_keyring();
    start_window_manager();
    dunst_.emplace(std::vector<std::string>{"dunst"}, env_, false);
    tray_ = std::make_unique<test_support::TrayWatcher>(*address);
    set_default_browser();
    start_stand_in();
    atspi_init();
    fs::remove_all(shots());
    fs::create_directories(shots());
  }
  ~Desktop() {
    program_.reset();
    atspi_exit();
    // Kept beside the screenshots, for a failed run.
    std::error_code ignored;
    fs::copy_file(data_dir() / "debug.log", shots() / "debug.log", fs::copy_options::overwrite_existing, ignored);
  }

  const std::map<std::string, std::string>& env() const { return env_; }
  fs::path dir() const { return dir_.path(); }
  fs::path data_dir() const { return dir_ / "data" / "com.quillory.companion"; }
  // The program's windows, or the one titled `window`.
  PageReader page(const std::string& window = "") const { return PageReader("quillory-companion", display_.name(), window); }
  test_support::TrayWatcher& tray() { return *tray_; }
  // Why dialogs cannot be answered as a writer would, or empty when they can.
  const std::string& no_window_manager() const { return no_window_manager_; }

  static std::string program_path() { return std::string(QC_LOCAL_BUILD_DIR) + "/quillory-companion"; }
  static std::string browser() { return std::string(QC_BINARY_DIR) + "/companion-test-browser"; }
  static fs::path shots() { return fs::path(QC_BINARY_DIR) / "end-to-end-shots"; }

  void start_program() {
    program_.emplace(std::vector<std::string>{program_path()}, env_, false);
    started_ = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::duration running_for() const { return std::chrono::steady_clock::now() - started_; }

  // The main window, moved by the writer where the mini window (always on
  // top, in the top-right corner) does not cover it.
  void move_main_window_clear() {
    shell("xdotool search --onlyvisible --name '^Quillory Companion$' windowmove --sync 300 0");
  }

  // Another program's window takes the keyboard, as the writer's own writing
  // program does when they save.
  void switch_to_writing_app() {
    writing_app_.emplace(std::vector<std::string>{"xmessage", "-title", "Writing", "The writer's own program"}, env_, false);
    wait_until([&] { return !shell("xdotool search --onlyvisible --name '^Writing$'").empty(); }, 30s);
    shell("xdotool search --onlyvisible --name '^Writing$' windowactivate --sync");
  }
  bool program_running() { return program_ && program_->wait(0ms) == -1; }
  int wait_program(std::chrono::milliseconds limit) { return program_ ? program_->wait(limit) : -1; }

  void screenshot(const std::string& name) const {
    ChildProcess p({"import", "-window", "root", (shots() / (name + ".png")).string()}, env_);
    p.close_stdin();
    while (p.read_line(20s)) {
    }
    p.wait(20s);
  }

  // Every request the stand-in received so far, one JSON object each.
  const std::vector<nlohmann::json>& requests() {
    while (auto line = stand_in_->read_line(50ms)) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object()) requests_.push_back(std::move(j));
    }
    return requests_;
  }
  std::size_t count(const std::string& route) {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.value("route", nlohmann::json()).is_string() && r["route"] == route;
    return n;
  }

  std::string debug_log() const { return read_file(data_dir() / "debug.log"); }
  // What the debug log gained after it was `from` bytes long (all of it, once rotated).
  std::string debug_log_since(std::size_t from) const {
    const std::string log = debug_log();
    return log.size() >= from ? log.substr(from) : log;
  }

  std::string shell(const std::string& command) const {
    ChildProcess child({"sh", "-c", command + " 2>&1"}, env_);
    child.close_stdin();
    std::string out;
    while (auto line = child.read_line(30s)) out += *line + "\n";
    child.wait();
    return out;
  }

 private:
  void start_keyring() {
    keyring_.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
                     env_);
    keyring_->write_line("session-password");
    keyring_->close_stdin();
    // Asked first whether the name is taken, which starts nothing: asking the
    // service itself would start a second, locked keyring from the bus's
    // service files.
    const bool up = wait_until(
        [&] {
          return shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                         .find("boolean true") != std::string::npos &&
                 shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                       "org.freedesktop.Secret.Service.ReadAlias string:default")
                     .find("/org/freedesktop/secrets/collection/login") != std::string::npos;
        },
        20s);
    if (!up) throw std::runtime_error("gnome-keyring-daemon did not come up unlocked");
  }

  // A window manager gives new windows the keyboard, as on a writer's desktop:
  // without one the file chooser never takes what is typed.
  void start_window_manager() {
    if (shell("command -v openbox").empty()) {
      no_window_manager_ = "no window manager here (install openbox: tools/ensure-deps.sh test)";
      return;
    }
    window_manager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env_, false);
    const bool up = wait_until(
        [&] { return shell("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 30s);
    if (!up) no_window_manager_ = "openbox did not take over the display";
  }

  // The test browser as the desktop's handler of web addresses.
  void set_default_browser() {
    write_file(dir_ / "data" / "applications" / "companion-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n");
    write_file(dir_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=companion-test-browser.desktop\n"
               "x-scheme-handler/https=companion-test-browser.desktop\ntext/html=companion-test-browser.desktop\n");
  }

  // The port is compiled into the local build, so a run that holds it (the
  // end-to-end test of another checkout, tools/local-service.sh) is waited for.
  void start_stand_in() {
    const auto deadline = std::chrono::steady_clock::now() + 10min;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!wait_until(port_free, 10min)) break;
      stand_in_.emplace(std::vector<std::string>{"node", std::string(QC_SOURCE_DIR) + "/web/tests/fake-service/cli.mjs",
                                                 "--port", kPort, "--demo", "--print-requests"},
                        env_);
      const auto url = stand_in_->read_line(30s);
      if (url && url->find(std::string("127.0.0.1:") + kPort) != std::string::npos) return;
      stand_in_.reset();  // taken between the look and the start
    }
    throw std::runtime_error("the stand-in service could not listen on 127.0.0.1:" + std::string(kPort) +
                             " (another end-to-end run or tools/local-service.sh holds it)");
  }

  static bool port_free() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(kPort)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
  }

  test_support::TempDir dir_;
  test_support::VirtualDisplay display_;
  std::map<std::string, std::string> env_;
  std::optional<ChildProcess> bus_, keyring_, window_manager_, dunst_, stand_in_, program_, writing_app_;
  std::chrono::steady_clock::time_point started_;
  std::string no_window_manager_;
  std::unique_ptr<test_support::TrayWatcher> tray_;
  std::vector<nlohmann::json> requests_;
};

// What the steps leave for the ones after them.
struct Journey {
  std::unique_ptr<Desktop> desktop;
  std::string blocked;  // why the program could not be started at all
  bool signed_in = false;
  bool source_added = false;
  bool dashboard = false;
  fs::path project;
  std::size_t units = 0;      // the sections the wizard's preview said it would read
  std::size_t open_count = 0;  // possible issues in the mini window after the first check
};

Journey& journey() {
  static Journey j;
  return j;
}

const std::regex kSignInButton("^Sign in");
const std::regex kBrowserSignIn("^Sign in with Quillory");
const std::regex kDemoWriter("demo\\.writer@example\\.com|Demo Writer");
const std::string kSync = "PUT /api/v1/integrations/sessions/:sid/sync";
const std::regex kOpenCount("^(\\d+) possible issues?$");
// "Document structure", a document of the Scrivener project's draft.
const char* kEditedDocument = "Files/Data/3566E32A-1A3D-421D-B9DA-27E5C5AB8E2C/content.rtf";

// The browser sign-in button: on the page, or in Settings, where the
// signed-out state's "Sign in" leads.
std::optional<Element> browser_sign_in(const PageReader& page) {
  if (auto b = page.find("push button", kBrowserSignIn)) return b;
  page.press("push button", std::regex("^Sign in$"));
  std::optional<Element> found;
  wait_until([&] { return (found = page.find("push button", kBrowserSignIn)).has_value(); }, 20s);
  return found;
}

// Whether Settings, opened once the page has its header, shows the demo
// writer's account.
bool settings_show_account(const PageReader& page, std::chrono::seconds limit) {
  if (!page.shows(kDemoWriter)) {
    if (!wait_until([&] { return page.find("push button", std::regex("^Settings$")).has_value(); }, limit)) return false;
    page.press("push button", std::regex("^Settings$"));
  }
  return wait_until([&] { return page.shows(kDemoWriter); }, limit);
}

// Leaves Settings for the body behind it, when Settings is open.
void leave_settings(const PageReader& page) {
  if (page.press("push button", std::regex("^Back"))) {
    wait_until([&] { return !page.find("push button", std::regex("^Back")).has_value(); }, 20s);
  }
}

// Answers the desktop's file chooser as a writer would: Ctrl+L opens its
// location field, the path is typed there, Delete drops what the field's
// completion added after it, and Return accepts it. False when no chooser
// opened or its field did not take the path.
bool answer_file_chooser(Desktop& d, const PageReader& page, const fs::path& path, const std::string& shot) {
  const char* title = "^Select a .* manuscript$";
  if (!wait_until([&] { return page.find("file chooser", std::regex(title)).has_value(); }, 60s)) return false;
  page.xdotool({"search", "--onlyvisible", "--name", title, "windowactivate", "--sync"});
  // It opens on recent files, where a typed folder is not taken: Home first.
  std::optional<Element> home;
  if (!wait_until([&] { return (home = page.find("label", std::regex("^Home$"))).has_value(); }, 30s)) return false;
  page.click(*home);
  page.keys({"ctrl+l"});
  page.type(path.string());
  const auto field_holds = [&](bool exactly) {
    for (const auto& e : page.snapshot()) {
      if (e.role == "text" && (exactly ? e.text == path.string() : e.text.rfind(path.string(), 0) == 0)) return true;
    }
    return false;
  };
  if (!wait_until([&] { return field_holds(false); }, 30s)) return false;
  page.keys({"Delete"});
  const bool took = wait_until([&] { return field_holds(true); }, 30s);
  d.screenshot(shot);
  if (took) page.keys({"Return"});
  return took;
}

// The number of sections the wizard's preview says it will read, once it shows.
std::optional<std::size_t> preview_sections(const PageReader& page) {
  const std::regex sections("will read (\\d+) manuscript sections? ");
  std::optional<std::size_t> found;
  wait_until(
      [&] {
        std::smatch m;
        for (const auto& e : page.snapshot()) {
          if (std::regex_search(e.text, m, sections)) found = std::stoul(m[1]);
        }
        return found.has_value();
      },
      60s);
  return found;
}

// Puts the previewed manuscript into the stand-in's one book and starts
// indexing. False when the book could not be chosen or indexing did not start.
bool start_indexing_into_the_book(Desktop& d, const PageReader& page, const std::string& shot) {
  if (!page.press("radio button", std::regex("^Add to a book I already have"))) return false;
  if (!wait_until([&] { return page.press("combo box", std::regex("^Book for this manuscript")); }, 20s)) return false;
  if (!wait_until([&] { return page.press("list item", std::regex("^The Long Road")); }, 20s)) return false;
  if (!wait_until([&] { return page.shows(std::regex("^The Long Road$")); }, 20s)) return false;
  d.screenshot(shot);
  page.press("push button", std::regex("^Start indexing"));
  return wait_until([&] { return !page.find("push button", std::regex("^Start indexing")).has_value(); }, 30s);
}

// The count of possible issues the window shows, or nothing.
std::optional<std::size_t> open_count(const PageReader& window) {
  std::smatch m;
  for (const auto& e : window.snapshot()) {
    if (std::regex_match(e.text, m, kOpenCount) || std::regex_match(e.name, m, kOpenCount)) return std::stoul(m[1]);
  }
  return std::nullopt;
}

// Waits until `count` has stopped growing: the same twice, 3 s apart (a push
// of four units at a time never pauses that long). The count, or nothing
// when it never settled.
std::optional<std::size_t> settled(const std::function<std::size_t()>& count, std::chrono::seconds limit) {
  std::size_t last = count();
  auto since = std::chrono::steady_clock::now();
  const bool done = wait_until(
      [&] {
        const auto now = count();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return now > 0 && std::chrono::steady_clock::now() - since >= 3s;
      },
      limit);
  if (!done) return std::nullopt;
  return last;
}

// The documents pushed after the first `skip` pushes: name and text, one a line.
std::string pushes_since(Desktop& d, std::size_t skip) {
  std::string out;
  std::size_t seen = 0;
  for (const auto& r : d.requests()) {
    if (r.value("route", "") != kSync || seen++ < skip) continue;
    out += r["body"].value("document_name", "") + ": " + r["body"].value("content", "").substr(0, 60) + "\n";
  }
  return out;
}

std::size_t notices(const Desktop& d) {
  std::size_t n = 0;
  for (const char* kind : {"displayed", "waiting", "history"}) {
    const auto out = d.shell(std::string("dunstctl count ") + kind);
    if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) n += std::stoul(out);
  }
  return n;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& j = journey();
    if (!fs::exists(Desktop::program_path())) {
      j.blocked = "no local build at " + Desktop::program_path() + " (tools/local-service.sh --build-only makes it)";
      return;
    }
    try {
      j.desktop = std::make_unique<Desktop>();
    } catch (const std::exception& e) {
      j.blocked = e.what();
    }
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
  const bool handed = wait_until([&] { return read_file(log).find("open quillory://auth/callback") != std::string::npos; });
  ASSERT_TRUE(handed) << "browser log:\n" << read_file(log);
  const bool exchanged = wait_until([&] { return d.count("POST /api/v1/auth/token") >= 1; });
  ASSERT_TRUE(exchanged) << "the page never exchanged the code; debug log:\n" << d.debug_log();
  const bool shown = settings_show_account(page, 60s);
  d.screenshot("02-signed-in");
  ASSERT_TRUE(shown) << "the page does not show the demo writer:\n" << page.describe();
  // The refresh token is in the keyring, not in any file of the program.
  const std::string token =
      d.shell("secret-tool lookup service com.quillory.companion username quillory_refresh_token");
  EXPECT_EQ(token.rfind("rt_", 0), 0u) << token;
  journey().signed_in = true;
}

TEST_F(EndToEnd, Step3AddsAScrivenerProjectThroughTheWizard) {
  auto& d = desktop();
  if (!journey().signed_in) GTEST_SKIP() << "needs the signed-in writer of step 2";
  const fs::path original = fs::path(QC_REALWORLD_DIR) / "gabr42__ScrivenerToLeanpub/Manuscript/LeanpubWithScrivener.scriv";
  if (!fs::exists(original)) GTEST_SKIP() << "no real manuscript at " << original;
  if (!d.no_window_manager().empty()) GTEST_SKIP() << d.no_window_manager();
  const auto page = d.page();
  leave_settings(page);
  const bool wizard = wait_until([&] { return page.find("push button", std::regex("^Add Scrivener manuscript")).has_value(); }, 30s);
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
  const bool indexed = wait_until([&] { return page.find("push button", std::regex("^Open Quillory$")).has_value(); }, 180s);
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
      [&] { return !page.find("push button", std::regex("^Open Quillory$")) && page.shows(std::regex("is also spelled")); },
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
      << "the watcher did not report the save:\n" << log_since();
  const bool pushed = wait_until(
      [&] {
        for (const auto& r : d.requests()) {
          if (r.value("route", "") == kSync && r["body"].value("content", "").find("Marra") != std::string::npos) return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(pushed) << "the edited document was not pushed:\n" << log_since();
  EXPECT_EQ(d.count(kSync), pushes + 1) << "more than the edited document was pushed";
  const bool rechecked = wait_until(
      [&] { return page.shows(std::regex("\"Marra\" is also spelled \"Mara\"")) && page.shows(std::regex("\"the\" is written twice")); }, 60s);
  d.screenshot("05-dashboard-after-edit");
  EXPECT_TRUE(rechecked) << "the dashboard does not show the new findings:\n" << page.describe();
  EXPECT_GT(checks(), checks_before) << "no check after the save";
  EXPECT_TRUE(std::regex_search(log_since(), std::regex("Tray status updated: (syncing|validating)")))
      << "the tray never showed the sync or the check:\n" << log_since();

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
        return listed && count && *count == *listed && *count != journey().open_count;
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
        [&] { return page.shows(std::regex("^LeanpubWithScrivener$")) && page.shows(std::regex("^Watching for saves$")); }, 60s);
    d.screenshot("06-restarted");
    EXPECT_TRUE(restored) << "the watched project did not come back:\n" << page.describe();
    EXPECT_FALSE(page.find("push button", std::regex("^Add Scrivener manuscript")).has_value()) << page.describe();
    const auto watching = [&] { return d.debug_log_since(log_from).find("Tray status updated: watching watcher_active=true"); };
    EXPECT_TRUE(wait_until([&] { return watching() != std::string::npos; }, 30s)) << d.debug_log_since(log_from);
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
    ASSERT_TRUE(wait_until([&] { return page.press("push button", std::regex("^Add manuscript")); }, 30s)) << page.describe();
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

}  // namespace
