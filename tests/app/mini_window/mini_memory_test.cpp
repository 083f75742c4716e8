// The mini window's cost in memory and its drawing: its view shares the main
// window's web process, so switching it on adds a few MB, not a second web
// process, and it paints.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// The number of colours in a screenshot of the window titled `title` on
// `display`; 0 when there is no such window. A blank or unpainted window has
// one or two, text many.
int window_colours(const std::string& display, const std::string& title, const std::string& shot) {
  const std::string script =
      "wid=$(timeout 20 xdotool search --sync --onlyvisible --name \"$QC_TITLE\" | head -n1)\n"
      "[ -n \"$wid\" ] || { echo 0; exit 0; }\n"
      "for i in $(seq 1 50); do\n"
      "  import -window \"$wid\" \"$QC_SHOT\" 2>/dev/null\n"
      "  n=$(convert \"$QC_SHOT\" -format %k info: 2>/dev/null || echo 0)\n"
      "  [ \"$n\" -gt 8 ] && break; sleep 0.1\n"
      "done\n"
      "echo $n\n";
  test_support::ChildProcess run({"sh", "-c", script},
                                 {{"DISPLAY", display}, {"QC_TITLE", "^" + title + "$"}, {"QC_SHOT", shot}});
  const auto line = run.read_line(std::chrono::seconds(60));
  run.wait(std::chrono::seconds(10));
  return line ? std::atoi(line->c_str()) : 0;
}

// Drawn as a writer's desktop draws it (the engine free to composite) and
// as the other tests draw (compositing off for the whole program): the mini
// window paints, the main window's page keeps answering in the one web
// process, and the mini window costs a few MB.
TEST(MiniWindowMemory, SwitchingItOnPaintsAndAddsLittle) {
  for (const char* compositing_off : {"0", "1"}) {
    SCOPED_TRACE(std::string("WEBKIT_DISABLE_COMPOSITING_MODE=") + compositing_off);
    test_support::TempDir dir;
    test_support::SessionBus bus;
    test_support::VirtualDisplay display;
    Host host(dir, bus, display.name(), {{"WEBKIT_DISABLE_COMPOSITING_MODE", compositing_off}});
    ASSERT_TRUE(host.wait_loaded("main"));
    const long off = settled_pss_kb(host.pid());
    const int web_off = web_processes(host.pid());
    ASSERT_EQ(host.open("mini")["ok"], true);
    ASSERT_TRUE(host.wait_loaded("mini"));
    const long on = settled_pss_kb(host.pid());
    RecordProperty(std::string("pss_off_kb_compositing_off_") + compositing_off, std::to_string(off));
    RecordProperty(std::string("pss_on_kb_compositing_off_") + compositing_off, std::to_string(on));
    EXPECT_GT(window_colours(display.name(), "Quillory", (dir / "mini.png").string()), 8);
    EXPECT_EQ(host.js("return 6 * 7;")["ok"], 42);
    EXPECT_EQ(web_processes(host.pid()), web_off);
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer the program's own heap (redzones, quarantine) says
    // nothing about what the window costs a writer.
    EXPECT_LT(on - off, 20 * 1024) << "off " << off << " kB, on " << on << " kB";
#endif
    EXPECT_EQ(host.quit(), 0);
  }
}

}  // namespace
