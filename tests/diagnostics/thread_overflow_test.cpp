// A stack overflow on any thread, in a child process with the real crash
// hook: on threads the program starts, on threads its libraries start
// (a raw pthread, GLib's threads and pool) and on the first thread, the
// process ends with the signal and leaves its crash marker.
#include <gtest/gtest.h>

#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

#include "diagnostics/panic_handler.hpp"
#include "helpers/temp_dir.hpp"
#include "host/thread_pool.hpp"
#include "support/build_info.hpp"
#include "support/thread_start.hpp"
#include "watching/watcher_events.hpp"

namespace {

volatile int g_depth_never_reached = -1;

// Recurses until the thread's stack is gone; each frame holds a little data
// so the compiler cannot fold the recursion into a loop.
int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == g_depth_never_reached) return frame[0];
  return overflow(depth + 1) + frame[0];
}

void run_forever() {
  for (;;) ::pause();
}

void* overflow_routine(void*) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(overflow(0))); }

TEST(ThreadOverflow, LeavesACrashMarkerOnEveryThread) {
  struct Case {
    const char* name;
    std::function<void()> start_and_wait;
  };
  const Case cases[] = {
      {"a worker of the thread pool",
       [] {
         host::ThreadPool pool(2);
         pool.post([] { overflow(0); });
         run_forever();
       }},
      {"a watcher thread",
       [] {
         auto handle = watching::spawn_watcher(watching::watcher_epoch::WatcherEpoch::make(1),
                                               [](watching::StopReceiver) { overflow(0); });
         run_forever();
       }},
      {"any started thread", [] { support::start_thread([] { overflow(0); }).join(); }},
      {"a raw pthread",
       [] {
         pthread_t thread;
         ASSERT_EQ(::pthread_create(&thread, nullptr, overflow_routine, nullptr), 0);
         ::pthread_join(thread, nullptr);
       }},
      {"a GLib thread", [] { g_thread_join(g_thread_new("overflowing", overflow_routine, nullptr)); }},
      {"a worker of GLib's thread pool",
       [] {
         GThreadPool* pool = g_thread_pool_new([](gpointer, gpointer) { overflow(0); }, nullptr, 1, FALSE, nullptr);
         g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr);
         run_forever();
       }},
      {"the first thread", [] { overflow(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir data;
    EXPECT_EXIT(
        {
          ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
          diagnostics::panic_handler::setup_panic_handler();
          c.start_and_wait();
          std::_Exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
    const std::string marker = test_support::read_file(data / "com.quillory.companion/crash_marker");
    EXPECT_TRUE(marker.starts_with(std::string("other\tunknown\t") + support::build_info::kVersion + "\t")) << marker;
  }
}

// A thread that had an alternate stack (a sanitizer's) has it again once the
// program's own is gone; one that had none has none.
TEST(ThreadOverflow, SignalStackPutsBackWhatTheThreadHad) {
  support::start_thread([] {
    stack_t had{};
    ASSERT_EQ(::sigaltstack(nullptr, &had), 0);
    static char earlier[64 * 1024];
    stack_t mine{};
    mine.ss_sp = earlier;
    mine.ss_size = sizeof earlier;
    for (const stack_t* before : {&had, &mine}) {
      ASSERT_EQ(::sigaltstack(before, nullptr), 0);
      stack_t now{};
      {
        const support::SignalStack stack;
        ASSERT_TRUE(stack.installed());
        ASSERT_EQ(::sigaltstack(nullptr, &now), 0);
        EXPECT_NE(now.ss_sp, before->ss_sp);
      }
      ASSERT_EQ(::sigaltstack(nullptr, &now), 0);
      EXPECT_EQ(now.ss_sp, before->ss_sp);
      EXPECT_EQ(now.ss_size, before->ss_size);
    }
    ASSERT_EQ(::sigaltstack(&had, nullptr), 0);
  }).join();
}

}  // namespace
