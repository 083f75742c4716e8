#pragma once

// The sync engine's operations behind its commands: a sync of one source into
// its upload plan, the completion that turns the plan into the new baseline,
// the scope-wide sync status, the launch change scan and the unit mappings.
// Each takes the shared state and returns a value or the error text the page
// receives; none makes a network call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/dispatch.hpp"
#include "state/core_state.hpp"
#include "store/sync_records.hpp"
#include "support/result.hpp"
#include "support/source_kind.hpp"
#include "sync/baseline_diff.hpp"
#include "sync/source_scope.hpp"
#include "sync/unit_derivation.hpp"

namespace host {
class AppHandle;
}

namespace syncing {

struct UnreadableUnit {
  std::string external_id;
  std::string code;
};

// An outcome's JSON text on either side of its status, which a sync reads
// last: the rest is written while the diff's rows are.
struct OutcomeText {
  std::string before_status;
  std::string after_status;
};

// A plan asked for in pages: its first page is the answer, the rest is kept.
struct PlanPaging {
  std::uint64_t token = 0;  // the sync's parse generation
  std::uint64_t page_size = 0;
};

// The upload plan a sync returns.
struct SyncOutcome {
  std::string source_id;
  std::map<std::string, std::string> accepted_unit_hashes;
  db::SyncStatus status;
  std::vector<ChangedUnit> changed_units;
  std::vector<UnreadableUnit> unreadable_units;
  std::vector<SetAsideUnit> set_aside_units;
  // External ids of derived units waiting for their retry with a text other
  // than the accepted one: neither planned nor at their baseline.
  std::vector<std::string> held_back_units;
  // The text of the fields above but the status, when the sync wrote it.
  std::optional<OutcomeText> text;
  // Set when the plan goes in pages; `pages` holds its lists once written.
  std::optional<PlanPaging> paging;
  std::optional<state::PlanPages::Plan> pages;
};

nlohmann::ordered_json to_json(const db::SyncStatus& status);
// The text of an outcome from its parts (all but the status).
OutcomeText outcome_text(std::string_view source_id, const std::map<std::string, std::string>& accepted_unit_hashes,
                         const std::vector<ChangedUnit>& changed_units,
                         const std::vector<UnreadableUnit>& unreadable_units,
                         const std::vector<SetAsideUnit>& set_aside_units,
                         const std::vector<std::string>& held_back_units);
// The plan's two long lists as JSON text, element by element.
state::PlanPages::Plan plan_lists(std::uint64_t token, const std::map<std::string, std::string>& accepted_unit_hashes,
                                  const std::vector<ChangedUnit>& changed_units);
// The text of a paged outcome: the first `paging.page_size` elements of each
// list, and after held_back_units the key "paging" with the token and each
// list's whole length: {"token":…,"changed_units":…,"accepted_unit_hashes":…}.
OutcomeText paged_outcome_text(std::string_view source_id, const state::PlanPages::Plan& lists,
                               const PlanPaging& paging, const std::vector<UnreadableUnit>& unreadable_units,
                               const std::vector<SetAsideUnit>& set_aside_units,
                               const std::vector<std::string>& held_back_units);
// The command's reply, written as JSON text: keys in the order source_id,
// accepted_unit_hashes, status, changed_units, unreadable_units,
// set_aside_units, held_back_units (and "paging" for a paged plan); from the
// text the sync wrote when it has one.
host::JsonText json_text_reply(const SyncOutcome& outcome);

// The largest page a caller may ask for.
inline constexpr std::uint64_t kMaxPlanPage = 10000;
inline constexpr std::string_view kPageSizeExceedsLimits = "page size exceeds limits";
inline constexpr std::string_view kPlanGone = "sync plan is no longer kept; sync again";

enum class PlanList { ChangedUnits, AcceptedUnitHashes };
// "changed_units" or "accepted_unit_hashes"; none for another name.
std::optional<PlanList> plan_list_named(std::string_view name);
// Elements [offset, offset + limit) of a kept plan's list, as JSON text (an
// array of changed units, or an object of accepted hashes); kPlanGone when
// the path's kept plan is not the token's; kPageSizeExceedsLimits for a
// limit of 0 or over kMaxPlanPage.
Result<std::string> plan_page(state::CoreState& state, const std::string& project_path, std::uint64_t token,
                              PlanList list, std::uint64_t offset, std::uint64_t limit);

struct SyncRequest {
  std::string project_path;  // used exactly as given
  SourceScope scope;
  std::optional<std::string> destination_project_id;
  std::uint64_t transition_epoch = 0;
  // Set: the answer holds at most this many elements of each long list.
  std::optional<std::uint64_t> page_size = std::nullopt;
  // Worked out once, from the path as given; each step of the sync is handed it.
  support::SourceKind kind = support::kind_of(project_path);
};

// The command's own checks, before any work: the scope's limits, then a
// present project id within db::check_project_id's limit ("Invalid
// parameter name: project id exceeds limits"), then a page size of 1 to
// kMaxPlanPage.
Result<void> check_sync_request(const SyncRequest& request);

// The worker, on a blocking thread: bumps the path's parse generation under
// the transition lock, derives with no lock held, reports each unreadable unit
// as "watcher:error", then diffs under the transition lock and the database
// mutex in one transaction. A sync overtaken by a newer one writes nothing.
Result<SyncOutcome> run_sync(host::AppHandle& app, state::CoreState& state, const SyncRequest& request);

// The worker's last step, under the transition lock and the database mutex:
// the staleness and identity checks, the source row, and the diff in one
// transaction. `generation` is the one this sync's bump of `generations`
// returned; both caches are the core state's.
Result<SyncOutcome> sync_body(db::Db& db, state::FingerprintCache& fingerprints,
                              const state::ParseGenerations& generations, const SyncRequest& request,
                              std::uint64_t generation, DerivedUnits& derived);

// External ids of the read failures with their codes, in order.
std::vector<UnreadableUnit> unreadable_outcome(const std::vector<UnitReadFailure>& failures);

// The error a rejected sync is reported with when the service never took its
// pushes: no network, the service away, or the sign-in or session they were
// sent with refused or replaced.
inline constexpr std::string_view kServiceUnreachable = "service_unreachable";

// Accepted: the pending operations become the baseline (failed ids excepted)
// and the staged scope the accepted one. Rejected: they fail with `error`
// ("sync_rejected" without one) and a retry time; with kServiceUnreachable
// without one, as the service refused nothing and the next sync once it
// answers must send them.
Result<db::SyncStatus> mark_sync_complete(state::CoreState& state, std::string_view project_path, bool accepted,
                                          const std::optional<std::string>& error,
                                          const std::optional<std::vector<std::string>>& failed_unit_ids,
                                          std::uint64_t transition_epoch);
Result<db::SyncStatus> get_sync_status(state::CoreState& state);
// Cached validations of another canon version marked stale; how many.
Result<std::uint64_t> mark_canon_version_changed(state::CoreState& state, std::string_view canon_version,
                                                 std::uint64_t transition_epoch);

enum class LaunchScan { Changed, Unchanged, Unknown, Unreadable };
std::string_view launch_scan_text(LaunchScan scan);

// Whether the source on disk still matches the accepted baseline; writes
// nothing. Only the database mutex's errors are errors. `derivations`: the
// bundle's derivation cache, when it has one.
Result<LaunchScan> scan_with_db(state::CoreState& state, const std::string& project_path,
                                parsers::scrivener::DerivationCache* derivations = nullptr);
LaunchScan compare_to_baseline(std::map<std::string, std::string> baseline, const DerivedUnits& derived,
                               const SourceScope& scope);

Result<bool> record_unit_mapping(state::CoreState& state, std::string_view project_path, std::string_view external_id,
                                 std::string_view document_id, std::string_view version,
                                 const std::optional<std::string>& destination_project_id,
                                 std::uint64_t transition_epoch);
Result<std::optional<db::UnitMapping>> get_unit_mapping(state::CoreState& state, std::string_view project_path,
                                                        std::string_view external_id);
Result<std::optional<std::string>> resolve_external_id(state::CoreState& state, std::string_view project_path,
                                                       std::string_view document_id);

}  // namespace syncing
