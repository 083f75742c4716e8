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
#include <vector>

#include "helpers/window_host.hpp"

namespace {

using test_support::Host;

// The /proc folders of every process in the program's process group: the
// program and the web engine's processes it started.
std::vector<std::filesystem::path> group_processes(pid_t group) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stoi(name)) == group) out.push_back(entry.path());
  }
  return out;
}

int web_processes(pid_t group) {
  int n = 0;
  for (const auto& p : group_processes(group)) {
    std::ifstream comm(p / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("WebKitWebProces")) ++n;
  }
  return n;
}

// Proportional set size of the whole group, in kB, without the part mapped
// from files: the libraries' pages are shared with every other program using
// them, so their share moves with whatever else runs on the machine.
long group_pss_kb(pid_t group) {
  long total = 0;
  for (const auto& p : group_processes(group)) {
    std::ifstream rollup(p / "smaps_rollup");
    for (std::string key; rollup >> key;) {
      long kb = 0;
      if ((key == "Pss_Anon:" || key == "Pss_Shmem:") && rollup >> kb) total += kb;
      rollup.ignore(1 << 16, '\n');
    }
  }
  return total;
}

// The smallest of several readings once the pages have settled: transient
// allocations of loading and rendering are not what the window costs.
long settled_pss_kb(pid_t group) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long least = 0;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  const int web_off = web_processes(host.pid());
  ASSERT_EQ(host.open("mini")["ok"], true);
  ASSERT_TRUE(host.wait_loaded("mini"));
  const long on = settled_pss_kb(host.pid());
  RecordProperty("pss_off_kb", std::to_string(off));
  RecordProperty("pss_on_kb", std::to_string(on));
  EXPECT_EQ(web_processes(host.pid()), web_off);
#ifndef __SANITIZE_ADDRESS__
  // Under AddressSanitizer the program's own heap (redzones, quarantine) says
  // nothing about what the window costs a writer.
  EXPECT_LT(on - off, 20 * 1024) << "off " << off << " kB, on " << on << " kB";
#endif
  EXPECT_EQ(host.quit(), 0);
}

}  // namespace
