#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/command_table.hpp"
#include "host/acl.hpp"
#include "host/dispatch.hpp"
#include "sync/registry_commands.hpp"

// Commands that exist only to exercise dispatch from tests, the test driver
// and the window test host. Never part of the program's table.
namespace test_commands {

struct Counter {
  int value = 41;
};

// Named gates, opened once and for good; any thread. Never destroyed: a
// pool thread may still wait on one as the process ends.
class Gates {
 public:
  void open(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      opened_.insert(name);
    }
    cv_.notify_all();
  }
  // Whether `name` was opened within `limit`.
  bool wait(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return opened_.contains(name); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> opened_;
};

inline Gates& gates() {
  static auto* all = new Gates;
  return *all;
}

// Recurses until the stack runs out; the sum keeps every frame alive.
inline std::size_t deepen(std::size_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == SIZE_MAX) return 0;
  return deepen(depth + 1) + static_cast<std::size_t>(frame[0]);
}

inline void register_all(host::Dispatcher& d) {
  using namespace host;
  using namespace host::args;
  d.add(command(
      "test_echo_args", Mode::Sync,
      [](const Call&, std::string text, bool flag, std::uint64_t count, std::uint32_t small,
         std::optional<std::int64_t> delta, std::optional<std::vector<std::string>> tags,
         std::optional<json> extra) -> Reply {
        json out = json::object();
        out["text"] = text;
        out["flag"] = flag;
        out["count"] = count;
        out["small"] = small;
        out["delta"] = delta ? json(*delta) : json();
        out["tags"] = tags ? json(*tags) : json();
        out["extra"] = extra ? *extra : json();
        return out;
      },
      string("text"), boolean("flag"), u64("count"), u32("small"), optional(i64("delta")), optional(strings("tags")),
      optional(value("extra"))));
  // Waits on the blocking pool until its gate is opened (for at most `ms`),
  // so a test that opens the gates decides in which order replies cross.
  d.add(command(
      "test_gate_async", Mode::Async,
      [](const Call& c, std::uint64_t ms, std::string tag, std::string gate) -> Reply {
        const bool opened = c.app.runtime().run_blocking(
            [&] { return gates().wait(gate, std::chrono::milliseconds(ms)); });
        return json(opened ? tag : "gate " + gate + " stayed shut");
      },
      u64("ms"), string("tag"), string("gate")));
  d.add(command(
      "test_open_gate", Mode::Sync,
      [](const Call&, std::string gate) -> Reply {
        gates().open(gate);
        return json();
      },
      string("gate")));
  d.add(command(
      "test_emit", Mode::Sync,
      [](const Call& c, std::string event, json payload, std::optional<std::string> window) -> Reply {
        if (window) {
          c.app.emit_to(*window, event, payload);
        } else {
          c.app.emit(event, payload);
        }
        return json();
      },
      string("event"), value("payload"), optional(string("window"))));
  d.add(command(
      "test_counter", Mode::Sync,
      [](const Call&, std::string, std::shared_ptr<Counter> counter) -> Reply { return json(++counter->value); },
      string("label"), host::args::state<Counter>()));
  // Starts a path's watcher the way a failed source removal restores it.
  d.add(command(
      "test_start_watcher", Mode::Sync,
      [](const Call& c, std::string path, std::uint64_t epoch,
         std::shared_ptr<syncing::sources::SourceRemovalHooks> hooks) -> Reply {
        return null_or(hooks->start_watcher(c.app, path, epoch));
      },
      string("path"), u64("ownerEpoch"), host::args::state<syncing::sources::SourceRemovalHooks>()));
  // Raises a fatal signal on a thread of its own; the process ends with it.
  d.add(command(
      "test_crash_thread", Mode::Sync,
      [](const Call&, std::string which) -> Reply {
        const int signo = which == "SIGFPE" ? SIGFPE : which == "SIGABRT" ? SIGABRT : SIGSEGV;
        std::thread([signo] { ::raise(signo); }).join();
        return json("survived");
      },
      string("signal")));
  // Exhausts the calling thread's stack (in a window: the main thread's).
  d.add(command("test_overflow_stack", Mode::Sync, [](const Call&) -> Reply { return json(deepen(0)); }));
  // Throws out of a thread, which ends the process through std::terminate.
  d.add(command(
      "test_throw_thread", Mode::Sync,
      [](const Call&, std::string message) -> Reply {
        std::thread([message] { throw std::runtime_error(message); }).join();
        return json("survived");
      },
      string("message")));
}

// The program's table plus the test commands, these for window "main" only.
inline host::Acl acl() {
  auto acl = app::command_table::acl();
  host::Dispatcher tests;
  register_all(tests);
  acl.grant_commands(tests);
  return acl;
}

}  // namespace test_commands
