/*
 * Checks how a dispatcher matches command names, reads arguments and delivers replies, using the
 * commands that test_commands registers. Many tests go through Fixture, whose call() turns the
 * reply callback into a value to wait for. Those concerned with the request itself or with
 * asynchronous replies build the request by hand. The rest pin down argument conversion at its
 * limits and the text form of answers.
 */
#include "host/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "helpers/test_commands.hpp"
#include "support/json_text.hpp"

namespace {

using host::json;

// The tests look at replies only, so events are dropped.
struct NoEvents : host::EventSink {
  void deliver(const std::string&, const std::string&, const json&) override {}
};

struct Fixture {
  // Declared before `app`, which is built from it, so the sink also outlives the handle.
  NoEvents sink;
  host::AppHandle app{sink};
  host::Dispatcher d;
  Fixture() { test_commands::register_all(d); }

  // Dispatches and waits for the reply; nothing when the name was not handled.
  std::optional<host::Reply> call(const std::string& name, std::optional<json> payload) {
    // The callback refers to this local promise, so call() must not return before a handled
    // command has replied; f.get() sees to that. A command that never answered would block here,
    // and one that answered twice would make set_value throw.
    std::promise<host::Reply> p;
    auto f = p.get_future();
    host::Request r{name, host::Payload{std::move(payload)}, "main",
                    [&p](host::Reply reply) { p.set_value(std::move(reply)); }};
    if (!d.dispatch(app, r)) return std::nullopt;
    return f.get();
  }
};

TEST(Dispatcher, MatchesNamesByteForByte) {
  Fixture f;
  const json args = {{"label", "x"}};
  // Near misses of a registered name: other case, stray spaces, a shorter and a longer form, and
  // one that continues after a zero byte. That last one needs its explicit length of 14 (12
  // letters, the zero, the x); without it the string would stop at the zero and equal the real
  // name.
  for (const std::string& name :
       std::vector<std::string>{"test_counteR", "Test_counter", "test_counter ", " test_counter", "test-counter",
                                "test_count", "test_counterr", "", "t", std::string("test_counter\0x", 14)}) {
    EXPECT_FALSE(f.call(name, args).has_value()) << name;
  }
  // The state is added only now, since none of the refused names may get as far as needing it. The
  // replies 42 and then 43 show both calls working on one counter.
  f.app.manage(std::make_shared<test_commands::Counter>());
  auto r = f.call("test_counter", args);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(host::reply_value(r->value()), 42);
  // The same state is seen by the next call.
  EXPECT_EQ(host::reply_value(f.call("test_counter", args)->value()), 43);
}

TEST(Dispatcher, UnhandledRequestIsLeftUntouched) {
  Fixture f;
  bool replied = false;
  host::Request r{"nothing_here", host::Payload{json::object()}, "main", [&](host::Reply) { replied = true; }};
  EXPECT_FALSE(f.d.dispatch(f.app, r));
  EXPECT_FALSE(replied);
  // The callback must still be in the request after a refusal, so that the caller can answer it
  // another way.
  ASSERT_TRUE(r.respond);
  EXPECT_EQ(r.name, "nothing_here");
}

TEST(Dispatcher, BytesPayloadNamesTheFirstKey) {
  Fixture f;
  // Here nullopt stands for a bytes payload, which call() passes on as a payload without JSON.
  auto r = f.call("test_echo_args", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(),
            "invalid args `text` for command `test_echo_args`: command test_echo_args expected a value for key text "
            "but the IPC call used a bytes payload");
  // A non-object payload has no members: the first key is missing.
  EXPECT_EQ(f.call("test_echo_args", json::array())->error(),
            "invalid args `text` for command `test_echo_args`: command test_echo_args missing required key text");
}

TEST(Dispatcher, AsyncCommandReturnsBeforeReadingItsArguments) {
  Fixture f;
  std::promise<host::Reply> p;
  auto fut = p.get_future();
  std::atomic<bool> replied{false};
  host::Request r{"test_gate_async", host::Payload{json{{"tag", "t"}}}, "main", [&](host::Reply reply) {
                    // Set before the promise is fulfilled, so it is certain to be true once
                    // fut.get() returns.
                    replied = true;
                    p.set_value(std::move(reply));
                  }};
  // True means only that the name was found. The missing `ms` is reported through the reply, not
  // through this result.
  EXPECT_TRUE(f.d.dispatch(f.app, r));
  const auto reply = fut.get();
  EXPECT_TRUE(replied);
  EXPECT_EQ(reply.error(),
            "invalid args `ms` for command `test_gate_async`: command test_gate_async missing required key ms");
}

TEST(Dispatcher, IntegerKindsAtTheirBounds) {
  using namespace host::args;
  struct Case {
    json value;
    bool u64_ok, u32_ok, i64_ok;
  };
  // Values sit on both sides of each limit: 4294967296 is one past u32, and 9223372036854775808 is
  // one past i64 but still fits u64. The lowest i64 is written as a subtraction because its digits
  // alone do not fit a signed literal. 1.0 is refused although it is whole, since the kind of
  // number counts and not its value.
  const Case cases[] = {
      {0, true, true, true},
      {4294967295ULL, true, true, true},
      {4294967296ULL, true, false, true},
      {9223372036854775807ULL, true, false, true},
      {9223372036854775808ULL, true, false, false},
      {18446744073709551615ULL, true, false, false},
      {-1, false, false, true},
      {-9223372036854775807LL - 1, false, false, true},
      {1.0, false, false, false},
      {"1", false, false, false},
      {true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_u64(c.value).ok(), c.u64_ok) << c.value.dump();
    EXPECT_EQ(to_u32(c.value).ok(), c.u32_ok) << c.value.dump();
    EXPECT_EQ(to_i64(c.value).ok(), c.i64_ok) << c.value.dump();
  }
  EXPECT_EQ(to_u64(json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(to_i64(json(9223372036854775808ULL)).error(), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(to_u32(json::object()).error(), "invalid type: map, expected u32");
  // The list is refused for its second item, and the error names that item's type, not the list's.
  EXPECT_EQ(to_strings(json{"a", nullptr}).error(), "invalid type: null, expected a string");
}

TEST(Dispatcher, SecondCommandOfTheSameNameIsRefused) {
  Fixture f;
  // The fixture's constructor has already registered the same names once.
  EXPECT_THROW(test_commands::register_all(f.d), std::logic_error);
}

// A reply written as text reaches the page as the same bytes as the value
// it stands for, and other binary values are still values.
TEST(Answers, TextRepliesAreAnsweredAsTheirValue) {
  const json value = {{"t", "caf\xc3\xa9 \xe2\x80\xa8"}, {"n", {1, nullptr}}};
  const std::string text = support::json_text::dump(value);
  // Cut into three pieces, one of them empty, to show that the pieces are joined with nothing
  // added between them.
  const host::Reply as_text = host::json_text_reply({text.substr(0, 5), "", text.substr(5)});
  EXPECT_EQ(host::answer_text(as_text), host::answer_text(host::Reply(value)));
  EXPECT_EQ(host::answer_text(as_text), "{\"ok\":{\"t\":\"caf\\u00e9 \\u2028\",\"n\":[1,null]}}");
  EXPECT_EQ(host::reply_value(as_text.value()), value);
  // A binary value with a subtype of its own must not be mistaken for reply text.
  const json bytes = json::binary({1, 2}, 7);
  EXPECT_EQ(host::reply_value(bytes), bytes);
  EXPECT_EQ(host::answer_text(host::Reply(Err{"no \"way\""})), "{\"err\":\"no \\\"way\\\"\"}");
}

}  // namespace
