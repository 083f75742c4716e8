#include "diagnostics/debug_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "diagnostics/debug_log_commands.hpp"
#include "helpers/temp_dir.hpp"

using test_support::read_file;
using test_support::TempDir;

TEST(DebugLogSwitches, Environment) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {nullptr, false},
      {"1", true},
      {"on", true},
      {"Yes", true},
      {" TRUE ", true},
      {"\t1\n", true},
      {"\xE2\x80\x83true\xC2\xA0", true},
      {"0", false},
      {"off", false},
      {"no", false},
      {"enabled", false},
      {"", false},
      {"\xFFtrue", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::debug_log::env_switch_on(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(DebugLogSwitches, ArgumentsAndMarker) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(diagnostics::debug_log::switched_on(nullptr, V{"prog", "--x", "--debug-log"}, false));
  EXPECT_TRUE(diagnostics::debug_log::switched_on(nullptr, V{"--debug-log"}, false));
  EXPECT_FALSE(diagnostics::debug_log::switched_on(nullptr, V{"prog", "--debug-log=1", "--debug-logs"}, false));
  EXPECT_FALSE(diagnostics::debug_log::switched_on("off", V{"prog"}, false));
  EXPECT_TRUE(diagnostics::debug_log::switched_on("off", V{"prog"}, true));
  EXPECT_TRUE(diagnostics::debug_log::switched_on("off", V{"prog", "--debug-log"}, false));
}

TEST(DebugLogMarker, SetAndClear) {
  TempDir tmp;
  const auto dir = tmp / "data";
  EXPECT_FALSE(diagnostics::debug_log::is_persisted_enabled(dir));
  EXPECT_TRUE(diagnostics::debug_log::set_persisted_enabled(dir, false).ok());
  ASSERT_TRUE(diagnostics::debug_log::set_persisted_enabled(dir, true).ok());
  ASSERT_TRUE(diagnostics::debug_log::set_persisted_enabled(dir, true).ok());
  EXPECT_TRUE(diagnostics::debug_log::is_persisted_enabled(dir));
  EXPECT_EQ(std::filesystem::file_size(dir / "debug_log_enabled"), 0u);
  EXPECT_TRUE(diagnostics::debug_log::debug_log_persisted_enabled(dir));
  ASSERT_TRUE(diagnostics::debug_log::set_persisted_enabled(dir, false).ok());
  EXPECT_FALSE(diagnostics::debug_log::is_persisted_enabled(dir));

  const auto none = diagnostics::debug_log::set_persisted_enabled(std::nullopt, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "could not resolve the app data directory");
  EXPECT_FALSE(diagnostics::debug_log::is_persisted_enabled(std::nullopt));

  // A directory in the marker's place counts as set, and cannot be removed as a file.
  std::filesystem::create_directories(dir / "debug_log_enabled");
  EXPECT_TRUE(diagnostics::debug_log::is_persisted_enabled(dir));
  EXPECT_FALSE(diagnostics::debug_log::set_persisted_enabled(dir, false).ok());
}

// Whether the log is on is decided once per process, so each launch runs in
// a forked child of its own.
class DebugLogLaunch : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  TempDir tmp;
};

TEST_F(DebugLogLaunch, OffWritesNothing) {
  const auto dir = tmp / "data";
  EXPECT_EXIT(
      {
        ::unsetenv("QUILLORY_COMPANION_DEBUG_LOG");
        diagnostics::debug_log::init(dir, std::vector<std::string>{"prog"});
        diagnostics::logging::error("quillory_companion", "should not appear");
        diagnostics::debug_log::append_frontend_log("ERROR", "window.error", std::nullopt);
        const auto path = diagnostics::debug_log::debug_log_path();
        const bool ok = !diagnostics::debug_log::debug_log_enabled() && !path.ok() &&
                        path.error() == "debug log is not enabled for this launch";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "debug.log"));
}

TEST_F(DebugLogLaunch, MarkerSwitchesOnAndLinesAreFormatted) {
  const auto dir = tmp / "data";
  ASSERT_TRUE(diagnostics::debug_log::set_persisted_enabled(dir, true).ok());
  test_support::write_file(dir / "debug.log", "kept from an earlier launch\n");
  EXPECT_EXIT(
      {
        ::unsetenv("QUILLORY_COMPANION_DEBUG_LOG");
        diagnostics::debug_log::init(dir, std::vector<std::string>{"prog"});
        diagnostics::debug_log::init(dir, std::vector<std::string>{"prog"});  // second call changes nothing
        diagnostics::logging::debug("quillory_companion::watcher", "mail jo@example.com at /home/jo/Novel.scriv");
        diagnostics::logging::trace("quillory_companion::watcher", "trace is dropped");
        diagnostics::logging::warn("jo@example.com", "target kept as is");
        diagnostics::debug_log::append_frontend_log("TRACE", "oauth.token_refresh", 3);
        diagnostics::debug_log::append_frontend_log("LOG", "console.log", std::nullopt);
        const auto path = diagnostics::debug_log::debug_log_path();
        std::_Exit(path.ok() && *path == (dir / "debug.log").string() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  std::istringstream in(read_file(dir / "debug.log"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << read_file(dir / "debug.log");
  EXPECT_EQ(lines[0], "kept from an earlier launch");
  const std::regex first(R"(\d+ \[INFO\] debug_log: debug log started: build=[0-9a-f]{40} os=linux)");
  EXPECT_TRUE(std::regex_match(lines[1], first)) << lines[1];
  const std::regex prefix(R"(^[1-9]\d{12} \[)");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_search(lines[i], prefix)) << lines[i];
  EXPECT_TRUE(lines[2].ends_with(" [DEBUG] quillory_companion::watcher: mail [REDACTED:EMAIL] at Novel.scriv"))
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" [WARN] jo@example.com: target kept as is")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with(" [TRACE] webview: event=oauth.token_refresh num=3")) << lines[4];
}

TEST_F(DebugLogLaunch, ControlCharactersCannotForgeALine) {
  const auto dir = tmp / "data";
  EXPECT_EXIT(
      {
        ::setenv("QUILLORY_COMPANION_DEBUG_LOG", "1", 1);
        diagnostics::debug_log::init(dir, std::vector<std::string>{"prog"});
        diagnostics::logging::warn("quillory_companion\nforged",
                                   "name=a\n1700000000000 [ERROR] forged: b\r\x01\x7f\tc");
        // The line breaks beyond ASCII: NEL (and the other C1 controls), LINE and PARAGRAPH SEPARATOR.
        diagnostics::logging::warn("quillory_companion",
                                   "r\xC3\xA9sum\xC3\xA9\xC2\x85"
                                   "1700000000000 [ERROR] a\xE2\x80\xA8"
                                   "b\xE2\x80\xA9"
                                   "c\xC2\x9F\xE2\x80\xA7");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(dir / "debug.log");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(lines[1].ends_with(
      " [WARN] quillory_companion\\nforged: name=a\\n1700000000000 [ERROR] forged: b\\r\\x01\\x7f\\tc"))
      << lines[1];
  EXPECT_TRUE(
      lines[2].ends_with(" [WARN] quillory_companion: r\xC3\xA9sum\xC3\xA9\\u0085"
                         "1700000000000 [ERROR] "
                         "a\\u2028"
                         "b\\u2029"
                         "c\\u009f\xE2\x80\xA7"))
      << lines[2];
  for (const char* line_break : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(text.find(line_break), std::string::npos);
  }
}

TEST_F(DebugLogLaunch, FileIsCappedWithOneOlderFileWhateverTheLinesLength) {
  const auto dir = tmp / "data";
  const std::string huge(6 * 1024 * 1024, 'w');
  EXPECT_EXIT(
      {
        ::setenv("QUILLORY_COMPANION_DEBUG_LOG", "1", 1);
        diagnostics::debug_log::init(dir, std::vector<std::string>{"prog"});
        std::string chunk;
        for (int i = 0; i < 1600; ++i) chunk += "word ";
        // Two and a half caps' worth of lines, then three of 6 MiB each.
        for (std::uint64_t written = 0; written < diagnostics::debug_log::kMaxBytes * 5 / 2; written += chunk.size()) {
          diagnostics::logging::info("quillory_companion", chunk);
        }
        for (int i = 0; i < 3; ++i) diagnostics::logging::info("quillory_companion", huge);
        diagnostics::logging::info("quillory_companion", "last line");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto size = [](const std::filesystem::path& p) { return std::filesystem::file_size(p); };
  ASSERT_TRUE(std::filesystem::exists(dir / "debug.log.1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "debug.log.2"));
  EXPECT_LE(size(dir / "debug.log"), diagnostics::debug_log::kMaxBytes);
  EXPECT_LE(size(dir / "debug.log.1"), diagnostics::debug_log::kMaxBytes);
  // Rotated only when the next line did not fit.
  EXPECT_GE(size(dir / "debug.log.1"),
            diagnostics::debug_log::kMaxBytes - diagnostics::debug_log::kMaxMessageBytes - 128);
  const std::string text = read_file(dir / "debug.log");
  EXPECT_TRUE(text.ends_with(" [INFO] quillory_companion: last line\n"));
  // A long message keeps its first bytes and says how many were left out.
  const std::string cut = " [INFO] quillory_companion: " + std::string(diagnostics::debug_log::kMaxMessageBytes, 'w') +
                          " [" + std::to_string(huge.size() - diagnostics::debug_log::kMaxMessageBytes) +
                          " more bytes]\n";
  EXPECT_NE(text.find(cut), std::string::npos);
}

TEST_F(DebugLogLaunch, EnvironmentAndFlagSwitchOn) {
  for (const char* mode : {"env", "flag"}) {
    const auto dir = tmp / mode;
    EXPECT_EXIT(
        {
          std::vector<std::string> args{"prog"};
          if (std::string_view(mode) == "env") {
            ::setenv("QUILLORY_COMPANION_DEBUG_LOG", " Yes ", 1);
          } else {
            ::unsetenv("QUILLORY_COMPANION_DEBUG_LOG");
            args.push_back("--debug-log");
          }
          diagnostics::debug_log::init(dir, args);
          std::_Exit(diagnostics::debug_log::debug_log_enabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(dir / "debug.log")) << mode;
  }
}
