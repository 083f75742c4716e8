#include "state/core_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "store/db_settings.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AccountTransition, EpochsCountUpFromZeroAndSerialiseAsOrderedObject) {
  state::CoreState app;
  EXPECT_EQ(*app.current_account_transition_epoch(), 0u);
  auto first = app.begin_account_transition();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (state::TransitionEpochs{0, 1}));
  auto second = app.begin_account_transition();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (state::TransitionEpochs{1, 2}));
  EXPECT_EQ(state::to_json(*second).dump(), R"({"previousEpoch":1,"currentEpoch":2})");
  EXPECT_EQ(*app.current_account_transition_epoch(), 2u);
}

TEST(AccountTransition, ExpectedEpochMustBeCurrent) {
  state::CoreState app;
  ASSERT_TRUE(app.begin_account_transition().ok());
  ASSERT_TRUE(app.begin_account_transition().ok());
  struct Case {
    std::optional<std::uint64_t> expected;
    const char* error;  // nullptr: taken
  };
  for (const Case& c : {Case{2, nullptr}, Case{std::nullopt, nullptr}, Case{1, "stale account transition"},
                        Case{3, "stale account transition"}}) {
    auto guard = app.lock_account_transition(c.expected);
    if (c.error == nullptr) {
      ASSERT_TRUE(guard.ok()) << guard.error();
      EXPECT_EQ(guard->epoch(), 2u);
    } else {
      ASSERT_FALSE(guard.ok());
      EXPECT_EQ(guard.error(), c.error);
    }
  }
}

TEST(AccountTransition, OneShotOperationsFailAtOnceWhileAnotherThreadHoldsTheLock) {
  state::CoreState app;
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = app.lock_account_transition(std::nullopt);
    EXPECT_TRUE(guard.ok());
    held.set_value();
    if (guard.ok()) release.get_future().wait();
  });
  held.get_future().wait();

  const auto start = Clock::now();
  auto begun = app.begin_account_transition();
  auto read = app.current_account_transition_epoch();
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error(), "account transition busy; try again");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "account transition busy; try again");

  release.set_value();
  holder.join();
  EXPECT_EQ(*app.begin_account_transition(), (state::TransitionEpochs{0, 1}));
}

// A holder that keeps the lock past the limit makes a waiter give up after
// about two seconds; one that lets go after one second lets the waiter in.
TEST(AccountTransition, WaiterGivesUpAfterTwoSecondsButGetsALockReleasedSooner) {
  state::CoreState app;
  for (const auto hold : {2500ms, 1000ms}) {
    std::promise<void> held;
    std::thread holder([&] {
      auto guard = app.lock_account_transition(std::nullopt);
      EXPECT_TRUE(guard.ok());
      held.set_value();
      // The hold is real time: the waiter's limit is the steady clock's.
      if (guard.ok()) std::this_thread::sleep_for(hold);
    });
    held.get_future().wait();
    const auto start = Clock::now();
    auto guard = app.lock_account_transition(0);
    const auto waited = Clock::now() - start;
    if (hold > 2s) {
      ASSERT_FALSE(guard.ok());
      EXPECT_EQ(guard.error(), "account transition busy; try again");
      EXPECT_GE(waited, 1950ms);
      EXPECT_LT(waited, 4000ms);  // loose: a loaded machine may wake the waiter late
    } else {
      EXPECT_TRUE(guard.ok()) << guard.error();
      EXPECT_GE(waited, 800ms);
      EXPECT_LT(waited, 1900ms);
    }
    if (guard.ok()) guard->unlock();
    holder.join();
  }
}

TEST(AccountTransition, ExhaustedEpochStaysUnchanged) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  state::CoreState app(kMax - 1);
  EXPECT_EQ(*app.begin_account_transition(), (state::TransitionEpochs{kMax - 1, kMax}));
  auto again = app.begin_account_transition();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "account transition epoch exhausted");
  EXPECT_EQ(*app.current_account_transition_epoch(), kMax);
}

// A sync that records its result after an account switch is refused.
TEST(AccountTransition, SecondTakeAfterASwitchInBetweenIsStale) {
  state::CoreState app;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.begin_account_transition().ok());
  {
    auto first = app.lock_account_transition(3);
    ASSERT_TRUE(first.ok());
  }
  std::thread switcher([&] { EXPECT_TRUE(app.begin_account_transition().ok()); });
  switcher.join();
  auto second = app.lock_account_transition(3);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "stale account transition");
}

TEST(AccountTransition, FailureInsideTheGuardPoisonsEveryLaterUse) {
  state::CoreState app;
  std::thread failing([&] {
    try {
      auto guard = app.lock_account_transition(std::nullopt);
      ASSERT_TRUE(guard.ok());
      throw std::runtime_error("command failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  const std::string poisoned = "poisoned lock: another task failed inside";
  auto lock = app.lock_account_transition(0);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), poisoned);
  EXPECT_EQ(app.begin_account_transition().error(), poisoned);
  EXPECT_EQ(app.current_account_transition_epoch().error(), poisoned);
}

TEST(PoisonMutex, OnlyUnwindingPoisonsAndTheCallerNamesTheRefusal) {
  support::poison::Mutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
  }
  try {
    auto g = m.lock();
    try {
      throw std::logic_error("caught inside");
    } catch (const std::logic_error&) {
    }
    EXPECT_FALSE(m.is_poisoned());
    **g = 3;
    throw std::runtime_error("escapes");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(m.lock().error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(m.lock("db lock poisoned").error(), "db lock poisoned");
}

// The one way to the store answers a poisoned mutex and a missing store with
// the caller's texts before the body runs, and runs the body on an open store
// (under the transition lock first, in the transition form).
TEST(StoreAccess, EachCaseAnswersWithTheCallersTextOrRunsTheBody) {
  constexpr state::StoreTexts kTexts{"poisoned text", "unavailable text"};
  test_support::TempDir dir;
  enum class Slot { Open, Empty, Poisoned };
  struct Case {
    const char* name;
    Slot slot;
    const char* error;  // nullptr: the body ran
  };
  for (const Case& c : {Case{"open store", Slot::Open, nullptr}, Case{"no store", Slot::Empty, "unavailable text"},
                        Case{"poisoned mutex", Slot::Poisoned, "poisoned text"}}) {
    SCOPED_TRACE(c.name);
    state::CoreState app;
    if (c.slot == Slot::Open) {
      auto opened = db::Db::open((dir / "companion.sqlite3").string());
      ASSERT_TRUE(opened.ok());
      **app.db.lock() = std::move(opened).value();
    }
    if (c.slot == Slot::Poisoned) {
      try {
        auto held = app.db.lock();
        throw std::runtime_error("fails while holding the store");
      } catch (const std::runtime_error&) {
      }
    }
    int runs = 0;
    auto body = [&](db::Db& db) -> Result<int> {
      ++runs;
      if (auto written = db.settings().set_setting("k", "v"); !written) return db::store_error(written.error());
      return 7;
    };

    auto plain = state::with_store(app, kTexts, body);
    auto framed = state::with_transition_and_store(app, std::nullopt, kTexts, [&](db::Db& db) -> Result<int> {
      // The transition lock is held while the body runs.
      auto busy = app.begin_account_transition();
      EXPECT_FALSE(busy.ok());
      return body(db);
    });
    const bool opened = state::with_open_store(app, [&](db::Db&) { ++runs; });
    if (c.error == nullptr) {
      ASSERT_TRUE(plain.ok()) << plain.error();
      ASSERT_TRUE(framed.ok()) << framed.error();
      EXPECT_EQ(*plain + *framed, 14);
      EXPECT_TRUE(opened);
      EXPECT_EQ(runs, 3);
    } else {
      EXPECT_EQ(plain.error(), c.error);
      EXPECT_EQ(framed.error(), c.error);
      EXPECT_FALSE(opened);
      EXPECT_EQ(runs, 0);
    }
    // Released on every way out.
    EXPECT_TRUE(app.begin_account_transition().ok());
  }
}

// The transition form refuses a stale epoch before it reaches the store.
TEST(StoreAccess, TransitionFormPassesTheLocksTextsOnBeforeTheStore) {
  state::CoreState app;
  ASSERT_TRUE(app.begin_account_transition().ok());
  bool ran = false;
  auto r = state::with_transition_and_store(app, 0, {"poisoned", "unavailable"}, [&](db::Db&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_EQ(r.error(), "stale account transition");
  EXPECT_FALSE(ran);
}

}  // namespace

namespace {

// A store that could not be opened at start (its folder was missing, as a
// full disk or a lost permission leaves it) is opened by the first store
// command after the cause is gone, with no restart; until then each command
// answers its own text and the report says why. After close_store nothing
// reopens it.
TEST(StoreAccess, StoreMissingAtStartIsOpenedWhenItCanBe) {
  test_support::TempDir dir;
  const std::string path = (dir / "later" / "companion.sqlite3").string();
  state::CoreState app;
  {
    auto opening = app.store_opening.lock();
    ASSERT_TRUE(opening.ok());
    (*opening)->open = [path] { return db::open_store(path, std::chrono::system_clock::now()); };
  }
  const state::StoreTexts texts{"poisoned", "no store"};
  auto read = [&] {
    return state::with_store(app, texts, [](db::Db& db) -> Result<std::string> {
      auto v = db.settings().get_setting("k");
      if (!v) return db::store_error(v.error());
      return v->value_or("<none>");
    });
  };

  auto before = read();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "no store");
  EXPECT_EQ(state::store_report(app).fault, db::StoreFault::Unavailable);

  std::filesystem::create_directories(dir / "later");
  auto after = read();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, "<none>");
  const db::StoreReport report = state::store_report(app);
  EXPECT_EQ(report.fault, db::StoreFault::None);
  EXPECT_EQ(report.path, path);

  state::close_store(app);
  auto closed = read();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "no store");
}

}  // namespace
