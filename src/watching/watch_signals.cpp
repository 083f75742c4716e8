/*
 * Counts unusual watcher activity and passes it on in batches. The note calls raise counters on
 * the watcher's thread; emit_watch_signals drains them, which also zeroes them, then logs and
 * sends one event per kind. next_drain tells the caller when a drain would yield something, so it
 * need not poll.
 */
#include "watching/watch_signals.hpp"

#include <array>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "host/app_handle.hpp"
#include "watching/watcher_events.hpp"

namespace watching::watch_signals {

namespace {
constexpr auto kPartialWriteAfter = std::chrono::seconds(30);
constexpr auto kDrainEvery = std::chrono::seconds(60);

// Whole seconds, as the thresholds are counted.
std::chrono::seconds whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }
}  // namespace

std::string_view signal_name(WatchSignal signal) {
  static constexpr std::array<std::string_view, 3> kNames{"partial_write", "duplicate_event", "source_unit_deleted"};
  // Indexed by the enumerator's value, so the names must stay in the order of WatchSignal.
  return kNames[static_cast<std::size_t>(signal)];
}

void WatchSignals::note_unsettled(const std::string& key, Instant now) {
  // try_emplace leaves an existing entry alone, so first_seen keeps the time of the first
  // unsettled pass. Only forget_unsettled restarts the 30 s.
  auto& entry = unsettled_.try_emplace(key, Unsettled{now, false}).first->second;
  if (entry.reported || whole_seconds(now - entry.first_seen) < kPartialWriteAfter) return;
  entry.reported = true;
  ++partial_writes_;
}

std::vector<std::pair<std::uint64_t, WatchSignal>> WatchSignals::drain(Instant now) {
  std::vector<std::pair<std::uint64_t, WatchSignal>> out;
  // Counts held back here are kept and add up: two duplicates noted 20 s after a drain and one at
  // 50 s leave together as 3 once 60 s have passed.
  if (last_drain_ && whole_seconds(now - *last_drain_) < kDrainEvery) return out;
  const std::array<std::pair<std::uint64_t*, WatchSignal>, 3> counters{{
      {&partial_writes_, WatchSignal::PartialWrite},
      {&duplicate_events_, WatchSignal::DuplicateEvent},
      {&source_units_deleted_, WatchSignal::SourceUnitDeleted},
  }};
  for (const auto& [count, kind] : counters) {
    if (*count != 0) out.emplace_back(*count, kind);
  }
  if (out.empty()) return out;
  for (const auto& [count, kind] : counters) *count = 0;
  last_drain_ = now;
  return out;
}

std::optional<Instant> WatchSignals::next_drain() const {
  if (partial_writes_ == 0 && duplicate_events_ == 0 && source_units_deleted_ == 0) return std::nullopt;
  // Nothing has been drained yet, so no minute is running and the counts are due at once.
  if (!last_drain_) return Instant::min();
  return *last_drain_ + kDrainEvery;
}

}  // namespace watching::watch_signals

namespace watching {

void emit_watch_signals(host::AppHandle& app, const std::filesystem::path& watched,
                        watch_signals::WatchSignals& signals, watch_signals::Instant now,
                        std::uint64_t transition_epoch) {
  for (const auto& [count, kind] : signals.drain(now)) {
    const std::string_view name = watch_signals::signal_name(kind);
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Debug, log_target())) {
      diagnostics::logging::debug(log_target(),
                                  diagnostics::log_event::Line("watcher.signal").kv("kind", name).kv("count", count));
    }
    // The counters were zeroed by drain already, so a signal that emit fails to deliver is not
    // sent again.
    emit(app, kWatcherSignal, WatchSignalPayload{std::string(name), count, path_text(watched), transition_epoch});
  }
}

}  // namespace watching
