#include "app/app_state.hpp"

#include <gtest/gtest.h>

namespace {

struct NoSink : host::EventSink {
  void deliver(const std::string&, const std::string&, const nlohmann::ordered_json&) override {}
};

TEST(AppState, StartsEmptyAndLocksEachPartApart) {
  app::AppState app;
  auto mini = app.last_mini_status.lock();
  auto watchers = app.watchers.lock();
  auto db = app.db.lock();
  ASSERT_TRUE(mini.ok() && watchers.ok() && db.ok());
  EXPECT_FALSE(mini->operator*().has_value());
  EXPECT_TRUE((*watchers)->empty());
  EXPECT_FALSE((*db)->has_value());
}

// Lower subsystems ask the handle for the core state or the registry by their
// own types; both must be the parts of the one installed record.
TEST(AppState, ManagedUnderEachTypeItsPartsAreAskedBy) {
  NoSink sink;
  host::AppHandle handle(sink);
  auto state = std::make_shared<app::AppState>();
  app::manage(handle, state);
  EXPECT_EQ(handle.state<app::AppState>(), state);
  EXPECT_EQ(handle.state<state::CoreState>().get(), static_cast<state::CoreState*>(state.get()));
  EXPECT_EQ(handle.state<watching::Registry>().get(), &state->watchers);
  std::weak_ptr<app::AppState> watch = state;
  state.reset();
  EXPECT_FALSE(watch.expired()) << "the handle keeps the record alive";
}

}  // namespace
