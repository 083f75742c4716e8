/*
 * Turns page calls into replies, with failures as Err and results as JSON. Opening and parsing
 * first ask the registry whether the path is watched, and an unwatched one is refused before its
 * file is touched. The parse commands also take the watcher's owner epoch there, run the parse
 * through `run_contained` and stamp that epoch on the failures they emit. Deep links and the cloud
 * check need neither registry nor core state.
 */
#include "watching/commands.hpp"

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "host/contained.hpp"
#include "parsers/fdx.hpp"
#include "parsers/scrivener.hpp"
#include "source_files/cloud_sync.hpp"
#include "support/source_kind.hpp"
#include "watching/fingerprint.hpp"
#include "watching/native_open.hpp"
#include "watching/screenplay_cache.hpp"
#include "watching/watch_registry.hpp"
#include "watching/watcher_support.hpp"

namespace watching {

using host::json;
using host::Reply;

Reply start_watching(const host::Call& call, std::string path, std::optional<std::uint64_t> owner_epoch, CorePtr core,
                     RegistryPtr watchers) {
  auto outcome = host::run_contained(
      call, [&] { return start_watching_inner_owned(call.app, *core, *watchers, path, owner_epoch); });
  // One check is enough here, while the parse commands below get a result inside the outcome and
  // need two.
  if (!outcome.ok()) return Err{outcome.error()};
  return to_json(outcome.value());
}

Reply stop_watching(const host::Call&, const std::string& path, std::optional<std::uint64_t> owner_epoch,
                    const RegistryPtr& watchers) {
  auto stopped = stop_watching_inner_owned(*watchers, path, owner_epoch);
  if (!stopped.ok()) return Err{stopped.error()};
  return json(*stopped);
}

Reply reassign_watcher_owner(const host::Call&, const std::string& path, std::uint64_t previous_owner_epoch,
                             std::uint64_t new_owner_epoch, const CorePtr& core, const RegistryPtr& watchers) {
  // Calls the five-argument overload that takes the state and registry by reference; only the
  // argument list tells it from this command.
  auto moved = reassign_watcher_owner(path, previous_owner_epoch, new_owner_epoch, *core, *watchers);
  if (!moved.ok()) return Err{moved.error()};
  return json(*moved);
}

Reply open_in_native_app(const host::Call&, const std::string& bundle_path, const std::string& uuid,
                         const RegistryPtr& watchers) {
  {
    // The inner scope lets go of the registry before the disk check and the opener run, so a slow
    // volume does not hold up other commands that need it.
    auto registry = watchers->lock();
    if (!registry.ok()) return Err{registry.error()};
    if (auto watched = ensure_watched(*registry.value(), bundle_path); !watched.ok()) {
      return Err{watched.error().text()};
    }
  }
  auto target = native_open_target(bundle_path, uuid);
  if (!target.ok()) return Err{target.error()};
  // Checks the bundle itself, also when the target is one of its documents, and comes before the
  // opener so that a missing source answers with its own error.
  if (auto exists = ensure_source_exists_bounded(bundle_path); !exists.ok()) return Err{exists.error()};
  auto opened = open_with_default_app(*target);
  if (opened.ok()) return json();
  static const std::string log_target = diagnostics::logging::target("commands::file_watcher");
  // Asking for the level first saves building the message when warnings are off.
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target)) {
    diagnostics::logging::warn(log_target,
                               "open_in_native_app failed: file=" + diagnostics::log_event::path_id(bundle_path) +
                                   " kind=" + opened.error());
  }
  // The page gets one fixed text whatever went wrong; the kind of failure goes to the log only.
  return Err{"could not open in the native app"};
}

Reply get_watched_paths(const host::Call&, const RegistryPtr& watchers) {
  auto registry = watchers->lock();
  if (!registry.ok()) return Err{registry.error()};
  // Starts as an array so that an empty registry answers [] and not null.
  json out = json::array();
  for (const auto& [path, _] : *registry.value()) out.push_back(path);
  return out;
}

Reply generate_deep_link(const host::Call&, const std::string& bundle_path, const std::string& uuid) {
  // Whatever is not returned inside the switch goes on to the Scrivener link below, paths of no
  // known kind included.
  switch (support::kind_of(bundle_path)) {
    case support::SourceKind::FinalDraft:
      // Only the lower-case ending is answered with the path itself, as this command always has.
      if (bundle_path.ends_with(".fdx")) return json(bundle_path);
      break;
    case support::SourceKind::Scrivener:
    case support::SourceKind::None: break;
  }
  return json(generate_scrivener_deep_link(bundle_path, uuid));
}

Reply check_cloud_sync(const host::Call&, const std::string& path) {
  auto advisory = source_files::cloud_sync::detect_cloud_sync(path);
  return advisory ? json(*advisory) : json();
}

Reply parse_fdx_file(const host::Call& call, const std::string& path, const CorePtr& core,
                     const RegistryPtr& watchers) {
  // Read once before the parse, so a failure is stamped with the owner that held the watcher when
  // the command began, even if it is handed over meanwhile.
  auto epoch = ensure_watched_owner_epoch(*core, *watchers, path);
  if (!epoch.ok()) return Err{epoch.error()};
  // The watched screenplay's last parse, when its file has not changed since.
  auto outcome = host::run_contained(
      call,
      [path, core,
       cache = screenplay_cache(call.app, path)]() -> Outcome<ScreenplayCache::Document, parsers::fdx::FdxFailure> {
        // A read here keeps the screenplay's fingerprint too, for the next sync.
        const auto keep_fingerprint = screenplay_fingerprint_keeper(core->fingerprints, path);
        // Without a cache the file is read directly. Both ways pass on the fingerprint keeper, and
        // the captured `core` keeps the fingerprint store alive while the parse runs.
        if (cache) return cache->read(path, keep_fingerprint);
        auto parsed = parsers::fdx::read_fdx_file(path, keep_fingerprint);
        if (!parsed) return parsed.error();
        // Wrapped as a shared const document to match what the cache hands out.
        return std::make_shared<const parsers::fdx::FdxDocument>(std::move(parsed).value());
      });
  // This layer is a failure of the contained run itself and is answered without an event; the next
  // check is the parse's own failure, which is also emitted.
  if (!outcome.ok()) return Err{outcome.error()};
  if (!outcome->ok()) {
    const auto& failure = outcome->error();
    emit_failure(call.app, path, failure.code, failure.message, *epoch);
    // The reply carries `error`, while the event above carries the code and message.
    return Err{failure.error};
  }
  return parsers::fdx::to_json(*outcome->value());
}

Reply parse_scrivener_project(const host::Call& call, const std::string& path, const CorePtr& core,
                              const RegistryPtr& watchers) {
  auto epoch = ensure_watched_owner_epoch(*core, *watchers, path);
  if (!epoch.ok()) return Err{epoch.error()};
  // The watched bundle's derivation cache: documents its syncs (or earlier
  // parses) read and whose files have not changed since are not read again.
  auto outcome = host::run_contained(call, [path, derivations = derivation_cache(call.app, path)] {
    // The lambda owns the cache pointer for the whole run, so the raw pointer passed here stays
    // valid until the parse returns.
    return parsers::scrivener::parse_scrivener_project_inner_with_failures(path, derivations.get());
  });
  if (!outcome.ok()) return Err{outcome.error()};
  if (!outcome->ok()) {
    const auto& error = outcome->error();
    // An error without a code is emitted as "corrupt_scrivx", the same fallback the binder step
    // uses.
    emit_failure(call.app, path, error.code.value_or("corrupt_scrivx"), error.message, *epoch);
    return Err{error.message};
  }
  // Unreadable documents are reported against the project, without their ids.
  const auto& parsed = outcome->value();
  // These failures do not fail the command: with two unreadable documents the page gets two events
  // and still receives the project.
  for (const auto& failure : parsed.failures) {
    emit_failure(call.app, path, failure.code, failure.message, *epoch);
  }
  host::JsonText reply;
  // Writes the project straight into the reply's text, without building a JSON tree first.
  support::json_text::Writer out(reply.text);
  parsers::scrivener::write_json(out, parsed.project);
  return reply;
}

}  // namespace watching
