// What a page may ask to listen to: bounded per window and event, so a page
// registering listeners without end cannot grow the program without end.
#include <gtest/gtest.h>

#include <string>

#include "host/router.hpp"

namespace {

using host::EventHub;

TEST(EventHub, ListenersAreBoundedPerEventAndPerWindow) {
  EventHub hub;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < EventHub::kPerEvent; ++i) {
    auto id = hub.listen("main", "watcher:error");
    ASSERT_TRUE(id.ok()) << i;
    ids.push_back(*id);
  }
  EXPECT_EQ(hub.listen("main", "watcher:error").error(), "too many listeners for this event");
  // Other events and other windows have room of their own.
  EXPECT_TRUE(hub.listen("main", "sync:status").ok());
  EXPECT_TRUE(hub.listen("mini", "watcher:error").ok());
  // A listener let go makes room for one more.
  hub.unlisten("main", ids.front());
  EXPECT_TRUE(hub.listen("main", "watcher:error").ok());
  EXPECT_EQ(hub.listen("main", "watcher:error").error(), "too many listeners for this event");

  // Many events, each within its own bound, meet the window's.
  std::size_t taken = EventHub::kPerEvent + 1;
  for (int event = 0; taken < EventHub::kPerWindow; ++event) {
    for (std::size_t i = 0; i < EventHub::kPerEvent && taken < EventHub::kPerWindow; ++i, ++taken) {
      ASSERT_TRUE(hub.listen("main", "event-" + std::to_string(event)).ok()) << taken;
    }
  }
  EXPECT_EQ(hub.listen("main", "another").error(), "too many listeners in this window");
  EXPECT_TRUE(hub.listening("main", "watcher:error"));
  EXPECT_TRUE(hub.listen("mini", "another").ok());

  // A page that goes away (closed or reloaded) takes its listeners with it.
  hub.forget("main");
  EXPECT_FALSE(hub.listening("main", "watcher:error"));
  EXPECT_TRUE(hub.listen("main", "another").ok());
}

}  // namespace
