#pragma once

// One writer's desktop for the end-to-end tests: the local build of the program
// in a real window on a display of its own, with a fresh HOME, a session bus of
// its own, the keyring unlocked, a window manager, dunst for notices, a
// stand-in for the panel's tray watcher (or none) and a test "browser" as the desktop's
// default; and the steps a writer takes on it, read and driven through the
// page's accessibility tree.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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

#include "end_to_end/page_reader.hpp"
#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/tray_host.hpp"
#include "helpers/wait.hpp"

namespace end_to_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Element;
using test_support::PageReader;
using test_support::read_file;
using test_support::wait_until;
using test_support::write_file;

// The stand-in service's port, compiled into the local build.
inline constexpr const char* kPort = QC_STAND_IN_PORT;

// What differs from the usual desktop; the defaults give the journey's.
struct DesktopOptions {
  // False: no Secret Service on the bus, neither running nor startable.
  bool keyring_service = true;
  // False: nothing listens on the stand-in's port, so the service cannot be reached.
  bool stand_in = true;
  // Where the stand-in keeps its state between its runs (--state); empty: in memory.
  fs::path stand_in_state;
  // The desktop's browser command (the desktop file's Exec); empty: the test browser.
  std::string browser_command;
  // False: no tray watcher on the bus, as on GNOME Shell without the
  // AppIndicator extension; tray() must not be called then.
  bool tray_host = true;
  // For programs that share the screenshot folder: only the files named with
  // this prefix are replaced, the debug log among them; empty: the folder is
  // emptied first.
  std::string shots_prefix;
  // The display's screen, as Xvfb takes it.
  std::string screen = "1280x800x24";
  // GDK_SCALE for the program (a HiDPI screen); empty: unset.
  std::string gdk_scale;
};

// Everything of one writer's desktop, kept for all steps.
class Desktop {
 public:
  explicit Desktop(DesktopOptions options = {}) : options_(std::move(options)), display_(options_.screen) {
    for (const char* d : {"home/Documents", "runtime", "data", "config"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    env_ = {{"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"DISPLAY", display_.name()},
            {"BROWSER", browser()},
            {"QC_TEST_BROWSER_LOG", (dir_ / "browser.log").string()},
            {"NO_AT_BRIDGE", "0"},
            {"GTK_A11Y", "atspi"},
            {"QUILLORY_COMPANION_DEBUG_LOG", "1"}};
    if (!options_.gdk_scale.empty()) env_["GDK_SCALE"] = options_.gdk_scale;
    // The bus starts what it is asked for (accessibility, dunst) with this desktop's environment.
    bus_.emplace(bus_command(), env_);
    const auto address = bus_->read_line(20s);
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon gave no address");
    env_["DBUS_SESSION_BUS_ADDRESS"] = *address;
    // This process reads the accessibility tree and owns the tray watcher on that bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    if (options_.keyring_service) start_keyring();
    start_window_manager();
    dunst_.emplace(std::vector<std::string>{"dunst"}, env_, false);
    if (options_.tray_host) tray_ = std::make_unique<test_support::TrayWatcher>(*address);
    set_default_browser();
    if (options_.stand_in) {
      start_stand_in();
    } else if (!wait_until(port_free, 10min)) {
      throw std::runtime_error("127.0.0.1:" + std::string(kPort) +
                               " stays taken; the service cannot be made unreachable");
    }
    atspi_init();
    clear_shots();
  }
  ~Desktop() {
    program_.reset();
    atspi_exit();
    // Kept beside the screenshots, for a failed run.
    std::error_code ignored;
    fs::copy_file(data_dir() / "debug.log", shots() / (options_.shots_prefix + "debug.log"),
                  fs::copy_options::overwrite_existing, ignored);
  }

  const std::map<std::string, std::string>& env() const { return env_; }
  fs::path dir() const { return dir_.path(); }
  fs::path data_dir() const { return dir_ / "data" / "com.quillory.companion"; }
  // The program's windows, or the one titled `window`.
  PageReader page(const std::string& window = "") const {
    return PageReader("quillory-companion", display_.name(), window);
  }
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
    writing_app_.emplace(std::vector<std::string>{"xmessage", "-title", "Writing", "The writer's own program"}, env_,
                         false);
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

  // Stops the stand-in as the trial script does at quit (what it keeps is on disk
  // by then), after taking in the requests it logged.
  void stop_stand_in() {
    if (!stand_in_) return;
    requests();
    ::kill(stand_in_->pid(), SIGTERM);
    stand_in_->wait(20s);
    stand_in_.reset();
  }
  // Starts it again: with `stand_in_state`, from what the last run kept.
  void restart_stand_in() {
    stop_stand_in();
    start_stand_in();
  }

  // Every request the stand-in received so far, one JSON object each.
  const std::vector<nlohmann::json>& requests() {
    while (stand_in_) {
      auto line = stand_in_->read_line(50ms);
      if (!line) break;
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

  // Gives the stand-in one command on its stdin ({"delete_project": "proj-1"})
  // and returns its answer line, or nothing when none came.
  std::optional<nlohmann::json> tell_stand_in(const nlohmann::json& command) {
    const auto seen = requests().size();
    stand_in_->write_line(command.dump());
    std::optional<nlohmann::json> answer;
    wait_until(
        [&] {
          const auto& all = requests();
          for (auto i = seen; i < all.size(); ++i) {
            if (!all[i].contains("route")) answer = all[i];
          }
          return answer.has_value();
        },
        10s);
    return answer;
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
    keyring_.emplace(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, env_);
    keyring_->write_line("session-password");
    keyring_->close_stdin();
    // Asked first whether the name is taken, which starts nothing: asking the
    // service itself would start a second, locked keyring from the bus's
    // service files.
    const bool up = wait_until(
        [&] {
          return shell(
                     "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                         .find("boolean true") != std::string::npos &&
                 shell(
                     "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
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

  void clear_shots() {
    if (options_.shots_prefix.empty()) fs::remove_all(shots());
    fs::create_directories(shots());
    if (options_.shots_prefix.empty()) return;
    for (const auto& entry : fs::directory_iterator(shots())) {
      if (entry.path().filename().string().rfind(options_.shots_prefix, 0) == 0) fs::remove(entry.path());
    }
  }

  // A session bus: the system's own configuration, or without a keyring one of
  // its own whose services are the system's but the Secret Service's.
  std::vector<std::string> bus_command() {
    if (options_.keyring_service) return {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    const fs::path services = dir_ / "bus-services";
    fs::create_directories(services);
    fs::create_directories(dir_ / "bus");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/share/dbus-1/services", ec)) {
      if (read_file(entry.path()).find("Name=org.freedesktop.secrets") != std::string::npos) continue;
      fs::create_symlink(entry.path(), services / entry.path().filename(), ec);
    }
    write_file(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
                   (dir_ / "bus").string() + "</listen><auth>EXTERNAL</auth><servicedir>" + services.string() +
                   "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    return {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"};
  }

  // The test browser (or the browser command asked for) as the desktop's handler of web addresses.
  void set_default_browser() {
    const std::string command = options_.browser_command.empty() ? browser() : options_.browser_command;
    write_file(dir_ / "data" / "applications" / "companion-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + command +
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
      std::vector<std::string> command{"node",   std::string(QC_SOURCE_DIR) + "/web/tests/fake-service/cli.mjs",
                                       "--port", kPort,
                                       "--demo", "--print-requests"};
      if (!options_.stand_in_state.empty()) {
        command.push_back("--state");
        command.push_back(options_.stand_in_state.string());
      }
      stand_in_.emplace(command, env_);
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

  DesktopOptions options_;
  test_support::TempDir dir_;
  test_support::VirtualDisplay display_;
  std::map<std::string, std::string> env_;
  std::optional<ChildProcess> bus_, keyring_, window_manager_, dunst_, stand_in_, program_, writing_app_;
  std::chrono::steady_clock::time_point started_;
  std::string no_window_manager_;
  std::unique_ptr<test_support::TrayWatcher> tray_;
  std::vector<nlohmann::json> requests_;
};

// Why the local build cannot be run, or empty when it is there.
inline std::string no_local_build() {
  if (fs::exists(Desktop::program_path())) return "";
  return "no local build at " + Desktop::program_path() + " (tools/local-service.sh --build-only makes it)";
}

// Sets `desktop` up with `options`, for the steps of a suite that share it;
// empty, or why it could not be: no local build, or a part that would not start.
inline std::string open_desktop(std::unique_ptr<Desktop>& desktop, DesktopOptions options = {}) {
  if (auto missing = no_local_build(); !missing.empty()) return missing;
  try {
    desktop = std::make_unique<Desktop>(std::move(options));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline const std::regex kSignInButton("^Sign in");
inline const std::regex kBrowserSignIn("^Sign in with Quillory");
inline const std::regex kDemoWriter("demo\\.writer@example\\.com|Demo Writer");
inline const std::string kSync = "PUT /api/v1/integrations/sessions/:sid/sync";
inline const std::regex kOpenCount("^(\\d+) possible issues?$");
// "Document structure", a document of the Scrivener project's draft.
inline const char* kEditedDocument = "Files/Data/3566E32A-1A3D-421D-B9DA-27E5C5AB8E2C/content.rtf";

// The browser sign-in button: on the page, or in Settings, where the
// signed-out state's "Sign in" leads.
inline std::optional<Element> browser_sign_in(const PageReader& page) {
  if (auto b = page.find("push button", kBrowserSignIn)) return b;
  page.press("push button", std::regex("^Sign in$"));
  std::optional<Element> found;
  wait_until([&] { return (found = page.find("push button", kBrowserSignIn)).has_value(); }, 20s);
  return found;
}

// Whether Settings, opened once the page has its header, shows the demo
// writer's account.
inline bool settings_show_account(const PageReader& page, std::chrono::seconds limit) {
  if (!page.shows(kDemoWriter)) {
    if (!wait_until([&] { return page.find("push button", std::regex("^Settings$")).has_value(); }, limit))
      return false;
    page.press("push button", std::regex("^Settings$"));
  }
  return wait_until([&] { return page.shows(kDemoWriter); }, limit);
}

// Leaves Settings for the body behind it, when Settings is open.
inline void leave_settings(const PageReader& page) {
  if (page.press("push button", std::regex("^Back"))) {
    wait_until([&] { return !page.find("push button", std::regex("^Back")).has_value(); }, 20s);
  }
}

// Answers the desktop's file chooser as a writer would: Ctrl+L opens its
// location field, the path is typed there, Delete drops what the field's
// completion added after it, and Return accepts it. False when no chooser
// opened or its field did not take the path.
inline bool answer_file_chooser(Desktop& d, const PageReader& page, const fs::path& path, const std::string& shot) {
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
inline std::optional<std::size_t> preview_sections(const PageReader& page) {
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
inline bool start_indexing_into_the_book(Desktop& d, const PageReader& page, const std::string& shot) {
  if (!page.press("radio button", std::regex("^Add to a book I already have"))) return false;
  if (!wait_until([&] { return page.press("combo box", std::regex("^Book for this manuscript")); }, 20s)) return false;
  if (!wait_until([&] { return page.press("list item", std::regex("^The Long Road")); }, 20s)) return false;
  if (!wait_until([&] { return page.shows(std::regex("^The Long Road$")); }, 20s)) return false;
  d.screenshot(shot);
  page.press("push button", std::regex("^Start indexing"));
  return wait_until([&] { return !page.find("push button", std::regex("^Start indexing")).has_value(); }, 30s);
}

// The count of possible issues the window shows, or nothing.
inline std::optional<std::size_t> open_count(const PageReader& window) {
  std::smatch m;
  for (const auto& e : window.snapshot()) {
    if (std::regex_match(e.text, m, kOpenCount) || std::regex_match(e.name, m, kOpenCount)) return std::stoul(m[1]);
  }
  return std::nullopt;
}

// Waits until `count` has stopped growing: the same twice, 3 s apart (a push
// of four units at a time never pauses that long). The count, or nothing
// when it never settled.
inline std::optional<std::size_t> settled(const std::function<std::size_t()>& count, std::chrono::seconds limit) {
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
inline std::string pushes_since(Desktop& d, std::size_t skip) {
  std::string out;
  std::size_t seen = 0;
  for (const auto& r : d.requests()) {
    if (r.value("route", "") != kSync || seen++ < skip) continue;
    out += r["body"].value("document_name", "") + ": " + r["body"].value("content", "").substr(0, 60) + "\n";
  }
  return out;
}

// A suite of cases that each start the local build on a desktop of their own.
class LocalBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = no_local_build(); !missing.empty()) GTEST_FAIL() << missing;
  }
  // The desktop, or a failure that says why it could not be set up.
  std::unique_ptr<Desktop> desktop(DesktopOptions options = {}) {
    std::unique_ptr<Desktop> d;
    if (const auto failed = open_desktop(d, std::move(options)); !failed.empty()) ADD_FAILURE() << failed;
    return d;
  }
};

inline std::size_t notices(const Desktop& d) {
  std::size_t n = 0;
  for (const char* kind : {"displayed", "waiting", "history"}) {
    const auto out = d.shell(std::string("dunstctl count ") + kind);
    if (!out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) n += std::stoul(out);
  }
  return n;
}

}  // namespace end_to_end
