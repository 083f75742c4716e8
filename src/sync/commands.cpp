/*
 * Turns command calls into calls on the sync engine and the offline queue store, and their results
 * into replies. The bodies share one core state, pass the caller's transition epoch on untouched
 * where they have one, and answer a failure with its error text. A value that may be absent
 * becomes JSON null, so the caller can tell nothing stored from a failure. The full sync and the
 * launch scan go through `run_contained`; the other bodies call straight through.
 */
#include "sync/commands.hpp"

#include "host/contained.hpp"
#include "sync/offline_queue_store.hpp"
#include "sync/sync_engine.hpp"
#include "watching/watch_registry.hpp"

namespace syncing {

using host::json;
using host::null_or;
using host::Reply;

Reply save_offline_queue_command(const host::Call&, const std::string& key, const std::string& queue_json,
                                 std::uint64_t transition_epoch, const CorePtr& state) {
  return null_or(save_offline_queue(*state, key, queue_json, transition_epoch));
}

Reply load_offline_queue_command(const host::Call&, const std::string& key, std::uint64_t transition_epoch,
                                 const CorePtr& state) {
  auto r = load_offline_queue(*state, key, transition_epoch);
  if (!r.ok()) return Err{r.error()};
  // An absent queue is a success and answers null. The optional decides, not the text, so a stored
  // empty string still comes back as a string; the text is handed over as it is, without being
  // parsed here.
  return r.value() ? json(*r.value()) : json();
}

Reply clear_offline_queue_command(const host::Call&, const std::string& key, std::uint64_t transition_epoch,
                                  const CorePtr& state) {
  return null_or(clear_offline_queue(*state, key, transition_epoch));
}

Reply sync_to_quillory(const host::Call& call, std::string project_path, const std::string&, SourceScope source_scope,
                       std::optional<std::string> destination_project_id, std::uint64_t transition_epoch,
                       std::optional<std::uint64_t> page_size, CorePtr state) {
  // The moves leave the parameters in an unspecified state, so everything below reads `request`
  // instead.
  SyncRequest request{std::move(project_path), std::move(source_scope), std::move(destination_project_id),
                      transition_epoch, page_size};
  // Checked before the contained run, so a refused request never reaches `run_sync`.
  if (auto checked = check_sync_request(request); !checked) return Err{checked.error()};
  auto& app = call.app;
  // The closure borrows `app`, `state` and `request` from this frame, which must therefore stay
  // alive until the run has ended; its outcome is read directly below.
  auto outcome = host::run_contained(call, [&]() -> Result<SyncOutcome> { return run_sync(app, *state, request); });
  if (!outcome) return Err{outcome.error()};
  // Megabytes for a large project: written as text, mostly while the sync ran.
  return json_text_reply(*outcome);
}

Reply sync_plan_page(const host::Call&, const std::string& project_path, std::uint64_t token, const std::string& part,
                     std::uint64_t offset, std::uint64_t limit, const CorePtr& state) {
  // Resolved first, so an unknown name fails before the state or the token is looked at.
  const auto list = plan_list_named(part);
  if (!list) return Err{std::string("unknown plan list")};
  auto page = plan_page(*state, project_path, token, *list, offset, limit);
  if (!page) return Err{page.error()};
  return host::json_text_reply({*page});
}

Reply mark_sync_complete(const host::Call&, const std::string& project_path, bool accepted,
                         const std::optional<std::string>& error,
                         const std::optional<std::vector<std::string>>& failed_unit_ids, std::uint64_t transition_epoch,
                         const CorePtr& state) {
  // The first argument picks the overload: a `CoreState` reaches the engine function of the same
  // name, not this command again. The same holds for the other commands here that share a name
  // with what they call.
  auto status = mark_sync_complete(*state, project_path, accepted, error, failed_unit_ids, transition_epoch);
  if (!status) return Err{status.error()};
  return to_json(status.value());
}

Reply get_sync_status(const host::Call&, const CorePtr& state) {
  auto status = get_sync_status(*state);
  if (!status) return Err{status.error()};
  return to_json(status.value());
}

Reply mark_canon_version_changed(const host::Call&, const std::string& canon_version, std::uint64_t transition_epoch,
                                 const CorePtr& state) {
  return json_or_error(mark_canon_version_changed(*state, canon_version, transition_epoch));
}

Reply scan_source_for_changes(const host::Call& call, std::string project_path, CorePtr state) {
  // Held in a local for the whole scan, because the closure passes on only the raw pointer from
  // `get()`.
  const auto derivations = watching::derivation_cache(call.app, project_path);
  auto verdict = host::run_contained(
      call, [&]() -> Result<LaunchScan> { return scan_with_db(*state, project_path, derivations.get()); });
  if (!verdict) return Err{verdict.error()};
  return json(launch_scan_text(verdict.value()));
}

Reply record_unit_mapping(const host::Call&, const std::string& project_path, const std::string& external_id,
                          const std::string& document_id, const std::string& version,
                          const std::optional<std::string>& destination_project_id, std::uint64_t transition_epoch,
                          const CorePtr& state) {
  return json_or_error(record_unit_mapping(*state, project_path, external_id, document_id, version,
                                           destination_project_id, transition_epoch));
}

Reply get_unit_mapping(const host::Call&, const std::string& project_path, const std::string& external_id,
                       const CorePtr& state) {
  auto mapping = get_unit_mapping(*state, project_path, external_id);
  if (!mapping) return Err{mapping.error()};
  // The outer result has already dealt with failure; the inner optional is empty for a unit
  // without a mapping.
  if (!mapping.value()) return json();
  json j = json::object();
  j["quillory_document_id"] = mapping.value()->quillory_document_id;
  j["quillory_version"] = mapping.value()->quillory_version;
  return j;
}

Reply resolve_external_id(const host::Call&, const std::string& project_path, const std::string& document_id,
                          const CorePtr& state) {
  auto external = resolve_external_id(*state, project_path, document_id);
  if (!external) return Err{external.error()};
  return external.value() ? json(*external.value()) : json();
}

}  // namespace syncing
