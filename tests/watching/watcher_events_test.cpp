#include "watching/watcher_events.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "helpers/log_capture.hpp"
#include "host/app_handle.hpp"
#include "watching/watcher_support.hpp"
#include "watching/watcher_test_sink.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// ordered_json gives its keys back in the order they were inserted. A plain json object would sort
// them and hide a changed order.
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
  // The expected keys are in output order, so moving a field in to_json fails its row. The "binder
  // change" row looks inside the changes array, whose objects the row above does not check.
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
  // Fractions of a second are cut off, not rounded, so 999 ms adds nothing. Times before 1970 are
  // held at 0 instead of giving a negative number.
  const Case cases[] = {
      {"whole seconds", system_clock::time_point{} + 1'700'000'000s + 999ms, "1700000000s"},
      {"the epoch", system_clock::time_point{}, "0s"},
      {"before 1970", system_clock::time_point{} - 5s, "0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watching::timestamp_text(c.at), c.text);
  }
  // The byte FF can never occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the
  // path can still go into a JSON payload.
  EXPECT_EQ(watching::path_text(std::string("/w/a\xff.fdx")), "/w/a\xEF\xBF\xBD.fdx");
}

watching::StopChannel make_channel() {
  auto made = watching::StopChannel::make();
  // The exception ends the calling test as a failure and carries the system's reason; without a
  // channel there is nothing to test.
  if (!made.ok()) throw std::runtime_error("eventfd: " + made.error().message());
  return std::move(made).value();
}

// Waits for `fd` to be readable, up to `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 1 when the one descriptor is ready, 0 on a timeout and -1 on an error, so the
  // last two both read as not readable. A limit of 0 looks once without waiting.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(StopChannel, EachMessageIsTakenOnceAndWakesTheReceiver) {
  auto channel = make_channel();
  EXPECT_FALSE(channel.receiver.try_recv());
  EXPECT_FALSE(readable_within(channel.receiver.fd(), 0ms));
  // Two sends before the first take: messages are counted, not merged. The descriptor must stay
  // readable until the last one is taken, or a loop sleeping in poll would miss it.
  channel.sender.send();
  channel.sender.send();
  EXPECT_TRUE(readable_within(channel.receiver.fd(), 0ms));
  EXPECT_TRUE(channel.receiver.try_recv());
  EXPECT_TRUE(readable_within(channel.receiver.fd(), 0ms)) << "one message is still waiting";
  EXPECT_TRUE(channel.receiver.try_recv());
  EXPECT_FALSE(channel.receiver.try_recv());
  EXPECT_FALSE(readable_within(channel.receiver.fd(), 0ms));
}

TEST(WatcherHandle, EpochReassignedWhileRunningAndStopEndsTheThread) {
  watcher_test::RecordingSink sink;
  host::AppHandle app(sink);
  auto channel = make_channel();
  auto epoch = watching::watcher_epoch::WatcherEpoch::make(4);
  std::counting_semaphore<> go(0);
  // The thread shares ownership of the promise, so it can still set it after the handle, which
  // does not join on stop(), has been used up.
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_future = ended->get_future();
  // A stand-in loop: one failure per step the test allows, stamped from the
  // cell, until a stop message.
  std::thread thread([receiver = channel.receiver, cell = epoch, &app, &go, ended]() mutable {
    // The loop waits for a permit before each look at the channel, so one release gives either
    // exactly one event or the end of the loop. The cell is read anew for each event, which is how
    // a reassigned epoch gets in.
    for (go.acquire(); !receiver.try_recv(); go.acquire()) watching::emit_failure(app, "/p", "c", "m", cell.load());
    ended->set_value();
  });
  watching::WatcherHandle handle(channel.sender, std::move(thread), epoch);
  // Allows one step and waits up to 2 s for its event. It returns the number of events seen, so a
  // missing event shows as a wrong count and does not hang the test.
  const auto step = [&](std::size_t events) {
    go.release();
    return sink.wait(2000ms, [&](const auto& all) { return all.size() >= events; }).size();
  };
  EXPECT_EQ(step(1), 1u);
  handle.epoch().store(7);
  EXPECT_EQ(step(2), 2u);
  std::move(handle).stop();
  go.release();
  EXPECT_EQ(ended_future.wait_for(2s), std::future_status::ready);

  const auto events = sink.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["transition_epoch"], 4);
  EXPECT_EQ(events[1].payload["transition_epoch"], 7);
}

TEST(WatcherHandle, StopAfterTheThreadEndedAndDroppingKeepsItRunning) {
  auto finished = make_channel();
  auto body_done = std::make_shared<std::promise<void>>();
  auto body_future = body_done->get_future();
  watching::WatcherHandle done(finished.sender, std::thread([body_done] { body_done->set_value(); }),
                               watching::watcher_epoch::WatcherEpoch::make(1));
  // Makes sure the thread's body is over before stop(), which must then neither fail nor wait
  // although nobody will read the message.
  body_future.wait();
  std::move(done).stop();

  // A stand-in loop that waits for its stop channel, or for a nudge from the
  // test, which makes it look at the channel again.
  auto channel = make_channel();
  auto nudge = make_channel();
  auto looked_after_drop = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  auto looked_future = looked_after_drop->get_future();
  auto ended_future = ended->get_future();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto stand_in = [receiver = channel.receiver, nudged = nudge.receiver, dropped, looked_after_drop, ended]() mutable {
    while (!receiver.try_recv()) {
      // Sleeps without a time limit until either channel has a message, so the loop can only move
      // on when the test sends one.
      pollfd wake[] = {{receiver.fd(), POLLIN, 0}, {nudged.fd(), POLLIN, 0}};
      ::poll(wake, 2, -1);
      // Fulfilled only if the handle was already gone when the nudge was taken, which proves a
      // turn of the loop after the drop. The test must send a single nudge, because setting a
      // promise twice throws.
      if (nudged.try_recv() && *dropped) looked_after_drop->set_value();
    }
    ended->set_value();
  };
  {
    // The handle is destroyed at the end of this block. That must let the thread go on by itself;
    // destroying a std::thread that is still joinable would end the program.
    watching::WatcherHandle dropped_handle(channel.sender, std::thread(std::move(stand_in)),
                                           watching::watcher_epoch::WatcherEpoch::make(1));
  }
  *dropped = true;
  // Sent after the flag is set, so the loop is sure to find it true when it takes the nudge.
  nudge.sender.send();
  ASSERT_EQ(looked_future.wait_for(2s), std::future_status::ready);
  // The loop has looked at its channel since the drop and is still running, so dropping the handle
  // sent no stop message.
  EXPECT_NE(ended_future.wait_for(0s), std::future_status::ready);
  // Only a stop message ends it, even with no handle left.
  channel.sender.send();
  EXPECT_EQ(ended_future.wait_for(2s), std::future_status::ready);
}

TEST(EmitNewConflicts, ReportsEachPathAndEmptiesTheList) {
  watcher_test::RecordingSink sink;
  host::AppHandle app(sink);
  auto* capture = test_support::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  // Throws away lines logged earlier, so the counts below belong to this test's calls alone.
  capture->take();

  std::vector<std::filesystem::path> none;
  watching::emit_new_conflicts(app, none, 2);
  EXPECT_TRUE(sink.take().empty());
  EXPECT_TRUE(capture->take().empty());

  // The first name contains a byte that is not UTF-8, the second is an ordinary conflicted copy;
  // they take different routes below.
  std::vector<std::filesystem::path> conflicts{std::string("/w/bad\xff (conflict).fdx"),
                                               "/w/Play (conflicted copy).fdx"};
  watching::emit_new_conflicts(app, conflicts, 2);
  // The caller's list is emptied by the call, so a conflict already reported is not reported again
  // the next time.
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
  // Two events but one log line: the path that cannot be read as text is not logged as a conflict.
  // The check compares only the start of the line, so what follows "path#" is left open.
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
