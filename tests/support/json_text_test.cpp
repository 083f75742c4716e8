// Text written directly must be the very bytes the page's answers dump.
#include <gtest/gtest.h>

#include <limits>

#include "support/json_text.hpp"

namespace {

using json = nlohmann::ordered_json;

TEST(JsonText, StringsAndNumbersAreWrittenAsTheDumpWritesThem) {
  const std::string strings[] = {
      "",
      "plain ASCII, with spaces: ~!@#$%^&*()",
      "quote \" and backslash \\ and slash /",
      std::string("controls \b\f\n\r\t \x01 \x1f and a NUL ") + '\0' + " inside",
      "delete \x7f",
      "caf\xc3\xa9 \xe2\x80\x94 \xe2\x80\xa8 line separator",
      "emoji \xf0\x9f\x98\x80 beyond the first plane",
      "invalid \xff byte, cut \xe2\x80 sequence, lone \x80 continuation",
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
  };
  // The expected text comes from dump, not from literals, so the writer must match it on
  // ill-formed UTF-8 and control characters too, whatever form dump gives them.
  for (const auto& s : strings) {
    std::string out;
    support::json_text::Writer(out).value(s);
    EXPECT_EQ(out, support::json_text::dump(json(s))) << s;
  }
  // The smallest value, -9223372036854775808, has no positive counterpart in 64 signed bits, so a
  // writer that negated first would overflow.
  const std::int64_t signed_numbers[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()};
  for (const auto n : signed_numbers) {
    std::string out;
    support::json_text::Writer(out).value(n);
    EXPECT_EQ(out, support::json_text::dump(json(n)));
  }
  // 18446744073709551615 is above the signed maximum, so it must not pass through a signed
  // conversion on the way out.
  std::string out;
  support::json_text::Writer(out).value(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, support::json_text::dump(json(std::numeric_limits<std::uint64_t>::max())));
}

TEST(JsonText, NestedMembersAreSeparatedAsInTheDump) {
  std::string out;
  support::json_text::Writer w(out);
  // One writer carries the whole nesting: a comma is due between siblings, but not after an
  // opening bracket or between a key and its value.
  w.begin_object().key("a").begin_array().end_array().key("b\xc3\xa9").begin_array();
  w.begin_object().key("x").value(std::int64_t{1}).end_object().begin_object().end_object().null().value("s");
  // An empty optional is written as null under its key; the key is not left out.
  w.end_array().key("c").value(std::optional<std::string>()).key("d").value(std::optional<std::uint32_t>(7));
  w.key("e").value(json{{"k", {1, 2}}}).key("f").begin_object().end_object().end_object();
  // ordered_json keeps insertion order, so the members here must stand in the order in which the
  // writer received them.
  const json expected = {{"a", json::array()},   {"b\xc3\xa9", {json{{"x", 1}}, json::object(), nullptr, "s"}},
                         {"c", nullptr},         {"d", 7},
                         {"e", {{"k", {1, 2}}}}, {"f", json::object()}};
  EXPECT_EQ(out, support::json_text::dump(expected));
}

}  // namespace
