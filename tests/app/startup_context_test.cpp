// A configuration that fails while it is built ends the program with status
// 101, after the crash hook has left its marker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/startup.hpp"
#include "diagnostics/panic_handler.hpp"
#include "helpers/temp_dir.hpp"

namespace {

[[noreturn]] void start_with_failing_configuration(const std::string& data) {
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  app::startup::Options options;
  options.build_config = []() -> host::Config {
    throw diagnostics::panic_handler::Panic("called `Option::unwrap()` on a `None` value");
  };
  char name[] = "quillory-companion";
  char* argv[] = {name, nullptr};
  app::startup::run(1, argv, std::move(options));
}

TEST(StartUpDeathTest, FailingConfigurationExitsWith101AndLeavesACrashMarker) {
  // Forked without re-running the test, so the child writes into this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  test_support::TempDir dir;
  const std::string data = (dir / "data").string();
  EXPECT_EXIT(start_with_failing_configuration(data), ::testing::ExitedWithCode(101),
              "the generated application context panicked during creation");
  const std::string marker = test_support::read_file(dir / "data" / "com.quillory.companion" / "crash_marker");
  EXPECT_EQ(marker.rfind("unwrap_none\tstartup_context_test.cpp:", 0), 0u) << marker;
}

}  // namespace
