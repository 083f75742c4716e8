#pragma once

// Health counters of one watcher (files that stay half-written, saves that
// changed nothing, documents that vanished), handed out at most once a
// minute as "watcher:signal" events. Owned by one watcher thread; no locking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {
class AppHandle;
}

namespace watching::watch_signals {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class WatchSignal : std::uint8_t { PartialWrite, DuplicateEvent, SourceUnitDeleted };

// "partial_write", "duplicate_event", "source_unit_deleted".
std::string_view signal_name(WatchSignal signal);

class WatchSignals {
 public:
  // A pending file that has not settled on this pass; counted as a partial
  // write once, when it has stayed unsettled for 30 s.
  void note_unsettled(const std::string& key, Instant now);
  // The file settled, went missing or was deleted.
  void forget_unsettled(const std::string& key) { unsettled_.erase(key); }

  void note_duplicate_event() { ++duplicate_events_; }
  void note_source_unit_deleted() { ++source_units_deleted_; }

  // The non-zero counts in kind order, at most once per 60 s; an empty
  // drain neither resets nor starts the minute.
  std::vector<std::pair<std::uint64_t, WatchSignal>> drain(Instant now);
  // When a drain would hand out what is counted: none when nothing is, the
  // earliest instant (at once) before the first drain.
  std::optional<Instant> next_drain() const;

 private:
  struct Unsettled {
    Instant first_seen;
    bool reported = false;
  };
  std::map<std::string, Unsettled, std::less<>> unsettled_;
  std::uint64_t partial_writes_ = 0;
  std::uint64_t duplicate_events_ = 0;
  std::uint64_t source_units_deleted_ = 0;
  std::optional<Instant> last_drain_;
};

}  // namespace watching::watch_signals

namespace watching {

// Drains `signals` and sends one "watcher:signal" per handed-out kind, each
// logged at debug level first. Any thread; emit errors are dropped.
void emit_watch_signals(host::AppHandle& app, const std::filesystem::path& watched,
                        watch_signals::WatchSignals& signals, watch_signals::Instant now,
                        std::uint64_t transition_epoch);

}  // namespace watching
