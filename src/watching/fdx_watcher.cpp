/*
 * Runs the loop that turns folder notifications about one screenplay into events for the page. A
 * round reads the clock once, lets queued notifications stamp last_event_, and when that stamp is
 * old enough a settle pass chooses between waiting, reporting the file gone and reading it. A pass
 * does not sleep: it leaves an instant in pass_due_ for the round's single wait. last_event_ stays
 * set until the file is read or found missing, which brings the loop back to an unfinished pass.
 * The start function sets the folder watch before the thread exists, so its failures reach the
 * caller.
 */
#include "watching/fdx_watcher.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "source_files/cloud_sync.hpp"
#include "source_files/source_guard.hpp"
#include "support/paths.hpp"
#include "watching/fingerprint.hpp"
#include "watching/scrivener_documents.hpp"
#include "watching/volume_probe.hpp"
#include "watching/watch_retry.hpp"
#include "watching/watch_signals.hpp"
#include "watching/watcher_loop.hpp"
#include "watching/watcher_support.hpp"

namespace watching {

namespace {

namespace fs = std::filesystem;
using Instant = LoopInstant;

constexpr auto kQuietPeriod = std::chrono::seconds(2);

// One watched screenplay; lives on its thread and owns all of its state.
class FdxLoop {
 public:
  FdxLoop(fs::path file, host::AppHandle& app, file_changes::Inotify changes, watcher_epoch::WatcherEpoch epoch,
          std::shared_ptr<LoopClock> clock)
      : file_(std::move(file)),
        parent_(file_.parent_path()),
        key_(path_text(file_)),
        app_(app),
        changes_(std::move(changes)),
        epoch_(std::move(epoch)),
        clock_(std::move(clock)) {}

  // One `now` serves the whole round, so stamps, comparisons and the next deadline agree with each
  // other. The wait comes last because its deadline depends on what the steps before it left
  // behind.
  void run(StopReceiver& stop) {
    while (!stop.try_recv()) {
      const Instant now = clock_->now();
      for (const auto& n : drain_notifications(changes_, file_)) intake(n, now);
      emit_watch_failures(app_, changes_.take_watch_failures(), epoch_.load());
      restore_folder_watch(now);
      if (quiet_for(last_event_, now, kQuietPeriod)) settle_pass(now);
      emit_watch_signals(app_, file_, signals_, now, epoch_.load());
      wait_for_work(*clock_, changes_, stop, next_wake(now));
    }
  }

 private:
  // Conflict copies are looked for before the kind filter, and they stamp last_event_ too, since
  // it is a settle pass that sends them.
  void intake(const file_changes::Notification& n, Instant now) {
    if (take_conflict_copies(n, conflicts_seen_, new_conflicts_)) last_event_ = now;
    if (n.kind < file_changes::Kind::Create) return;
    // A path above the file counts as well: after a queue overflow the notification names just the
    // watched folder, and the file has to be looked at again then.
    const bool about_file = std::any_of(n.paths.begin(), n.paths.end(),
                                        [&](const fs::path& path) { return is_at_or_above(path, file_); });
    if (about_file) last_event_ = now;
  }

  // The folder's watch ends when its volume goes away; once the folder can
  // be read again it is watched again and the file looked at, since its
  // return sends no notification through a watch that no longer exists.
  void restore_folder_watch(Instant now) {
    if (changes_.watch_count() != 0 || !has_metadata(parent_)) return;
    if (changes_.watch(parent_, file_changes::Mode::NonRecursive).ok()) last_event_ = now;
  }

  // The earliest of: the settling step, the hand-out of counted signals,
  // the next look for a folder whose watch was lost.
  std::optional<Instant> next_wake(Instant now) const {
    NextWake next;
    next.no_later_than(settle_wake(last_event_, kQuietPeriod, pass_due_, now));
    next.no_later_than(signals_.next_drain());
    // The count falls to zero when Inotify::decode meets the record that ends the watch. From then
    // on no notification can announce the folder, so the loop has to wake by time.
    if (changes_.watch_count() == 0) next.no_later_than(now + kLookAgain);
    return next.at();
  }

  // Takes at least two passes to read a file. With the last event at 0 s, the pass at 2 s stores
  // the fingerprint and asks for 3.5 s; if the fingerprint is the same there, 1.5 s have gone by
  // and the file is read.
  void settle_pass(Instant now) {
    pass_due_.reset();
    emit_new_conflicts(app_, new_conflicts_, epoch_.load());
    // While a failed read waits for its next attempt the file is left alone. Conflict copies were
    // sent above, so a pending retry does not hold them back.
    if (const auto* retry = retries_.entry(key_); retry != nullptr && now < retry->next) {
      pass_due_ = retry->next;
      return;
    }

    const auto fingerprint = stat_fingerprint(file_);
    if (!fingerprint) {
      // missing_ still holds the answer of the last look, so a file that stays away is announced
      // once. It must be set after this call, or the first disappearance would go unreported.
      emit_presence_transition(app_, key_, missing_ ? PresenceTransition::None : PresenceTransition::Missing,
                               epoch_.load());
      signals_.forget_unsettled(key_);
      missing_ = true;
      stat_.reset();
      // Nothing more is due for an absent file; its return arrives as a notification from the
      // folder and stamps last_event_ again.
      last_event_.reset();
      return;
    }
    // A different size or time restarts the 1.5 s from now, so a file still being written keeps
    // pushing its read back.
    if (!stat_ || stat_->first != *fingerprint) stat_.emplace(*fingerprint, now);
    if (now - stat_->second < kStableFor) {
      signals_.note_unsettled(key_, now);
      pass_due_ = stat_->second + kStableFor;
      return;
    }

    signals_.forget_unsettled(key_);
    auto transition = PresenceTransition::None;
    if (missing_) {
      // The returning file's content is reported even when unchanged.
      dedupe_.remove(key_);
      transition = PresenceTransition::Recovered;
    }
    auto text = source_files::source_guard::read_source_to_string(file_);
    // Sent after the read but before its result, so the page learns of the return ahead of the new
    // content, and learns of it even when the read failed.
    emit_presence_transition(app_, key_, transition, epoch_.load());
    // A returned file starts with a fresh retry schedule; failures from before it went away do not
    // count against it.
    if (missing_) retries_.remove(key_);
    last_event_.reset();
    if (text.ok()) {
      retries_.remove(key_);
      report(content_hash(*text));
    } else if (retry_or_report({app_, retries_, jitter_, epoch_.load()}, key_, key_, text.error(), now)) {
      // The next attempt waits for both the quiet period and the due instant.
      last_event_ = now;
    }
    stat_.reset();
    missing_ = false;
  }

  void report(std::string hash) {
    if (!dedupe_.changed(key_, hash)) {
      signals_.note_duplicate_event();
      return;
    }
    log_info(diagnostics::log_event::Line("fdx.changes_detected").kv("file", diagnostics::log_event::path_id(key_)));
    emit(app_, kFdxChangesDetected, FdxChangesDetectedPayload{key_, std::move(hash), timestamp_now(), epoch_.load()});
  }

  const fs::path file_;
  const fs::path parent_;
  const std::string key_;
  host::AppHandle& app_;
  file_changes::Inotify changes_;
  watcher_epoch::WatcherEpoch epoch_;
  const std::shared_ptr<LoopClock> clock_;

  // The latest event that still needs a settle pass; empty when none is outstanding.
  std::optional<Instant> last_event_;
  // When the last settle pass asked to look again.
  std::optional<Instant> pass_due_;
  std::vector<fs::path> new_conflicts_;
  source_files::cloud_sync::ConflictWatch conflicts_seen_;
  // The last fingerprint seen and the instant it was first seen, not the latest look.
  std::optional<std::pair<StatFingerprint, Instant>> stat_;
  bool missing_ = false;
  watch_retry::RetrySchedule retries_;
  // Starts empty, so the first successful read is reported whatever the file holds.
  ContentDedupe dedupe_;
  watch_signals::WatchSignals signals_;
  watch_retry::Jitter jitter_ = watch_retry::Jitter::from_system_clock();
};

}  // namespace

void emit_presence_transition(host::AppHandle& app, std::string_view path, PresenceTransition transition,
                              std::uint64_t transition_epoch) {
  const std::string text(path);
  if (transition == PresenceTransition::None) return;
  if (transition == PresenceTransition::Recovered) {
    log_info(diagnostics::log_event::Line("fdx.source_recovered").kv("file", diagnostics::log_event::path_id(text)));
    emit(app, kFdxSourceRecovered, SourcePresencePayload{text, timestamp_now(), transition_epoch});
    return;
  }
  log_info(diagnostics::log_event::Line("fdx.source_missing").kv("file", diagnostics::log_event::path_id(text)));
  // Chosen once, so the log record and the failure event carry the same code.
  const auto code = volume_probe::missing_kind_text(volume_probe::missing_source_kind(text));
  log_info(diagnostics::log_event::Line("watcher.source_missing").kv("code", code));
  emit_failure(app, text, code, kSourceGoneMessage, transition_epoch);
  emit(app, kFdxSourceMissing, SourcePresencePayload{text, timestamp_now(), transition_epoch});
}

Outcome<WatcherHandle, std::string> start_fdx_watcher(const std::filesystem::path& file, host::AppHandle& app,
                                                      std::uint64_t owner_epoch, std::shared_ptr<LoopClock> clock) {
  if (!has_metadata(file)) return std::string(kFdxFileNotFound) + file.string();
  if (!support::paths::has_extension_ignoring_case(file.native(), "fdx"))
    return "Expected .fdx extension: " + file.string();
  // A bare "script.fdx" has no folder part and ends here.
  if (!file.has_parent_path()) return std::string("Cannot determine parent directory");
  const fs::path parent = file.parent_path();
  auto changes = file_changes::Inotify::create();
  if (!changes.ok()) return "Failed to create watcher: " + changes.error().message();
  // Changes made from here on queue in the kernel, so those that happen before the thread's first
  // round are not lost.
  if (auto w = changes->watch(parent, file_changes::Mode::NonRecursive); !w.ok()) {
    return "Failed to watch " + parent.string() + ": " + w.error().reason();
  }
  auto epoch = watcher_epoch::WatcherEpoch::make(owner_epoch);
  // The shared pointer keeps the closure copyable although the Inotify inside the loop can only be
  // moved.
  auto loop = std::make_shared<FdxLoop>(file, app, std::move(changes).value(), epoch, std::move(clock));
  return spawn_watcher(epoch, [loop = std::move(loop)](StopReceiver stop) mutable {
    loop->run(stop);
    loop.reset();  // the folder's watch ends with the thread
  });
}

}  // namespace watching
