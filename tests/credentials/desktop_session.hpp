#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/child_process.hpp"
#include "helpers/sqlite_file.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/wait.hpp"

namespace test_support {

// A desktop session of its own: a fresh HOME and runtime directory, a private
// session bus that starts no services by itself, and, on request, a real
// gnome-keyring-daemon on it. The program under test is the command driver,
// started anew for each run, so a run is a restart of the program.
class DesktopSession {
 public:
  // `secret_service_exec`, when given, is what the bus runs to start a Secret
  // Service on demand; otherwise no service directory is configured and
  // nothing on this bus is started on demand, not even the unlock prompter.
  explicit DesktopSession(std::optional<std::string> secret_service_exec = std::nullopt) {
    for (const char* d : {"home", "runtime", "data", "config", "bus", "services"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    ::chmod((dir_ / "runtime").c_str(), 0700);
    std::string service_dir;
    if (secret_service_exec) {
      write_file(dir_ / "services" / "org.freedesktop.secrets.service",
                 "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + *secret_service_exec + "\n");
      service_dir = "<servicedir>" + (dir_ / "services").string() + "</servicedir>";
    }
    write_file(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
                   (dir_ / "bus").string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy>" +
                   service_dir + "</busconfig>\n");
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                          "--print-address=1"},
                 std::map<std::string, std::string>{});
    auto address = bus_->read_line(std::chrono::seconds(20));
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = *address;
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_ / "home").string()},          {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"DBUS_SESSION_BUS_ADDRESS", address_},      {"QUILLORY_COMPANION_DEBUG_LOG", "1"}};
  }
  std::filesystem::path data_dir() const { return dir_ / "data" / "com.quillory.companion"; }

  // Starts the keyring daemon; `unlock` feeds it the login password, which
  // creates the login keyring on the first start and unlocks it later.
  void start_keyring(bool unlock) {
    stop_keyring();
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock) argv.push_back("--unlock");
    keyring_.emplace(argv, env());
    if (unlock) keyring_->write_line("session-password");
    keyring_->close_stdin();
    // Ready once the service answers; unlocked once the login collection is
    // the default one. The daemon announces neither, so this asks until then.
    const std::string want = unlock ? "/org/freedesktop/secrets/collection/login" : "/org/freedesktop/secrets";
    if (test_support::wait_until([&] {
          return shell(
                     "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                     "org.freedesktop.Secret.Service.ReadAlias string:default")
                     .find(want) != std::string::npos;
        })) {
      return;
    }
    throw std::runtime_error("gnome-keyring-daemon did not come up");
  }
  void stop_keyring() { keyring_.reset(); }

  // A shell command's whole output, standard error included.
  std::string shell(const std::string& command) const {
    ChildProcess child({"sh", "-c", command + " 2>&1"}, env());
    child.close_stdin();
    std::string out;
    while (auto line = child.read_line(std::chrono::seconds(30))) out += *line + "\n";
    child.wait();
    return out;
  }

  // One run of the program: each call is {"cmd", "args"}; the replies by
  // position, each {"ok": …} or {"err": …}. Error texts are kept for the
  // trace checks.
  std::vector<nlohmann::json> program(const std::vector<nlohmann::json>& calls) {
    ChildProcess child({std::string(QC_BINARY_DIR) + "/companion-test-driver"}, env());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      nlohmann::json line = calls[i];
      line["id"] = i;
      line["window"] = "main";
      child.write_line(line.dump());
    }
    child.close_stdin();
    std::vector<nlohmann::json> replies(calls.size());
    while (auto line = child.read_line()) {
      auto j = nlohmann::json::parse(*line);
      if (!j.contains("id")) continue;
      const auto id = j["id"].get<std::size_t>();
      j.erase("id");
      if (j.contains("err")) errors_seen_ += j["err"].get<std::string>() + "\n";
      replies.at(id) = std::move(j);
    }
    EXPECT_EQ(child.wait(), 0);
    return replies;
  }

  // The stored settings value, or none.
  std::optional<std::string> setting(const std::string& key) const {
    SqliteFile db(data_dir() / "companion.sqlite3");
    auto rows = db.rows("SELECT value_json FROM settings WHERE key = '" + key + "'");
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }

  // Where the secret must never appear: every file the program wrote (the
  // database with its journals, the debug log) and every error text it answered.
  std::vector<std::string> traces_of(const std::string& secret) const {
    std::vector<std::string> found;
    if (errors_seen_.find(secret) != std::string::npos) found.push_back("an error text");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "data")) {
      if (!entry.is_regular_file()) continue;
      if (read_file(entry.path()).find(secret) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }
  bool debug_log_written() const { return std::filesystem::exists(data_dir() / "debug.log"); }

 private:
  TempDir dir_;
  std::optional<ChildProcess> bus_;
  std::string address_;
  std::optional<ChildProcess> keyring_;
  std::string errors_seen_;
};

}  // namespace test_support
