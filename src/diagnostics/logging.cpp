/*
 * Hands a record to the one installed sink once it clears two gates, the global maximum level and
 * then the sink's own enabled check.
 */
#include "diagnostics/logging.hpp"

#include <atomic>

namespace diagnostics::logging {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max{static_cast<int>(LevelFilter::Off)};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool set_sink(Sink* sink) {
  // The exchange succeeds only from null, so the first sink stays installed; it is not owned here
  // and must outlive all logging.
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, sink);
}

void set_max_level(LevelFilter filter) { g_max.store(static_cast<int>(filter)); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max.load()) return false;
  Sink* sink = g_sink.load();
  return sink != nullptr && sink->enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message) {
  // Higher numbers are more verbose: with the maximum at Warn (2), an Info record (3) stops here.
  if (static_cast<int>(level) > g_max.load()) return;
  Sink* sink = g_sink.load();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->log(Record{level, target, message});
}

}  // namespace diagnostics::logging
