#pragma once

#include <string>
#include <string_view>

// The process-wide logging facility: records with a level, a target and a
// message, one installable sink and a global maximum level. Until a sink is
// installed and the maximum raised, every record is dropped.
namespace diagnostics::logging {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Off enables nothing; every other value enables its level and the more severe.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the one sink; false when one is already installed.
bool set_sink(Sink* sink);
void set_max_level(LevelFilter filter);

// Whether a record at this level would reach the sink; lets callers skip
// building messages nobody reads.
bool enabled(Level level, std::string_view target = {});

void log(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { log(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { log(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { log(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { log(Level::Debug, target, message); }
inline void trace(std::string_view target, std::string_view message) { log(Level::Trace, target, message); }

// Targets are the emitting module's path under the crate-style root.
inline constexpr std::string_view kRootTarget = "quillory_companion";
inline std::string target(std::string_view module) { return std::string(kRootTarget) + "::" + std::string(module); }

}  // namespace diagnostics::logging
