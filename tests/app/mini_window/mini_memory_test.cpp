// The mini window's cost in memory: its view shares the main window's web
// process, so switching it on adds a few MB, not a second web process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "helpers/window_host.hpp"

namespace {

using test_support::Host;

// Proportional set size, in kB, of every process in the program's process
// group: the program and the web engine's processes it started.
long group_pss_kb(pid_t group) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) != group) continue;
    std::ifstream rollup(entry.path() / "smaps_rollup");
    for (std::string key; rollup >> key;) {
      long kb = 0;
      if (key == "Pss:" && rollup >> kb) {
        total += kb;
        break;
      }
      rollup.ignore(1 << 16, '\n');
    }
  }
  return total;
}

// The smallest of a few readings once the page has settled: transient
// allocations of loading are not what the window costs.
long settled_pss_kb(pid_t group) {
  long least = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const long now = group_pss_kb(group);
    if (i == 0 || now < least) least = now;
  }
  return least;
}

TEST(MiniWindowMemory, SwitchingItOnAddsLittle) {
  test_support::TempDir dir;
  test_support::SessionBus bus;
  test_support::VirtualDisplay display;
  Host host(dir, bus, display.name());
  ASSERT_TRUE(host.wait_loaded("main"));
  const long off = settled_pss_kb(host.pid());
  ASSERT_EQ(host.open("mini")["ok"], true);
  ASSERT_TRUE(host.wait_loaded("mini"));
  const long on = settled_pss_kb(host.pid());
  RecordProperty("pss_off_kb", std::to_string(off));
  RecordProperty("pss_on_kb", std::to_string(on));
  EXPECT_LT(on - off, 20 * 1024) << "off " << off << " kB, on " << on << " kB";
  EXPECT_EQ(host.quit(), 0);
}

}  // namespace
