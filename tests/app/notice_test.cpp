// Desktop notices: the timing rules over a fixed clock, the switch, the sent
// list and the per-account seen list, on a real store.
#include <gtest/gtest.h>

#include "app/notice.hpp"
#include "shell_fixture.hpp"

namespace {

using shell_test::json;

// Both readings are fixed for the object's life, so ages in the stored list can be tested to the
// exact second, and two calls with the same clock happen at the same moment.
class FixedClock : public app::notice::Clock {
 public:
  FixedClock(std::uint64_t now, std::uint64_t elapsed) : now_(now), elapsed_(elapsed) {}
  std::uint64_t unix_now() const override { return now_; }
  std::uint64_t seconds_since_start() const override { return elapsed_; }

 private:
  std::uint64_t now_, elapsed_;
};

// Shows nothing; remembers what it was asked to show, or fails.
struct StubShow {
  std::vector<std::pair<std::string, std::string>> shown;
  bool fail = false;
  // The returned function holds a pointer to this stub, so the stub must outlive it. It reads
  // `fail` when called, and an empty result means the notice was shown.
  app::notice::Show fn() {
    return [this](const std::string& title, const std::string& body) -> std::optional<app::notice::ShowError> {
      if (fail) return app::notice::ShowError{"ServiceUnknown"};
      shown.emplace_back(title, body);
      return std::nullopt;
    };
  }
};

class Notices : public shell_test::ShellTest {};

constexpr std::uint64_t NOW = 1'700'000'000;

// The cases also fix the order of the checks: focus is looked at before the start delay and the
// daily cap, and the cap before the spacing. Only a notice that was really shown changes the
// stored list.
TEST_F(Notices, TimingRulesDecideWhetherANoticeIsShown) {
  struct Case {
    std::string name;
    std::optional<std::string> switch_value = "1";
    std::uint32_t count = 2;
    bool focused = false;
    std::uint64_t elapsed = 3600;
    std::optional<std::string> sent;  // stored notice_sent_at
    std::string outcome;
    std::optional<std::string> sent_after;  // nothing: unchanged
  };
  // Signed, so that a negative age gives a time in the future.
  auto t = [](std::int64_t ago) { return std::to_string(static_cast<std::int64_t>(NOW) - ago); };
  const std::string now = std::to_string(NOW);
  // Four entries reach the cap; the last is one second short of a day old and therefore still
  // counts.
  const std::string four_recent = "[" + t(100) + "," + t(1000) + "," + t(5000) + "," + t(86399) + "]";
  // The limits are tested from both sides: 59 and 60 seconds after start, 599 and 600 since the
  // last notice, 86399 and 86400 for the day. In "cap before spacing" the newest entry is 100
  // seconds old, so checking the spacing first would answer "held" instead of "dropped". A sent
  // notice also removes day-old entries before adding its own time. One unusable element makes the
  // whole list count as empty.
  const std::vector<Case> cases = {
      {"count 0", "1", 0, false, 3600, std::nullopt, "held", std::nullopt},
      {"switch absent", std::nullopt, 2, false, 3600, std::nullopt, "held", std::nullopt},
      {"switch true is not on", "true", 2, false, 3600, std::nullopt, "held", std::nullopt},
      {"focused wins early and over the cap", "1", 2, true, 10, four_recent, "seen", std::nullopt},
      {"59 s after start", "1", 2, false, 59, std::nullopt, "held", std::nullopt},
      {"60 s after start", "1", 2, false, 60, std::nullopt, "sent", "[" + now + "]"},
      {"sent 599 s ago", "1", 2, false, 3600, "[" + t(599) + "]", "held", std::nullopt},
      {"sent 600 s ago", "1", 2, false, 3600, "[" + t(600) + "]", "sent", "[" + t(600) + "," + now + "]"},
      {"cap before spacing", "1", 2, false, 3600, four_recent, "dropped", std::nullopt},
      {"a day old no longer counts", "1", 2, false, 3600, "[" + t(86400) + "," + t(700) + "]", "sent",
       "[" + t(700) + "," + now + "]"},
      {"three recent and one a day old", "1", 2, false, 3600,
       "[" + t(86400) + "," + t(700) + "," + t(800) + "," + t(900) + "]", "sent",
       "[" + t(700) + "," + t(800) + "," + t(900) + "," + now + "]"},
      {"a time in the future counts as now", "1", 2, false, 3600, "[" + t(-50) + "]", "held", std::nullopt},
      {"fractions count as empty", "1", 2, false, 3600, "[" + t(-50) + ".5]", "sent", "[" + now + "]"},
      {"negatives count as empty", "1", 2, false, 3600, "[-1]", "sent", "[" + now + "]"},
      {"not JSON counts as empty", "1", 2, false, 3600, "nope", "sent", "[" + now + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so a value left by the case before would decide this one.
    del("notifications");
    del("notice_sent_at");
    if (c.switch_value) set("notifications", *c.switch_value);
    if (c.sent) set("notice_sent_at", *c.sent);
    windows_.add("main");
    windows_.set_focused(c.focused ? "main" : "");
    StubShow show;
    const auto outcome = app::notice::notify_new_findings(app_, c.count, FixedClock(NOW, c.elapsed), show.fn());
    EXPECT_EQ(app::notice::name(outcome), c.outcome);
    EXPECT_EQ(show.shown.size(), c.outcome == "sent" ? 1u : 0u);
    // When nothing is sent, the stored text stays exactly as it was, and an absent entry stays
    // absent.
    EXPECT_EQ(get("notice_sent_at"), c.sent_after ? c.sent_after : c.sent);
  }
}

// The clock stands still, so the list is emptied between the two sends; otherwise the second would
// be held for its spacing. The entry "[1]" is far older than a day and would be dropped by a
// successful send, so finding it unchanged shows that a failure leaves the list alone.
TEST_F(Notices, BodySaysHowManyAndAFailureSwitchesNoticesOff) {
  set("notifications", "1");
  StubShow show;
  const FixedClock clock(NOW, 3600);
  EXPECT_EQ(app::notice::notify_new_findings(app_, 1, clock, show.fn()), app::notice::Outcome::Sent);
  set("notice_sent_at", "[]");
  EXPECT_EQ(app::notice::notify_new_findings(app_, 2, clock, show.fn()), app::notice::Outcome::Sent);
  EXPECT_EQ(show.shown,
            (std::vector<std::pair<std::string, std::string>>{{"Quillory", "Quillory found 1 thing to look at."},
                                                              {"Quillory", "Quillory found 2 things to look at."}}));

  set("notice_sent_at", "[1]");
  show.fail = true;
  EXPECT_EQ(app::notice::notify_new_findings(app_, 2, clock, show.fn()), app::notice::Outcome::Unavailable);
  EXPECT_EQ(get("notifications"), "0");
  EXPECT_EQ(get("notice_sent_at"), "[1]");
  EXPECT_EQ(sink_.events(), (std::vector<json>{json::array({"*", "notice:setting-changed", "unavailable"})}));
  // Off now: held without asking again.
  EXPECT_EQ(app::notice::notify_new_findings(app_, 2, clock, show.fn()), app::notice::Outcome::Held);
}

TEST_F(Notices, SeenListPerAccountScope) {
  // A key is stored as the first 16 hex digits of its SHA-256, not as its text.
  EXPECT_EQ(app::notice::hash_key("abc"), "ba7816bf8f01cfea");

  // The repeated "a" is stored once, and the order of first appearance is kept.
  ASSERT_TRUE(app::notice::notice_mark_seen(app_, {"a", "b", "a"}).ok());
  EXPECT_EQ(get("notified_findings"), json({app::notice::hash_key("a"), app::notice::hash_key("b")}).dump());
  // Filtering keeps the caller's order and duplicates, hence "c" twice.
  EXPECT_EQ(app::notice::notice_unseen(app_, {"c", "a", "c", "b", "d"}), (std::vector<std::string>{"c", "c", "d"}));

  // Another account has a list of its own.
  set_scope("0123456789abcdef");
  EXPECT_EQ(app::notice::notice_unseen(app_, {"a"}), std::vector<std::string>{"a"});
  ASSERT_TRUE(app::notice::notice_mark_seen(app_, {"z"}).ok());
  EXPECT_EQ(get("acct:0123456789abcdef:notified_findings"), json({app::notice::hash_key("z")}).dump());

  // The newest 2,000 are kept; only the first 5,000 keys of a call count.
  std::vector<std::string> many;
  // Of k0 to k5999 only k0 to k4999 are taken, and the newest 2,000 of those start at k3000. That
  // pushes out the earlier "z", which counts as unseen again, as does k5000, which was past the
  // limit.
  for (int i = 0; i < 6000; ++i) many.push_back("k" + std::to_string(i));
  ASSERT_TRUE(app::notice::notice_mark_seen(app_, many).ok());
  const auto kept = json::parse(*get("acct:0123456789abcdef:notified_findings"));
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_EQ(kept.front(), app::notice::hash_key("k3000"));
  EXPECT_EQ(kept.back(), app::notice::hash_key("k4999"));
  EXPECT_EQ(app::notice::notice_unseen(app_, {"k4999", "k5000", "z"}), (std::vector<std::string>{"k5000", "z"}));
  // Duplicates use up the limit as well: 5,000 copies of a seen key fill it, so the unseen keys
  // behind them are not reported.
  many.insert(many.begin(), 5000, "k4999");
  EXPECT_TRUE(app::notice::notice_unseen(app_, many).empty());

  // Switching empties the current scope's list only; the event follows the argument.
  EXPECT_EQ(app::notice::set_notifications(app_, true).value(), app::notice::Enable::On);
  EXPECT_EQ(get("notifications"), "1");
  EXPECT_EQ(get("acct:0123456789abcdef:notified_findings"), std::nullopt);
  EXPECT_TRUE(get("notified_findings").has_value());
  EXPECT_EQ(app::notice::set_notifications(app_, false).value(), app::notice::Enable::Off);
  EXPECT_FALSE(app::notice::is_enabled(app_));
  EXPECT_EQ(sink_.events(), (std::vector<json>{json::array({"*", "notice:setting-changed", "on"}),
                                               json::array({"*", "notice:setting-changed", "off"})}));
}

TEST_F(Notices, WithoutAStoreNothingIsReadOrWritten) {
  set("notifications", "1");
  // The switch was on before the store went away, so the held notice below comes from the missing
  // store and not from the switch.
  drop_store();
  StubShow show;
  EXPECT_FALSE(app::notice::is_enabled(app_));
  EXPECT_EQ(app::notice::notify_new_findings(app_, 3, FixedClock(NOW, 3600), show.fn()), app::notice::Outcome::Held);
  // Without a store a key is not reported as unseen, though nothing records it as seen either.
  EXPECT_TRUE(app::notice::notice_unseen(app_, {"a"}).empty());
  EXPECT_TRUE(app::notice::notice_mark_seen(app_, {"a"}).ok());
  // Marking and switching still succeed, and the answer follows the argument even though nothing
  // could be saved.
  EXPECT_EQ(app::notice::set_notifications(app_, true).value(), app::notice::Enable::On);
  EXPECT_TRUE(show.shown.empty());
}

}  // namespace
