/*
 * Runs one loop per bundle that gathers touched ids from notifications, waits for a quiet period,
 * and then takes each document through stat, stability, read and hash checks before reporting it.
 * Ids wait in `pending_`; a pass empties it and puts back the documents that need another look,
 * with the earliest due time in `pass_due_`, from which the next sleep is worked out. Loop state
 * has no lock because it is used on the loop's thread alone once that has started. Each event
 * reads the epoch afresh.
 */
#include "watching/scrivener_watcher.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "parsers/scrivener.hpp"
#include "source_files/cloud_sync.hpp"
#include "source_files/source_guard.hpp"
#include "support/paths.hpp"
#include "watching/binder_settle.hpp"
#include "watching/fingerprint.hpp"
#include "watching/presence_rounds.hpp"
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
using Batch = std::vector<std::pair<std::string, std::string>>;

constexpr auto kQuietPeriod = std::chrono::seconds(5);
constexpr std::string_view kContentMissing = "content.rtf missing for a watched scene";

// One watched bundle; lives on its thread and owns all of its state.
class ScrivenerLoop {
 public:
  ScrivenerLoop(fs::path bundle, fs::path data, host::AppHandle& app, file_changes::Inotify changes,
                watcher_epoch::WatcherEpoch epoch, WatcherHandle::DerivationCachePtr derivations,
                std::shared_ptr<LoopClock> clock, PresenceTicket presence)
      : bundle_(std::move(bundle)),
        data_(std::move(data)),
        bundle_text_(path_text(bundle_)),
        app_(app),
        changes_(std::move(changes)),
        epoch_(std::move(epoch)),
        derivations_(std::move(derivations)),
        clock_(std::move(clock)),
        presence_(std::move(presence)) {}

  // One turn uses a single `now`, so its deadlines are measured against the same instant.
  // Notifications are drained before the quiet check, so a save that has just arrived postpones
  // the pass in this same turn.
  void run(StopReceiver& stop) {
    while (!stop.try_recv()) {
      const Instant now = clock_->now();
      for (const auto& n : drain_notifications(changes_, data_)) intake(n, now);
      emit_watch_failures(app_, changes_.take_watch_failures(), epoch_.load());
      if (quiet_for(last_event_, now, kQuietPeriod)) settle_pass(now);
      // Emptied before the check, or the descriptor would stay readable and the wait below would
      // return at once. In this order a wake-up that arrives during the check survives and costs
      // one more turn; the other way round it would be lost.
      presence_.take();
      presence_check();
      emit_watch_signals(app_, bundle_, signals_, now, epoch_.load());
      wait_for_work(*clock_, changes_, stop, next_wake(now), presence_.fd());
    }
  }

 private:
  // Conflict copies are looked for before the kind is filtered, so they count for notifications of
  // every kind. Document and manifest changes need a kind other than Any or Access, since merely
  // opening a file changes nothing.
  void intake(const file_changes::Notification& n, Instant now) {
    if (take_conflict_copies(n, conflicts_seen_, new_conflicts_)) last_event_ = now;
    if (n.kind == file_changes::Kind::Any || n.kind == file_changes::Kind::Access) return;
    auto touch = document_touch(data_, n);
    if (touch.matched) {
      pending_.merge(touch.ids);
      last_event_ = now;
    }
    // A change to the bundle folder or one above it may have replaced the manifest without naming
    // it, so it counts as a binder edit too.
    const bool binder = std::any_of(n.paths.begin(), n.paths.end(), [&](const fs::path& path) {
      return support::paths::has_extension_ignoring_case(path.native(), "scrivx") || is_at_or_above(path, bundle_);
    });
    if (binder) {
      binder_.dirty = true;
      last_event_ = now;
    }
  }

  // The earliest of: the settling step, the hand-out of counted signals,
  // the next look for a missing bundle. A present one is looked for by the
  // presence rounds, which wake the loop when it is gone.
  std::optional<Instant> next_wake(Instant now) const {
    // With no step due this stays empty, and the loop sleeps until a descriptor wakes it.
    NextWake next;
    next.no_later_than(settle_wake(last_event_, kQuietPeriod, pass_due_.at(), now));
    next.no_later_than(signals_.next_drain());
    if (missing_) next.no_later_than(now + kLookAgain);
    return next.at();
  }

  void settle_pass(Instant now) {
    // Cleared first, so that only what this pass leaves pending sets the next due time; an old one
    // would already have passed.
    pass_due_ = {};
    if (pending_.empty() && !binder_.dirty && new_conflicts_.empty() && has_metadata(data_)) {
      last_event_.reset();  // nothing to settle: rest until the next notification
      return;
    }
    emit_new_conflicts(app_, new_conflicts_, epoch_.load());
    const bool data_present = has_metadata(data_);
    Batch batch;
    std::set<std::string> requeue;
    // A document is finished with unless `settle_document` puts it in `requeue`; after that only a
    // new notification brings it back.
    for (const auto& id : std::exchange(pending_, {})) settle_document(id, now, requeue, batch);
    pending_ = std::move(requeue);
    if (binder_.dirty) {
      if (data_present) {
        settle_scrivx(bundle_, app_, epoch_, now, binder_);
      } else {
        // Without the data folder the bundle is gone or incomplete, so its manifest is not settled
        // in this state.
        binder_.drop_pending();
      }
      pass_due_.no_later_than(binder_.next_look(now));
    }
    // While work is left the old instant stays, so the next pass follows at its due time without
    // another quiet period. A new notification still moves it forward.
    if (pending_.empty() && !binder_.dirty) last_event_.reset();
    if (!batch.empty()) report(std::move(batch));
  }

  // Each check either ends the document's turn or lets it go on to the next. For a last
  // notification at 0 s, the pass at 5 s records the fingerprint and asks for 6.5 s; if it is
  // unchanged then, the file is read. A save at 6 s moves the next pass to 11 s, where the new
  // fingerprint starts its own 1.5 s.
  void settle_document(const std::string& id, Instant now, std::set<std::string>& requeue, Batch& batch) {
    // A document waiting for its retry is put back untouched, so passes made for other documents
    // do not use up its attempts.
    if (const auto* retry = retries_.entry(id); retry != nullptr && now < retry->next) {
      requeue.insert(id);
      pass_due_.no_later_than(retry->next);
      return;
    }
    auto file = source_files::source_guard::content_rtf_path(data_, id);
    if (!file.ok()) {
      // Errors without a code are passed over silently. Either way the document is not requeued,
      // as looking again would not change the answer for this id.
      if (auto code = source_files::source_guard::source_read_failure_code(file.error())) {
        emit_failure(app_, bundle_text_, *code, file.error().message(), epoch_.load());
      }
      return;
    }
    const auto fingerprint = stat_fingerprint(*file);
    if (!fingerprint) return missing_file(id, *file, now, requeue);
    // The file is there again, so a later absence starts from a first look.
    missing_once_.erase(id);

    const auto record = stat_records_.find(id);
    const bool settled = record != stat_records_.end() && record->second.first == *fingerprint &&
                         now - record->second.second >= kStableFor;
    if (!settled) {
      // The instant is replaced only when the fingerprint differs. Renewing it at every look would
      // let passes made for other documents postpone the read again and again.
      if (record == stat_records_.end() || record->second.first != *fingerprint) {
        stat_records_.insert_or_assign(id, std::pair{*fingerprint, now});
      }
      signals_.note_unsettled(id, now);
      requeue.insert(id);
      pass_due_.no_later_than(stat_records_.at(id).second + kStableFor);
      return;
    }
    signals_.forget_unsettled(id);
    // Dropped before the read, so a document whose read fails must stand still for the full time
    // again once its retry is due.
    stat_records_.erase(id);

    auto text = source_files::source_guard::read_source_to_string_under(*file, data_);
    if (!text.ok()) {
      const RetryContext retry{app_, retries_, jitter_, epoch_.load()};
      // A due time means another attempt; none means the document is given up until it is next
      // touched.
      if (auto due = retry_or_report(retry, id, path_text(*file), text.error(), now)) {
        requeue.insert(id);
        pass_due_.no_later_than(*due);
      }
      return;
    }
    // A successful read ends the series of failures, so a later one starts a new schedule.
    retries_.remove(id);
    std::string hash = content_hash(*text);
    // A save that left the content as it was is counted but not reported.
    if (dedupe_.changed(id, hash)) {
      batch.emplace_back(id, std::move(hash));
    } else {
      signals_.note_duplicate_event();
    }
  }

  // Reports a document folder without its file only at the second look in a row, 500 ms or more
  // after the first, since a save may take the file away for a moment while replacing it.
  void missing_file(const std::string& id, const fs::path& file, Instant now, std::set<std::string>& requeue) {
    stat_records_.erase(id);
    const bool seen_missing = missing_once_.contains(id);
    std::error_code ec;
    const bool present = fs::is_directory(data_ / id, ec) && !has_metadata(file);
    if (!present) {
      // The document folder went away: the writer deleted the document.
      signals_.note_source_unit_deleted();
      signals_.forget_unsettled(id);
      missing_once_.erase(id);
      return;
    }
    if (seen_missing) {
      emit_failure(app_, path_text(file), "missing_content_rtf", kContentMissing, epoch_.load());
      // Forgotten once reported, so a new notification goes through both looks again.
      missing_once_.erase(id);
      return;
    }
    missing_once_.insert(id);
    requeue.insert(id);
    pass_due_.no_later_than(now + kLookAgain);
  }

  void report(Batch batch) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : batch) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    log_info(diagnostics::log_event::Line("scrivener.changes_detected")
                 .kv("bundle", diagnostics::log_event::path_id(bundle_text_))
                 .kv("changed_units", ids.size()));
    // `ids` and `batch` are given up here, so the ids had to be copied out and counted before. The
    // change id is made from ids and hashes together.
    ChangesDetectedPayload payload{bundle_text_, std::move(ids), change_id(std::move(batch)), timestamp_now(),
                                   epoch_.load()};
    emit(app_, kChangesDetected, payload);
  }

  // Acts only when the state flips, so one absence gives one missing event and one recovered event
  // however often the loop turns.
  void presence_check() {
    const bool readable = has_metadata(data_);
    if (readable == !missing_) return;
    missing_ = !readable;
    const std::string bundle_id = diagnostics::log_event::path_id(bundle_text_);
    if (missing_) {
      // What was derived from the bundle that went away is no guide to what returns.
      derivations_->clear();
      log_info(diagnostics::log_event::Line("scrivener.source_missing").kv("bundle", bundle_id));
      const auto code = volume_probe::missing_kind_text(volume_probe::missing_source_kind(bundle_));
      log_info(diagnostics::log_event::Line("watcher.source_missing").kv("code", code));
      emit_failure(app_, bundle_text_, code, kSourceGoneMessage, epoch_.load());
      emit(app_, kScrivenerSourceMissing, SourcePresencePayload{bundle_text_, timestamp_now(), epoch_.load()});
      return;
    }
    // Every document's next settled content is reported again.
    dedupe_.clear();
    rewatch();
    log_info(diagnostics::log_event::Line("scrivener.source_recovered").kv("bundle", bundle_id));
    emit(app_, kScrivenerSourceRecovered, SourcePresencePayload{bundle_text_, timestamp_now(), epoch_.load()});
  }

  // Both watches again: the documents recursively, and the bundle folder for
  // its manifest, since either may have been lost with the source.
  void rewatch() {
    // An inotify watch belongs to the folder itself and not to its path, so an old one would not
    // follow a folder newly made at the same place.
    changes_.unwatch(bundle_);
    changes_.unwatch(data_);
    auto data = changes_.watch(data_, file_changes::Mode::Recursive);
    // The bundle is watched only once the data folder is; otherwise the data folder's error is
    // carried on, and the single check below serves both.
    auto bundle = data.ok() ? changes_.watch(bundle_, file_changes::Mode::NonRecursive) : data;
    if (bundle.ok()) return;
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
      const std::error_code ec(bundle.error().error, std::generic_category());
      diagnostics::logging::warn(log_target(), diagnostics::log_event::Line("scrivener.rewatch_failed")
                                                   .kv("bundle", diagnostics::log_event::path_id(bundle_text_))
                                                   .kv("kind", diagnostics::log_event::error_kind(ec)));
    }
  }

  // Must stay declared before `bundle_text_`, which is initialised from it after the constructor's
  // argument has been moved away.
  const fs::path bundle_;
  const fs::path data_;
  const std::string bundle_text_;
  host::AppHandle& app_;
  file_changes::Inotify changes_;
  watcher_epoch::WatcherEpoch epoch_;
  const WatcherHandle::DerivationCachePtr derivations_;
  const std::shared_ptr<LoopClock> clock_;
  PresenceTicket presence_;

  std::set<std::string> pending_;
  BinderSettleState binder_;
  // Empty while there is nothing to settle.
  std::optional<Instant> last_event_;
  // When the last settle pass asked to look again at what it left pending.
  NextWake pass_due_;
  std::vector<fs::path> new_conflicts_;
  source_files::cloud_sync::ConflictWatch conflicts_seen_;
  // The last fingerprint of each unsettled document, and when it was first seen.
  std::map<std::string, std::pair<StatFingerprint, Instant>> stat_records_;
  std::set<std::string> missing_once_;
  watch_retry::RetrySchedule retries_;
  ContentDedupe dedupe_;
  watch_signals::WatchSignals signals_;
  watch_retry::Jitter jitter_ = watch_retry::Jitter::from_system_clock();
  // Starts false because the data folder is checked before a loop is made.
  bool missing_ = false;
};

}  // namespace

// The watches are in place before the thread starts, so changes made in between wait in the queue
// for its first turn. Until then everything is held by local objects, so an early return closes
// the watches and gives up the place in the presence rounds.
Outcome<WatcherHandle, std::string> start_scrivener_watcher(
    const std::filesystem::path& bundle, std::uint64_t owner_epoch, host::AppHandle& app,
    std::shared_ptr<LoopClock> clock, std::shared_ptr<parsers::scrivener::DerivationCache> derivations,
    PresenceRounds* presence) {
  const fs::path data = bundle / "Files" / "Data";
  if (!has_metadata(data)) return std::string(parsers::scrivener::kFilesDataNotFound) + bundle.string();
  auto changes = file_changes::Inotify::create();
  if (!changes.ok()) return "Failed to create watcher: " + changes.error().message();
  if (auto w = changes->watch(data, file_changes::Mode::Recursive); !w.ok()) {
    return "Failed to watch " + data.string() + ": " + w.error().reason();
  }
  if (auto w = changes->watch(bundle, file_changes::Mode::NonRecursive); !w.ok()) {
    return "Failed to watch " + bundle.string() + ": " + w.error().reason();
  }
  if (presence == nullptr) presence = program_presence_rounds();
  if (presence == nullptr) return std::string(kSpawnFailed);
  auto ticket = presence->enrol(data);
  if (!ticket.ok()) return "Failed to create watcher: " + ticket.error().message();
  auto epoch = watcher_epoch::WatcherEpoch::make(owner_epoch);
  // Made here rather than in the loop, so that the handle and the loop hold the same cache.
  if (!derivations) derivations = std::make_shared<parsers::scrivener::DerivationCache>();
  auto loop = std::make_shared<ScrivenerLoop>(bundle, data, app, std::move(changes).value(), epoch, derivations,
                                              std::move(clock), std::move(ticket).value());
  auto handle = spawn_watcher(epoch, [loop = std::move(loop)](StopReceiver stop) mutable {
    loop->run(stop);
    loop.reset();  // the file-change instance ends with the thread
  });
  if (handle.ok()) handle->share_derivations(std::move(derivations));
  return handle;
}

}  // namespace watching
