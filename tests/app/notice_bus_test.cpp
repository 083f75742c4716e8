// The desktop notification through libnotify on a session bus of the test's
// own: with dunst activatable on it, and with no notification service at all.
// Each test runs in its own process (one ctest entry per test), so pointing
// the session bus address at the private bus reaches libnotify's connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/notice.hpp"
#include "helpers/child_process.hpp"
#include "shell_fixture.hpp"

namespace {

using test_support::ChildProcess;
using namespace std::chrono_literals;

class AfterGrace : public app::notice::Clock {
 public:
  std::uint64_t unix_now() const override { return 1'700'000'000; }
  std::uint64_t seconds_since_start() const override { return 3600; }
};

// A session bus that knows no activatable services.
class BareBus {
 public:
  explicit BareBus(const std::filesystem::path& dir) {
    const auto config = dir / "bare-bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    daemon_.emplace(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{});
    auto line = daemon_->read_line(20s);
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = *line;
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

class NoticeBus : public shell_test::ShellTest {};

TEST_F(NoticeBus, DunstShowsQuilloryAndTheCount) {
  test_support::SessionBus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ChildProcess monitor(
      {"dbus-monitor", "--address", bus.address(), "interface='org.freedesktop.Notifications',member='Notify'"}, {});
  // The monitor is listening once the bus has taken its name back: that
  // NameLost answers its BecomeMonitor, whose match rule is then in place.
  while (auto line = monitor.read_line(20s)) {
    if (line->find("member=NameLost") != std::string::npos) break;
  }

  set("notifications", "1");
  EXPECT_EQ(app::notice::notify_new_findings(app_, 3, AfterGrace(), app::notice::show_desktop_notification),
            app::notice::Outcome::Sent);
  EXPECT_EQ(get("notice_sent_at"), "[1700000000]");

  std::vector<std::string> strings;
  bool in_notify = false;
  while (auto line = monitor.read_line(20s)) {
    if (line->find("member=Notify") != std::string::npos) in_notify = true;
    const auto q = line->find("string \"");
    if (in_notify && q != std::string::npos) strings.push_back(line->substr(q + 8));
    if (strings.size() == 4) break;
  }
  // Notify(app_name, replaces_id, icon, summary, body, ...)
  ASSERT_GE(strings.size(), 4u);
  EXPECT_EQ(strings[2], "Quillory\"");
  EXPECT_EQ(strings[3], "Quillory found 3 things to look at.\"");
}

TEST_F(NoticeBus, NoServiceAnswersUnavailableAndSwitchesOff) {
  BareBus bus(dir_.path());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  set("notifications", "1");
  EXPECT_EQ(app::notice::notify_new_findings(app_, 2, AfterGrace(), app::notice::show_desktop_notification),
            app::notice::Outcome::Unavailable);
  EXPECT_EQ(get("notifications"), "0");
  EXPECT_EQ(get("notice_sent_at"), std::nullopt);
  EXPECT_EQ(sink_.events(),
            (std::vector<shell_test::json>{shell_test::json::array({"*", "notice:setting-changed", "unavailable"})}));
}

}  // namespace
