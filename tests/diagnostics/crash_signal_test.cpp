// Crash marker lines, their classification and validation, and the previous
// run's outcome from the two marker files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/crash_signal.hpp"
#include "helpers/temp_dir.hpp"
#include "support/sha256.hpp"

namespace {

using diagnostics::crash_signal::CrashSignal;

// Matching ignores case, as "Byte Index" shows, but needs the phrase in its order: "failed:
// assertion" is not "assertion failed" and ends as other. New patterns must be placed with care,
// since a message may fit several.
TEST(CrashMarker, ClassifiesMessagesInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index out of bounds: the len is 3 but the index is 7", "index_out_of_bounds"},
      {"Byte Index 4 is not a char boundary", "index_out_of_bounds"},
      {"range end index 9 out of range", "index_out_of_bounds"},
      {"called `Option::unwrap()` on a `None` value", "unwrap_none"},
      {"called `Result::unwrap()` on an `Err` value: x", "unwrap_err"},
      {"attempt to add with overflow", "arithmetic_overflow"},
      {"attempt to divide by zero", "divide_by_zero"},
      {"attempt to calculate the remainder by zero", "divide_by_zero"},
      {"Assertion failed: left == right", "assertion_failed"},
      {"failed: assertion left == right", "other"},
      {"cannot move state from Destroyed", "event_loop_destroyed_state"},
      {"already mutably borrowed: BorrowError", "borrow_error"},
      // The first match wins: an overflowing index is an index error.
      {"index out of bounds after overflow", "index_out_of_bounds"},
      {"Unknown panic", "other"},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(diagnostics::crash_signal::classify(message), kind) << message;
}

// Folders are cut at either kind of slash, then characters outside the permitted set are dropped:
// "ä b$c.cpp" leaves "bc.cpp". When no character is left the result is "unknown" without a line
// number, even if one was given.
TEST(CrashMarker, LocationKeepsTheSafeFileName) {
  EXPECT_EQ(diagnostics::crash_signal::location_text("a/b/watcher.x", 120), "watcher.x:120");
  EXPECT_EQ(diagnostics::crash_signal::location_text("a\\b\\watcher.x", 7), "watcher.x:7");
  EXPECT_EQ(diagnostics::crash_signal::location_text("src/ä b$c.cpp", 3), "bc.cpp:3");
  EXPECT_EQ(diagnostics::crash_signal::location_text("dir/€€ !", 3), "unknown");
  EXPECT_EQ(diagnostics::crash_signal::location_text("", 0), "unknown");
  const std::string sixty(60, 'f');
  // The limit of 48 applies to the name alone, so the colon and the line number are added after
  // the cut and are never lost to it.
  EXPECT_EQ(diagnostics::crash_signal::location_text("x/" + sixty, 9), std::string(48, 'f') + ":9");
}

TEST(CrashMarker, LineHasFourTabbedFieldsAndTheMessageDigest) {
  const std::string message = "index out of bounds: the len is 1";
  const auto line = diagnostics::crash_signal::crash_marker_from_panic(message, "a/b/watcher.x", 120, "0.1.24");
  // The marker keeps the first 16 of the digest's 64 hex digits. The message itself is not
  // written, only its kind and this prefix.
  const auto digest = support::hash::sha256_hex(message).substr(0, 16);
  EXPECT_EQ(line, "index_out_of_bounds\twatcher.x:120\t0.1.24\t" + digest + "\n");
  // The digest is of the message as given, not of its lower-cased copy.
  const auto upper = diagnostics::crash_signal::crash_marker_from_panic("INDEX OUT OF BOUNDS: the len is 1", "f", 1,
                                                                        "v");
  // The second message lower-cases to exactly the first one, so hashing the lower-cased copy would
  // give equal digests here. The 16 characters after the last tab leave out the closing newline.
  EXPECT_NE(upper.substr(upper.rfind('\t') + 1, 16), digest);
}

TEST(CrashMarker, ReadingFallsBackFieldByField) {
  const std::string d = "0123456789abcdef";
  struct Case {
    std::string content;
    std::optional<CrashSignal> want;
  };
  // Each bad field is replaced on its own and the good ones are kept. In the third case the
  // location is 62 letters plus ":12", 65 characters, and becomes "unknown", while the upper-case
  // digest is only lower-cased. A digest of the wrong length becomes sixteen zeros. Only the first
  // line is read, so a blank one yields nothing even when a valid line follows, and fields after
  // the fourth are ignored.
  const std::vector<Case> cases = {
      {"other\twatcher.x:120\t0.1.24\t" + d + "\n", CrashSignal{"other", "watcher.x:120", "0.1.24", d}},
      {"abnormal_exit\tf:1\tv\t" + d + "\r\nsecond", CrashSignal{"abnormal_exit", "f:1", "v", d}},
      {"oops\t" + std::string(62, 'a') + ":12\tv\t0123456789ABCDEF",
       CrashSignal{"other", "unknown", "v", "0123456789abcdef"}},
      {"unwrap_none\tnoline:\tbad version!\t0123",
       CrashSignal{"unwrap_none", "unknown", "unknown", "0000000000000000"}},
      {"unwrap_none\ta/b:3\t" + std::string(33, '1') + "\t" + d, CrashSignal{"unwrap_none", "unknown", "unknown", d}},
      {"unwrap_err", CrashSignal{"unwrap_err", "unknown", "unknown", "0000000000000000"}},
      // Leading blanks stay and fail the kind; trailing ones go.
      {" unwrap_err\tf:1\tv\t" + d + "  \t", CrashSignal{"other", "f:1", "v", d}},
      {"unwrap_err\tf:1\tv\t" + d + "\textra\tmore", CrashSignal{"unwrap_err", "f:1", "v", d}},
      {"   \nunwrap_err\tf:1\tv\t" + d, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::crash_signal::parse_marker(c.content), c.want) << c.content;
}

// Each test gets its own folder with both marker paths in it. The paths are built from dir in
// their initialisers, so dir must stay declared before them.
struct Markers : ::testing::Test {
  test_support::TempDir dir;
  std::string crash = (dir / "app" / "crash_marker").string();
  std::string session = (dir / "app" / "session_open").string();
  std::vector<CrashSignal> recorded;
  bool record_fails = false;

  // One call stands for one start of the program with the given process id. The callback notes the
  // signal before it answers, so recorded also holds the attempts that record_fails turns into
  // failures.
  Result<std::optional<CrashSignal>> take(const std::string& pid = "42") {
    return diagnostics::crash_signal::take_previous_run_outcome_at_with(crash, session, pid,
                                                                        [this](const CrashSignal& s) {
                                                                          recorded.push_back(s);
                                                                          return !record_fails;
                                                                        });
  }
  bool exists(const std::string& p) { return std::filesystem::exists(p); }
  // Only the folder is made; neither marker file exists until a test writes it or take leaves one.
  void SetUp() override { std::filesystem::create_directories(dir / "app"); }
};

TEST_F(Markers, StaleSessionIsAnAbnormalExit) {
  test_support::write_file(session, "7");
  auto r = take("42");
  ASSERT_TRUE(r.ok());
  const CrashSignal want{"abnormal_exit", "unknown", "unknown", "0000000000000000"};
  EXPECT_EQ(r.value(), want);
  EXPECT_EQ(recorded, std::vector<CrashSignal>{want});
  // The start leaves its own id behind, so a later take with the same id does not report the same
  // exit again.
  EXPECT_EQ(test_support::read_file(session), "42");
}

// The blanks around 42 must be trimmed before the ids are compared, or the program would report
// its own running session as an abnormal exit.
TEST_F(Markers, OwnOrMissingSessionIsNoSignal) {
  for (const char* content : std::initializer_list<const char*>{" 42\n", nullptr}) {
    if (content != nullptr) test_support::write_file(session, content);
    auto r = take("42");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    EXPECT_EQ(test_support::read_file(session), "42");
    // The first pass leaves a file holding 42. Without this removal the second pass, meant to have
    // no file, would only repeat the case of an own session.
    std::filesystem::remove(session);
  }
  EXPECT_TRUE(recorded.empty());
}

TEST_F(Markers, CrashMarkerWinsOverAStaleSessionAndIsConsumedOnce) {
  test_support::write_file(crash, "divide_by_zero\tx.cpp:3\t0.1.24\tABCDEF0123456789\n");
  test_support::write_file(session, "7");
  auto r = take();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (CrashSignal{"divide_by_zero", "x.cpp:3", "0.1.24", "abcdef0123456789"}));
  EXPECT_FALSE(exists(crash));
  // The first call removed the crash marker and replaced the stale 7 with 42, so both sources are
  // used up and this one finds nothing.
  auto again = take();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().has_value());
}

TEST_F(Markers, UnrecordedCrashStaysForTheNextStart) {
  test_support::write_file(crash, "other\tx:1\tv\t0123456789abcdef\n");
  record_fails = true;
  // The caller still gets the signal when recording fails; only the removal of the file depends on
  // the callback's answer.
  ASSERT_TRUE(take().value().has_value());
  EXPECT_TRUE(exists(crash));
  record_fails = false;
  ASSERT_TRUE(take().value().has_value());
  EXPECT_FALSE(exists(crash));
  // Both attempts are counted, the failed one and the one that succeeded. The session file held 42
  // by the second call, so that signal can only have come from the kept marker.
  EXPECT_EQ(recorded.size(), 2u);
}

TEST_F(Markers, BlankOrInvalidUtf8MarkerCountsAsNone) {
  for (const std::string& content :
       {std::string("\n\nother\tx:1\tv\t0123456789abcdef"), std::string("other\t\xff\xfe")}) {
    test_support::write_file(crash, content);
    auto r = take();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    // A marker that cannot be read as a signal is removed all the same, or it would be met again
    // at each start.
    EXPECT_FALSE(exists(crash));
  }
}

TEST_F(Markers, SessionMarkerFilesAndTheirErrors) {
  const std::string nested = (dir / "a" / "b" / "session_open").string();
  ASSERT_TRUE(diagnostics::crash_signal::open_session_marker_at(nested, "123").ok());
  EXPECT_EQ(test_support::read_file(nested), "123");
  ASSERT_TRUE(diagnostics::crash_signal::clear_session_marker_at(nested).ok());
  EXPECT_TRUE(diagnostics::crash_signal::clear_session_marker_at(nested).ok());  // already gone

  // A plain file where a folder is needed makes creating the folder fail for every user. Taking
  // away permissions would not stop a test run as root.
  test_support::write_file(dir / "file", "x");
  auto blocked = diagnostics::crash_signal::open_session_marker_at((dir / "file" / "session_open").string(), "1");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("cannot create app data dir: ")) << blocked.error();

  // Removing a path also works on an empty folder, so the folder needs something in it for the
  // clear to fail.
  std::filesystem::create_directories(dir / "full" / "x");
  auto not_empty = diagnostics::crash_signal::clear_session_marker_at((dir / "full").string());
  ASSERT_FALSE(not_empty.ok());
  EXPECT_TRUE(not_empty.error().starts_with("cannot clear session marker: ")) << not_empty.error();

  // The parent exists here, so the first step succeeds and the error comes from opening a folder
  // as a file. Only the start of each text is compared, because the system's own wording follows
  // it.
  std::filesystem::create_directories(dir / "is_dir");
  auto dir_target = diagnostics::crash_signal::open_session_marker_at((dir / "is_dir").string(), "1");
  ASSERT_FALSE(dir_target.ok());
  EXPECT_TRUE(dir_target.error().starts_with("cannot open session marker: ")) << dir_target.error();
}

}  // namespace
