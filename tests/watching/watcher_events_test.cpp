#include "watching/watcher_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helpers/log_capture.hpp"
#include "host/app_handle.hpp"
#include "watching/watcher_support.hpp"
#include "watching/watcher_test_sink.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

TEST(WatcherEvents, PayloadKeysInThePagesOrder) {
  using namespace watching;
  struct Case {
    const char* name;
    ordered_json payload;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"changes detected",
       to_json(ChangesDetectedPayload{"/b", {"u1"}, "h", "1s", 3}),
       {"bundle_path", "changed_uuids", "content_hash", "timestamp", "transition_epoch"}},
      {"binder changed",
       to_json(BinderChangedPayload{"/b", {{"u", "renamed"}}, "h", "1s", 3}),
       {"bundle_path", "changes", "content_hash", "timestamp", "transition_epoch"}},
      {"binder change",
       to_json(BinderChangedPayload{"/b", {{"u", "renamed"}}, "h", "1s", 3})["changes"][0],
       {"uuid", "change"}},
      {"fdx changes",
       to_json(FdxChangesDetectedPayload{"/p.fdx", "h", "1s", 3}),
       {"file_path", "content_hash", "timestamp", "transition_epoch"}},
      {"source presence", to_json(SourcePresencePayload{"/p", "1s", 3}), {"path", "timestamp", "transition_epoch"}},
      {"watcher error",
       to_json(WatcherErrorPayload{"/p", "c", "m", 3}),
       {"path", "code", "message", "transition_epoch"}},
      {"watch signal",
       to_json(WatchSignalPayload{"partial_write", 2, "/p", 3}),
       {"kind", "count", "path", "transition_epoch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(c.payload), c.keys);
  }
}

TEST(WatcherEvents, TimestampsAndPathText) {
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    system_clock::time_point at;
    const char* text;
  };
  const Case cases[] = {
      {"whole seconds", system_clock::time_point{} + 1'700'000'000s + 999ms, "1700000000s"},
      {"the epoch", system_clock::time_point{}, "0s"},
      {"before 1970", system_clock::time_point{} - 5s, "0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watching::timestamp_text(c.at), c.text);
  }
  EXPECT_EQ(watching::path_text(std::string("/w/a\xff.fdx")), "/w/a\xEF\xBF\xBD.fdx");
}

TEST(WatcherHandle, EpochReassignedWhileRunningAndStopEndsTheThread) {
  watcher_test::RecordingSink sink;
  host::AppHandle app(sink);
  auto channel = watching::StopChannel::make();
  auto epoch = watching::watcher_epoch::WatcherEpoch::make(4);
  std::atomic<int> emitted{0};
  std::atomic<bool> ended{false};
  // A stand-in loop: one failure per poll, stamped from the cell, until a stop message.
  std::thread thread([receiver = channel.receiver, cell = epoch, &app, &emitted, &ended]() mutable {
    while (!receiver.try_recv()) {
      watching::emit_failure(app, "/p", "c", "m", cell.load());
      ++emitted;
      std::this_thread::sleep_for(2ms);
    }
    ended = true;
  });
  watching::WatcherHandle handle(channel.sender, std::move(thread), epoch);
  while (emitted < 2) std::this_thread::sleep_for(1ms);
  handle.epoch().store(7);
  const int before = emitted.load();
  while (emitted < before + 2) std::this_thread::sleep_for(1ms);
  std::move(handle).stop();
  while (!ended) std::this_thread::sleep_for(1ms);

  const auto events = sink.take();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().payload["transition_epoch"], 4);
  EXPECT_EQ(events.back().payload["transition_epoch"], 7);
  for (std::size_t i = 1; i < events.size(); ++i) {
    // Never back to the old epoch once the new one was seen.
    EXPECT_GE(events[i].payload["transition_epoch"], events[i - 1].payload["transition_epoch"]);
  }
}

TEST(WatcherHandle, StopAfterTheThreadEndedAndDroppingKeepsItRunning) {
  auto finished = watching::StopChannel::make();
  watching::WatcherHandle done(finished.sender, std::thread([] {}), watching::watcher_epoch::WatcherEpoch::make(1));
  std::this_thread::sleep_for(5ms);
  std::move(done).stop();

  auto channel = watching::StopChannel::make();
  std::atomic<bool> ended{false};
  std::atomic<bool> polled_after_drop{false};
  std::atomic<bool> dropped{false};
  {
    watching::WatcherHandle dropped_handle(
        channel.sender, std::thread([receiver = channel.receiver, &ended, &dropped, &polled_after_drop]() mutable {
          while (!receiver.try_recv()) {
            if (dropped) polled_after_drop = true;
            std::this_thread::sleep_for(1ms);
          }
          ended = true;
        }),
        watching::watcher_epoch::WatcherEpoch::make(1));
  }
  dropped = true;
  while (!polled_after_drop) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ended);
  // Only a stop message ends it, even with no handle left.
  channel.sender.send();
  while (!ended) std::this_thread::sleep_for(1ms);
}

TEST(EmitNewConflicts, ReportsEachPathAndEmptiesTheList) {
  watcher_test::RecordingSink sink;
  host::AppHandle app(sink);
  auto* capture = test_support::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  capture->take();

  std::vector<std::filesystem::path> none;
  watching::emit_new_conflicts(app, none, 2);
  EXPECT_TRUE(sink.take().empty());
  EXPECT_TRUE(capture->take().empty());

  std::vector<std::filesystem::path> conflicts{std::string("/w/bad\xff (conflict).fdx"),
                                               "/w/Play (conflicted copy).fdx"};
  watching::emit_new_conflicts(app, conflicts, 2);
  EXPECT_TRUE(conflicts.empty());
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"path":"","code":"unsupported_path","message":"a file path could not be read as text, so it is not being watched","transition_epoch":2})");
  EXPECT_EQ(
      events[1].payload.dump(),
      R"({"path":"/w/Play (conflicted copy).fdx","code":"cloud_conflict","message":"a cloud service produced a conflicting duplicate of a watched file; the duplicate is skipped","transition_epoch":2})");
  const auto lines = capture->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("INFO quillory_companion::watcher event=cloud.conflict_detected file=path#", 0), 0u);
}

TEST(EventFromResult, ErrorsBecomeAReexaminationOfTheWatchedPath) {
  using watching::file_changes::Kind;
  using watching::file_changes::Notification;
  const std::filesystem::path data = "/w/Novel.scriv/Files/Data";
  struct Case {
    const char* name;
    Outcome<Notification, std::error_code> result;
    Notification expected;
  };
  const Case cases[] = {
      {"read error", std::error_code(EIO, std::generic_category()), Notification{Kind::Other, {data}, false}},
      {"plain notification", Notification{Kind::Modify, {data / "A" / "content.rtf"}, false},
       Notification{Kind::Modify, {data / "A" / "content.rtf"}, false}},
      {"verbatim prefix", Notification{Kind::Create, {R"(\\?\C:\w\x.fdx)"}, false},
       Notification{Kind::Create, {R"(C:\w\x.fdx)"}, false}},
      {"no paths", Notification{Kind::Other, {}, true}, Notification{Kind::Other, {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watching::event_from_result(c.result, data), c.expected);
  }
}

}  // namespace
