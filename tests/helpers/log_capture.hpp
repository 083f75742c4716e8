#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/logging.hpp"

namespace test_support {

// The process's one log sink for tests: records every line as
// "LEVEL target message". Installed on first use; tests that need log
// lines share it rather than installing a sink of their own.
class LogCapture : public diagnostics::logging::Sink {
 public:
  // The installed capture, or nullptr when another sink got there first.
  static LogCapture* get() {
    static LogCapture capture;
    static const bool installed = [] {
      if (!diagnostics::logging::set_sink(&capture)) return false;
      diagnostics::logging::set_max_level(diagnostics::logging::LevelFilter::Trace);
      return true;
    }();
    return installed ? &capture : nullptr;
  }

  bool enabled(diagnostics::logging::Level, std::string_view) const override { return true; }
  void log(const diagnostics::logging::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(diagnostics::logging::level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
  }
  void flush() override {}

  // Every line since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
