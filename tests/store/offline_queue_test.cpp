/*
 * Checks how a stored queue is rewritten so that manuscript text does not remain in it. The
 * function parses the JSON, drops items it does not accept and rebuilds the rest from an
 * allow-list, replacing content by a hash and a length. Results are mostly compared as whole
 * strings, so key order and spacing count too.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/offline_queue.hpp"
#include "support/hash.hpp"

namespace {

using db::offline_queue::redact_queue_json;

// Repeats a whole string, because the std::string fill constructor repeats only a single char and
// an accented letter takes two bytes in UTF-8.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Unreadable input is answered with an empty queue and not with an error. In the last input the
// array itself is fine, but none of its elements is an object, so all are dropped.
TEST(OfflineQueueRedaction, WholeQueuesThatAreNotArraysBecomeEmpty) {
  for (const char* input : {"{}", "not json", "", "[]", "null", "[1,\"x\",null,[]]"}) {
    EXPECT_EQ(redact_queue_json(input), "[]") << input;
  }
}

TEST(OfflineQueueRedaction, ItemsNeedAnOpaqueIdAndTheValidateType) {
  const std::string wide_64 = repeat("\u00e9", 64);  // 64 characters, 128 bytes
  struct Case {
    std::string item;
    bool kept;
  };
  // An id must be a string of 1 to 64 characters without whitespace, Unicode spaces included.
  // Length is counted in characters and not bytes: 64 accented letters take 128 bytes and pass,
  // while 65 plain ones fail. The type must match exactly, case included.
  const Case cases[] = {
      {R"({"id":"q1","type":"validate"})", true},
      {R"({"id":")" + wide_64 + R"(","type":"validate"})", true},
      {R"({"id":")" + std::string(64, 'a') + R"(","type":"validate"})", true},
      {R"({"id":")" + std::string(65, 'a') + R"(","type":"validate"})", false},
      {R"({"id":"","type":"validate"})", false},
      {R"({"id":"a b","type":"validate"})", false},
      {"{\"id\":\"a\u2003b\",\"type\":\"validate\"}", false},
      {R"({"id":12,"type":"validate"})", false},
      {R"({"type":"validate"})", false},
      {R"({"id":"q1","type":"Validate"})", false},
      {R"({"id":"q1","type":"sync"})", false},
      {R"({"id":"q1"})", false},
  };
  for (const Case& c : cases) {
    // The item is alone in its queue, so a result other than "[]" means that it was kept.
    EXPECT_EQ(redact_queue_json("[" + c.item + "]") != "[]", c.kept) << c.item;
  }
}

TEST(OfflineQueueRedaction, ContentBecomesItsHashAndLength) {
  const std::string content = "It was a dark an";  // 16 characters
  EXPECT_EQ(redact_queue_json(R"([{"id":"q","type":"validate","params":{"content":")" + content + R"("}}])"),
            R"([{"id":"q","params":{"contentChars":16,"contentHash":")" + support::hash::fnv1a_hex(content) +
                R"(","contentOmitted":true},"type":"validate"}])");
  // A supplied hash and length are replaced by those of the content.
  EXPECT_EQ(
      redact_queue_json(
          R"([{"id":"q","type":"validate","params":{"contentHash":"AAAAAAAAAAAAAAAA","contentChars":3,"contentOmitted":false,"content":"h\u00e9"}}])"),
      R"([{"id":"q","params":{"contentChars":2,"contentHash":")" + support::hash::fnv1a_hex("h\xc3\xa9") +
          R"(","contentOmitted":true},"type":"validate"}])");
  // Content that is not a string has nothing to hash or count. It is still removed and flagged as
  // omitted, and the well-formed hash supplied with it is kept.
  EXPECT_EQ(
      redact_queue_json(R"([{"id":"q","type":"validate","params":{"content":42,"contentHash":"AAAAAAAAAAAAAAAA"}}])"),
      R"([{"id":"q","params":{"contentHash":"AAAAAAAAAAAAAAAA","contentOmitted":true},"type":"validate"}])");
}

TEST(OfflineQueueRedaction, OnlyAllowListedFieldsOfTheRightKindSurvive) {
  // In q1 the text "2" is no number, "has space" is no opaque id and the hash ends in g, so all
  // three are dropped, along with the unlisted fields. In q3 the hash is one digit short.
  const std::string input = R"([
    {"type":"validate","id":"q1","timestamp":1718000000123,"retries":"2","content":"secret","extra":{"a":1},
     "params":{"requestId":"r-1","incremental":true,"povCharacterId":"has space","contentHash":"0123456789abcdeg",
               "contentChars":1.5,"manuscript":"secret","paragraphMap":{"paragraphs":[
                 {"id":"p1","start_offset":0,"end_offset":10,"text":"secret"}, 7]}}},
    {"id":"q2","type":"validate","params":null,"retries":3},
    {"id":"q3","type":"validate","params":{"contentHash":"0123456789abcde","paragraphMap":"x"}},
    "not an item"
  ])";
  // Keys come out in alphabetical order whatever the input order. Containers keep their shape when
  // their contents are unusable: the paragraph 7 becomes {}, null params become {} and a
  // paragraphMap of "x" becomes an empty paragraph list.
  EXPECT_EQ(redact_queue_json(input),
            R"([{"id":"q1","params":{"contentChars":1.5,"incremental":true,"paragraphMap":{"paragraphs":[)"
            R"({"end_offset":10,"id":"p1","start_offset":0},{}]},"requestId":"r-1"},"timestamp":1718000000123,)"
            R"("type":"validate"},)"
            R"({"id":"q2","params":{},"retries":3,"type":"validate"},)"
            R"({"id":"q3","params":{"paragraphMap":{"paragraphs":[]}},"type":"validate"}])");
}

}  // namespace
