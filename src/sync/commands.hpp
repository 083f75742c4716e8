#pragma once

// The command bodies of the sync engine and source registry, as the command
// table lists them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "sync/source_scope.hpp"

namespace syncing {

using CorePtr = std::shared_ptr<state::CoreState>;

host::Reply save_offline_queue_command(const host::Call& call, const std::string& key, const std::string& queue_json,
                                       std::uint64_t transition_epoch, const CorePtr& state);
// The stored queue text, or null.
host::Reply load_offline_queue_command(const host::Call& call, const std::string& key, std::uint64_t transition_epoch,
                                       const CorePtr& state);
host::Reply clear_offline_queue_command(const host::Call& call, const std::string& key, std::uint64_t transition_epoch,
                                        const CorePtr& state);

// Asynchronous: checks the scope and the project id, then syncs on the
// blocking pool. `api_url` is read and not used: the page pushes the units.
// With `page_size`, the answer holds at most that many changed units and
// accepted hashes, and its "paging" names the rest for sync_plan_page.
host::Reply sync_to_quillory(const host::Call& call, std::string project_path, const std::string& api_url,
                             SourceScope source_scope, std::optional<std::string> destination_project_id,
                             std::uint64_t transition_epoch, std::optional<std::uint64_t> page_size, CorePtr state);
// A further page of the last paged plan of `project_path` ("changed_units"
// gives an array, "accepted_unit_hashes" an object); "unknown plan list" for
// another part.
host::Reply sync_plan_page(const host::Call& call, const std::string& project_path, std::uint64_t token,
                           const std::string& part, std::uint64_t offset, std::uint64_t limit, const CorePtr& state);
host::Reply mark_sync_complete(const host::Call& call, const std::string& project_path, bool accepted,
                               const std::optional<std::string>& error,
                               const std::optional<std::vector<std::string>>& failed_unit_ids,
                               std::uint64_t transition_epoch, const CorePtr& state);
host::Reply get_sync_status(const host::Call& call, const CorePtr& state);
host::Reply mark_canon_version_changed(const host::Call& call, const std::string& canon_version,
                                       std::uint64_t transition_epoch, const CorePtr& state);
// Asynchronous: the verdict as its text.
host::Reply scan_source_for_changes(const host::Call& call, std::string project_path, CorePtr state);
host::Reply record_unit_mapping(const host::Call& call, const std::string& project_path, const std::string& external_id,
                                const std::string& document_id, const std::string& version,
                                const std::optional<std::string>& destination_project_id,
                                std::uint64_t transition_epoch, const CorePtr& state);
// {"quillory_document_id","quillory_version"} or null.
host::Reply get_unit_mapping(const host::Call& call, const std::string& project_path, const std::string& external_id,
                             const CorePtr& state);
host::Reply resolve_external_id(const host::Call& call, const std::string& project_path, const std::string& document_id,
                                const CorePtr& state);

}  // namespace syncing
