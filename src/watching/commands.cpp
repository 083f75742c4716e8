#include "watching/commands.hpp"

#include <exception>

#include "diagnostics/panic_handler.hpp"
#include "parsers/fdx.hpp"
#include "parsers/scrivener.hpp"
#include "source_files/cloud_sync.hpp"
#include "watching/watcher_support.hpp"

namespace commands::file_watcher {

using host::json;
using host::Reply;

Reply get_watched_paths(const host::Call&, RegistryPtr watchers) {
  auto registry = watchers->lock();
  if (!registry.ok()) return Err{registry.error()};
  json out = json::array();
  for (const auto& [path, _] : *registry.value()) out.push_back(path);
  return out;
}

Reply generate_deep_link(const host::Call&, std::string bundle_path, std::string uuid) {
  if (bundle_path.size() >= 4 && bundle_path.ends_with(".fdx")) return json(bundle_path);
  return json(watcher::generate_scrivener_deep_link(bundle_path, uuid));
}

Reply check_cloud_sync(const host::Call&, std::string path) {
  auto advisory = cloud_sync::detect_cloud_sync(path);
  return advisory ? json(*advisory) : json();
}

}  // namespace commands::file_watcher

namespace commands::parsers {

using host::json;
using host::Reply;

namespace {

// Runs a parser on the blocking pool. A failed task is contained, but still
// leaves its crash marker; its text becomes the command's error.
template <class F>
auto run_parser(const host::Call& call, F&& parse) -> Result<decltype(parse())> {
  try {
    return call.app.runtime().run_blocking(std::forward<F>(parse));
  } catch (...) {
    panic_handler::report_exception(std::current_exception());
    return Err{panic_handler::exception_message(std::current_exception())};
  }
}

}  // namespace

Reply parse_fdx_file(const host::Call& call, std::string path, file_watcher::CorePtr core,
                     file_watcher::RegistryPtr watchers) {
  auto epoch = file_watcher::ensure_watched_owner_epoch(*core, *watchers, path);
  if (!epoch.ok()) return Err{epoch.error()};
  auto outcome = run_parser(call, [path] { return fdx::read_fdx_file(path); });
  if (!outcome.ok()) return Err{outcome.error()};
  if (!outcome->ok()) {
    const auto& failure = outcome->error();
    watcher::emit_failure(call.app, path, failure.code, failure.message, *epoch);
    return Err{failure.error};
  }
  return fdx::to_json(outcome->value());
}

Reply parse_scrivener_project(const host::Call& call, std::string path, file_watcher::CorePtr core,
                              file_watcher::RegistryPtr watchers) {
  auto epoch = file_watcher::ensure_watched_owner_epoch(*core, *watchers, path);
  if (!epoch.ok()) return Err{epoch.error()};
  auto outcome = run_parser(call, [path] { return scrivener::parse_scrivener_project_inner_with_failures(path); });
  if (!outcome.ok()) return Err{outcome.error()};
  if (!outcome->ok()) {
    const auto& error = outcome->error();
    watcher::emit_failure(call.app, path, error.code.value_or("corrupt_scrivx"), error.message, *epoch);
    return Err{error.message};
  }
  // Unreadable documents are reported against the project, without their ids.
  const auto& parsed = outcome->value();
  for (const auto& failure : parsed.failures) {
    watcher::emit_failure(call.app, path, failure.code, failure.message, *epoch);
  }
  return scrivener::to_json(parsed.project);
}

}  // namespace commands::parsers
