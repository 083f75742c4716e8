/*
 * Takes one pass through a row of gates: find the manifest, compare its fingerprint with the
 * previous pass, read the text, compare its hash, then parse and diff. A gate that needs more time
 * returns with the state still dirty, so the loop comes back. One that reaches a verdict leaves
 * through `done`, which clears the flag and the timer but keeps the hash and the last good binder
 * for later passes.
 */
#include "watching/binder_settle.hpp"

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "parsers/scrivener.hpp"
#include "source_files/source_guard.hpp"
#include "watching/watcher_events.hpp"
#include "watching/watcher_support.hpp"

namespace watching {

namespace {

// Folds a failed snapshot into its code, "corrupt_scrivx" when it carries none, so `apply_parse`
// takes either entries or a code.
source_files::binder_watch::BinderParse snapshot_of(const std::filesystem::path& bundle) {
  auto snapshot = parsers::scrivener::binder_snapshot(bundle);
  if (!snapshot.ok()) return snapshot.error().code.value_or("corrupt_scrivx");
  return std::move(snapshot).value();
}

}  // namespace

void settle_scrivx(const std::filesystem::path& bundle, host::AppHandle& app, const watcher_epoch::WatcherEpoch& epoch,
                   BinderSettleState::Instant now, BinderSettleState& state) {
  const std::uint64_t transition_epoch = epoch.load();
  const std::string bundle_text = path_text(bundle);
  const auto fail = [&](std::string_view code, std::string_view message) {
    emit_failure(app, bundle_text, code, message, transition_epoch);
  };
  const auto done = [&] { state.drop_pending(); };

  auto manifest = source_files::binder_watch::locate_scrivx_manifest(bundle);
  if (!manifest.ok()) {
    using Kind = source_files::binder_watch::ScrivxLocateError::Kind;
    const auto& error = manifest.error();
    if (error.kind == Kind::NoneFound) fail("corrupt_scrivx", kNotOneManifest);
    if (error.kind == Kind::Several) fail("multiple_scrivx", kNotOneManifest);
    // An unreadable bundle is reported only when its error maps to a failure code; without one the
    // step ends with no event.
    if (error.kind == Kind::Unreadable && error.error) {
      if (auto code = source_files::source_guard::source_read_failure_code(*error.error))
        fail(*code, error.error->message());
    }
    return done();
  }

  // Wait until the manifest's metadata has stood still for 1.5 s.
  const auto fingerprint = stat_fingerprint(*manifest);
  // Dropping the timer while staying dirty makes `next_look` answer `kLookAgain` from now.
  if (!fingerprint) {
    state.manifest_stat.reset();
    return;
  }
  // The first sighting and every change restart the wait: seen at 10.0 s and changed by 11.0 s,
  // the manifest is not read before 12.5 s.
  if (!state.manifest_stat || state.manifest_stat->first != *fingerprint) {
    state.manifest_stat.emplace(*fingerprint, now);
    return;
  }
  if (now - state.manifest_stat->second < kStableFor) return;

  auto text = source_files::source_guard::read_source_to_string(*manifest);
  if (!text.ok()) {
    if (auto code = source_files::source_guard::source_read_failure_code(text.error())) {
      fail(*code, text.error().message());
      return done();
    }
    // Gone or half-written between the stat and the read: try again after
    // another 1.5 s of stillness, without a word to the page.
    state.manifest_stat.reset();
    return;
  }

  std::string hash = content_hash(*text);
  // A save that leaves the content alike ends here without parse or event. With no hash stored
  // yet, the first pass always goes on.
  if (state.last_manifest_hash == hash) return done();

  auto applied = source_files::binder_watch::apply_parse(std::move(state.last_good), snapshot_of(bundle));
  // The old binder was moved into `apply_parse`, so what it kept must be put back before any
  // return, a rejection included.
  state.last_good = std::move(applied.kept);
  auto& outcome = applied.outcome;
  using Kind = source_files::binder_watch::ApplyOutcome::Kind;
  if (outcome.kind == Kind::Rejected) {
    // The hash stays as it was, so the same text is parsed again next time.
    fail(outcome.code, kBinderKept);
    return done();
  }
  // Copied, because the payload below takes `hash` by move.
  state.last_manifest_hash = hash;
  if (outcome.kind == Kind::Changed) {
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Info, log_target())) {
      diagnostics::logging::info(log_target(), diagnostics::log_event::Line("scrivener.binder_changed")
                                                   .kv("bundle", diagnostics::log_event::path_id(bundle_text))
                                                   .kv("changes", outcome.changes.size()));
    }
    BinderChangedPayload payload{bundle_text, {}, std::move(hash), timestamp_now(), transition_epoch};
    for (const auto& change : outcome.changes) {
      payload.changes.push_back({change.uuid, std::string(source_files::binder_watch::change_name(change.kind))});
    }
    emit(app, kBinderChanged, payload);
  }
  done();
}

}  // namespace watching
