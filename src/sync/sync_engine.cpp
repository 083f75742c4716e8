/*
 * Plans a sync by comparing the units derived from a project with the hashes last accepted, and
 * settles that plan with the outcome reported. `run_sync` takes a parse generation under the
 * transition lock, derives after releasing it, then locks again and runs `sync_body` on the store,
 * which answers without a diff if the generation has moved on. While the diff is stored, another
 * thread writes the reply's text. A paged plan's lists wait in `state.plan_pages` for `plan_page`,
 * and `mark_sync_complete` drops them. The launch scan compares in a similar way but stores no
 * plan.
 */
#include "sync/sync_engine.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <unordered_set>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "host/dispatch.hpp"
#include "host/thread_pool.hpp"
#include "store/source_identity.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"
#include "sync/identity.hpp"
#include "sync/offline_queue_store.hpp"
#include "sync/source_resolution.hpp"
#include "sync/store_access.hpp"
#include "sync/sync_internal.hpp"
#include "watching/watch_registry.hpp"
#include "watching/watcher_support.hpp"

namespace syncing {

namespace {

using nlohmann::ordered_json;

using detail::log_target;
using detail::or_null;
using detail::store_error;

// The last path component without its last extension; none without a file name.
std::optional<std::string> display_name(std::string_view project_path) {
  // For example, "/a/My.Book.scriv" gives "My.Book", while "/a/b/" has an empty file name and so
  // gives none.
  const std::filesystem::path path{std::string(project_path)};
  if (!path.has_filename()) return std::nullopt;
  return path.stem().string();
}

// The answer for a request whose generation is no longer the current one. It runs no diff and
// stores no plan, so the accepted hashes and changed units stay empty; only the source id, the
// status and what the derivation itself reported are filled in.
Result<SyncOutcome> stale_outcome(db::Db& db, state::FingerprintCache& fingerprints, const SyncRequest& request,
                                  std::uint64_t generation, DerivedUnits& derived) {
  if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
    diagnostics::logging::warn(log_target(),
                               "event=sync.stale_parse_generation generation=" + std::to_string(generation) +
                                   " project=" + diagnostics::log_event::path_id(request.project_path));
  }
  auto status = db.sync_status();
  if (!status) return store_error(status.error());
  SyncOutcome outcome;
  outcome.source_id = resolve_source_identity(db, fingerprints, request.project_path, request.kind).source_id;
  outcome.status = std::move(*status);
  outcome.unreadable_units = unreadable_outcome(derived.read_failures);
  outcome.set_aside_units = std::move(derived.set_aside);
  // `pages` and `text` stay unset here, so `json_text_reply` builds the paged form itself from the
  // empty lists, with both totals 0.
  if (request.page_size) outcome.paging = PlanPaging{generation, *request.page_size};
  return outcome;
}

// The thread that writes a reply's text beside the diff's writes. One is
// enough, as bodies run one at a time under the database mutex, and none of
// its jobs waits on anything. It lasts as long as the process: a thread
// started per sync stalls the very writes it runs beside, as mapping and
// unmapping its stack interrupts them.
host::ThreadPool& reply_writer() {
  // Allocated once and not deleted, so no static destructor runs for the pool at process exit.
  static auto* const writer = new host::ThreadPool(1);
  return *writer;
}

// The source row, the diff and, when nothing changed, the promotion of the
// staged scope, in one transaction: one commit (and its disk syncs) per sync.
// The diff and the promotion each run in a savepoint that a failure undoes
// alone, so the source row stays even when the diff fails, and the diff
// stands when the promotion fails; the failure's text is the answer.
Result<void> commit_sync(db::Db& db, const db::Source& source_row, const DiffInput& input, DiffOutput& diff,
                         const std::function<void()>& planned) {
  // Holds the text of a body that failed after its savepoint was undone. The transaction still
  // counts as successful then, so this variable is the only trace of the failure and must be
  // checked after the commit.
  std::optional<std::string> failure;
  // Runs `body` in a savepoint. When the body fails, the error returned inside makes the savepoint
  // roll back, but the helper itself reports success, so the surrounding transaction goes on to
  // commit what came before.
  auto undone_alone = [&](const std::string& name, auto&& body) -> db::StoreResult<void> {
    auto done = db.savepoint(name, "SAVEPOINT " + name, [&]() -> db::StoreResult<void> {
      auto r = body();
      if (r) return {};
      failure = r.error();
      return db::Error::sqlite(0, r.error());
    });
    // A failure of the savepoint itself (not of its body) undoes everything.
    if (!done && !failure) return done;
    return {};
  };
  // Tells a transaction that failed after the source row was written from one where the row itself
  // could not be written; only the first case is worth another attempt below.
  bool source_written = false;
  auto committed = db.transaction([&]() -> db::StoreResult<void> {
    if (auto r = db.upsert_source(source_row); !r) return r;
    source_written = true;
    auto diffed = undone_alone("sync_diff", [&] { return apply_parsed_units_scoped(db, input, diff, planned); });
    // Three ways to stop before the promotion: a broken savepoint returns its error and rolls the
    // transaction back; a failed diff returns success, so the source row is committed; and a plan
    // with changed units also returns success, leaving the scope unpromoted until
    // `mark_sync_complete` settles the sync.
    if (!diffed || failure || !diff.changed.empty()) return diffed;
    return undone_alone("sync_scope", [&]() -> Result<void> {
      if (auto r = db.accept_source_scope(input.source_id); !r) return store_error(r.error());
      return {};
    });
  });
  // A failed COMMIT took the source row with it: it is written again on its
  // own, as it stays whenever a later step fails.
  if (!committed && source_written) (void)db.upsert_source(source_row);
  // The body's failure comes before a commit error, so the caller sees the first cause when both
  // happened.
  if (failure) return Err{*failure};
  if (!committed) return store_error(committed.error());
  return {};
}

// The derived units the back-off keeps out of this plan although their text
// is not the accepted one (or none was accepted): the page must not take them
// for a save made during the sync.
std::vector<std::string> held_back_units(std::string_view source_id, const std::vector<UnitInput>& units,
                                         const DiffOutput& diff) {
  std::vector<std::string> out;
  if (diff.backoff.empty()) return out;
  for (const auto& unit : units) {
    // The two lookups use different keys: the back-off is keyed by the store's unit id, built from
    // source and external id, while the baseline is keyed by the external id alone.
    if (!diff.backoff.contains(db::source_identity::unit_id(source_id, unit.external_id))) continue;
    const auto accepted = diff.baseline.find(unit.external_id);
    // With an accepted hash of h1, a backed-off unit now at h2 is listed and one still at h1 is
    // not, as it has nothing left to send.
    if (accepted == diff.baseline.end() || accepted->second != unit.content_hash) out.push_back(unit.external_id);
  }
  return out;
}

}  // namespace

// Runs with the database mutex held. The order of the checks matters: limits, generation and
// identity conflict are all settled before the source row or any diff row is written.
Result<SyncOutcome> sync_body(db::Db& db, state::FingerprintCache& fingerprints,
                              const state::ParseGenerations& generations, const SyncRequest& request,
                              std::uint64_t generation, DerivedUnits& derived) {
  if (auto limits = check_scope_limits(request.scope); !limits) return Err{limits.error()};
  if (generations.current(request.project_path) != generation) {
    return stale_outcome(db, fingerprints, request, generation, derived);
  }
  // Asked before the identity is resolved, since resolving may move a registered id, and that must
  // wait while the writer still has a choice to make.
  if (find_identity_conflict(db, fingerprints, request.project_path, request.kind)) {
    return Err{std::string(kIdentityChoiceRequired)};
  }

  const ResolvedSource source = resolve_source_identity(db, fingerprints, request.project_path, request.kind);
  const std::string scope_text = compact_scope_text(request.scope);
  const std::string_view platform = support::platform_of(request.kind);
  const db::Source source_row{source.source_id,
                              std::string(platform),
                              request.project_path,
                              display_name(request.project_path),
                              source.fingerprint,
                              std::nullopt,
                              "active"};

  // Ids that still count as part of the source although some have no derived text: units read,
  // units that failed to read, and units left out by the scope. `compare_to_baseline` treats the
  // same three groups as present. The views point into `derived` and `request`, so neither list
  // may change while the diff uses them.
  std::unordered_set<std::string_view> keep;
  keep.reserve(derived.units.size() + derived.read_failures.size() + request.scope.excluded_unit_ids.size());
  for (const auto& unit : derived.units) keep.insert(unit.external_id);
  for (const auto& failure : derived.read_failures) keep.insert(failure.external_id);
  keep.insert(request.scope.excluded_unit_ids.begin(), request.scope.excluded_unit_ids.end());

  const DiffInput input{request.destination_project_id,
                        source.source_id,
                        derived.units,
                        request.scope,
                        scope_text,
                        platform,
                        derived.read_failures.size(),
                        keep};
  DiffOutput diff;
  std::vector<UnreadableUnit> unreadable = unreadable_outcome(derived.read_failures);
  std::vector<std::string> held_back;
  std::optional<PlanPaging> paging;
  if (request.page_size) paging = PlanPaging{generation, *request.page_size};
  std::optional<state::PlanPages::Plan> pages;
  // Once planned, the reply's text is written on another thread while the
  // diff's rows are. The plan (and what the writer fills) stays as it is
  // until that is done, and this frame, which owns them, waits for it on
  // every way out before any of them goes.
  std::future<OutcomeText> text;
  // Declared after everything the writer's job reads or fills, and therefore destroyed first:
  // locals go in reverse order, so the wait ends before `pages`, `held_back` or `diff` is
  // destroyed. A new local used by the job must be declared above this one. The future is not
  // valid if the job was never submitted or its result was already taken, and then there is
  // nothing to wait for.
  struct Waited {
    std::future<OutcomeText>& text;
    ~Waited() {
      if (text.valid()) text.wait();
    }
  } waited{text};
  const auto planned = [&] {
    // Filled before the job is submitted, as the job reads it from the other thread.
    held_back = held_back_units(source.source_id, derived.units, diff);
    text = reply_writer().submit([&] {
      if (!paging) {
        return outcome_text(source.source_id, diff.baseline, diff.changed, unreadable, derived.set_aside, held_back);
      }
      // The job writes `pages` in this frame, so this thread may not touch it before `text.get()`
      // has returned.
      pages = plan_lists(paging->token, diff.baseline, diff.changed);
      return paged_outcome_text(source.source_id, *pages, *paging, unreadable, derived.set_aside, held_back);
    });
  };
  // On failure the reply's text may already be under way; it is dropped with this frame once
  // `waited` has let the job finish.
  if (auto committed = commit_sync(db, source_row, input, diff, planned); !committed) return Err{committed.error()};
  // Read after the commit so that it reflects what this sync stored. That is also why the reply's
  // text, written earlier, leaves a gap for it.
  auto status = db.sync_status();
  if (!status) return store_error(status.error());

  SyncOutcome outcome;
  // Must come before the moves below: `get` waits for the job, which reads `diff.baseline`,
  // `diff.changed`, `unreadable` and `held_back` and fills `pages`. If the diff ended without
  // calling `planned`, the text stays unset and `json_text_reply` writes it later.
  if (text.valid()) outcome.text = text.get();
  outcome.paging = paging;
  outcome.pages = std::move(pages);
  outcome.source_id = source.source_id;
  outcome.accepted_unit_hashes = std::move(diff.baseline);
  outcome.status = std::move(*status);
  outcome.changed_units = std::move(diff.changed);
  outcome.unreadable_units = std::move(unreadable);
  outcome.set_aside_units = std::move(derived.set_aside);
  outcome.held_back_units = std::move(held_back);
  return outcome;
}

ordered_json to_json(const db::SyncStatus& status) {
  ordered_json j = ordered_json::object();
  j["syncing"] = status.syncing;
  j["last_synced_at"] = or_null(status.last_synced_at);
  j["error"] = or_null(status.error);
  return j;
}

namespace {

// An outcome's text around its two long lists, which `accepted` and
// `changed` write in place; `paging` is written last when given.
template <class Accepted, class Changed>
OutcomeText write_outcome(std::string_view source_id, Accepted&& accepted, Changed&& changed,
                          const std::vector<UnreadableUnit>& unreadable_units,
                          const std::vector<SetAsideUnit>& set_aside_units,
                          const std::vector<std::string>& held_back_units,
                          const std::function<void(support::json_text::Writer&)>& paging = {}) {
  // The text comes in two halves because the status is not known yet when it is written. The first
  // half opens the object and ends after the "status" key; the second goes on with "changed_units"
  // and closes the object. Neither half is valid JSON alone.
  OutcomeText text;
  support::json_text::Writer before(text.before_status);
  before.begin_object().key("source_id").value(source_id).key("accepted_unit_hashes").begin_object();
  accepted(before);
  before.end_object().key("status");

  // The status's value goes in between: the first key here follows a value.
  support::json_text::Writer after(text.after_status);
  after.raw("").key("changed_units").begin_array();
  changed(after);
  after.end_array().key("unreadable_units").begin_array();
  for (const auto& unit : unreadable_units) {
    after.begin_object().key("external_id").value(unit.external_id).key("code").value(unit.code).end_object();
  }
  after.end_array().key("set_aside_units").begin_array();
  for (const auto& unit : set_aside_units) after.value(parsers::scrivener::to_json(unit));
  after.end_array().key("held_back_units").begin_array();
  for (const auto& id : held_back_units) after.value(id);
  after.end_array();
  if (paging) paging(after);
  after.end_object();
  return text;
}

}  // namespace

OutcomeText outcome_text(std::string_view source_id, const std::map<std::string, std::string>& accepted_unit_hashes,
                         const std::vector<ChangedUnit>& changed_units,
                         const std::vector<UnreadableUnit>& unreadable_units,
                         const std::vector<SetAsideUnit>& set_aside_units,
                         const std::vector<std::string>& held_back_units) {
  return write_outcome(
      source_id,
      [&](support::json_text::Writer& out) {
        for (const auto& [id, hash] : accepted_unit_hashes) out.key(id).value(hash);
      },
      [&](support::json_text::Writer& out) {
        for (const auto& unit : changed_units) write_json(out, unit);
      },
      unreadable_units, set_aside_units, held_back_units);
}

// Writes each list once as a single text with a mark at the end of each element, so that a page
// can be cut out by element index without writing units again. `close_element` must follow each
// element, or the later indexes no longer match the units.
state::PlanPages::Plan plan_lists(std::uint64_t token, const std::map<std::string, std::string>& accepted_unit_hashes,
                                  const std::vector<ChangedUnit>& changed_units) {
  state::PlanPages::Plan plan;
  plan.token = token;
  plan.accepted_unit_hashes.ends.reserve(accepted_unit_hashes.size());
  for (const auto& [id, hash] : accepted_unit_hashes) {
    support::json_text::Writer(plan.accepted_unit_hashes.text).key(id).value(hash);
    plan.accepted_unit_hashes.close_element();
  }
  plan.changed_units.ends.reserve(changed_units.size());
  for (const auto& unit : changed_units) {
    support::json_text::Writer element(plan.changed_units.text);
    write_json(element, unit);
    plan.changed_units.close_element();
  }
  return plan;
}

OutcomeText paged_outcome_text(std::string_view source_id, const state::PlanPages::Plan& lists,
                               const PlanPaging& paging, const std::vector<UnreadableUnit>& unreadable_units,
                               const std::vector<SetAsideUnit>& set_aside_units,
                               const std::vector<std::string>& held_back_units) {
  // The first reply carries elements 0 up to the page size. The rest is fetched through
  // `plan_page`, starting at the offset where this page ended.
  const auto first_page = [&](const state::PlanPages::List& list) {
    return [&](support::json_text::Writer& out) { out.raw(list.slice(0, paging.page_size)); };
  };
  return write_outcome(source_id, first_page(lists.accepted_unit_hashes), first_page(lists.changed_units),
                       unreadable_units, set_aside_units, held_back_units, [&](support::json_text::Writer& out) {
                         // These are the totals of the whole lists, not of this page: with 5
                         // changed units and a page size of 2, the reply holds 2 units and says 5,
                         // so the reader knows that 3 are left.
                         out.key("paging")
                             .begin_object()
                             .key("token")
                             .value(paging.token)
                             .key("changed_units")
                             .value(static_cast<std::uint64_t>(lists.changed_units.size()))
                             .key("accepted_unit_hashes")
                             .value(static_cast<std::uint64_t>(lists.accepted_unit_hashes.size()))
                             .end_object();
                       });
}

// Uses the text written during the sync when there is one, and otherwise writes it now from the
// outcome's own lists, as for a stale outcome.
host::JsonText json_text_reply(const SyncOutcome& outcome) {
  const auto write = [&] {
    if (!outcome.paging) {
      return outcome_text(outcome.source_id, outcome.accepted_unit_hashes, outcome.changed_units,
                          outcome.unreadable_units, outcome.set_aside_units, outcome.held_back_units);
    }
    return paged_outcome_text(
        outcome.source_id,
        outcome.pages ? *outcome.pages
                      : plan_lists(outcome.paging->token, outcome.accepted_unit_hashes, outcome.changed_units),
        *outcome.paging, outcome.unreadable_units, outcome.set_aside_units, outcome.held_back_units);
  };
  // `written` owns the fallback text for as long as the reference below may point to it; it stays
  // empty when the outcome brought its own.
  const OutcomeText written = outcome.text ? OutcomeText{} : write();
  const OutcomeText& text = outcome.text ? *outcome.text : written;
  return host::json_text_reply(
      {text.before_status, support::json_text::dump(to_json(outcome.status)), text.after_status});
}

Result<void> check_sync_request(const SyncRequest& request) {
  if (auto limits = check_scope_limits(request.scope); !limits) return limits;
  if (auto valid = db::check_project_id(request.destination_project_id); !valid) return store_error(valid.error());
  // No page size means an unpaged reply and is accepted. Zero is refused, as such a page would
  // never move the reader forward, and `kMaxPlanPage` itself is still allowed.
  if (request.page_size && (*request.page_size == 0 || *request.page_size > kMaxPlanPage)) {
    return Err{std::string(kPageSizeExceedsLimits)};
  }
  return {};
}

// The names are the keys the two lists have in the reply, so a reader can ask for more of a list
// by the key it was found under.
std::optional<PlanList> plan_list_named(std::string_view name) {
  if (name == "changed_units") return PlanList::ChangedUnits;
  if (name == "accepted_unit_hashes") return PlanList::AcceptedUnitHashes;
  return std::nullopt;
}

Result<std::string> plan_page(state::CoreState& state, const std::string& project_path, std::uint64_t token,
                              PlanList list, std::uint64_t offset, std::uint64_t limit) {
  if (limit == 0 || limit > kMaxPlanPage) return Err{std::string(kPageSizeExceedsLimits)};
  const bool changed = list == PlanList::ChangedUnits;
  // The token is the generation the plan was made with, so a reader names the exact plan it began
  // with. When no slice comes back, the answer is `kPlanGone` rather than an empty page.
  auto slice = state.plan_pages.slice(
      project_path, token,
      [&](const state::PlanPages::Plan& plan) -> const state::PlanPages::List& {
        return changed ? plan.changed_units : plan.accepted_unit_hashes;
      },
      offset, limit);
  if (!slice) return Err{std::string(kPlanGone)};
  // The slice holds bare elements, so the brackets are added here: changed units form an array,
  // accepted hashes an object of id and hash.
  return changed ? "[" + *slice + "]" : "{" + *slice + "}";
}

std::vector<UnreadableUnit> unreadable_outcome(const std::vector<UnitReadFailure>& failures) {
  std::vector<UnreadableUnit> out;
  out.reserve(failures.size());
  for (const auto& f : failures) out.push_back({f.external_id, f.code});
  return out;
}

// The caller must not hold the database mutex, as deriving can take long and `with_store` takes
// the store itself. Limits are checked again in `sync_body`, but the page size and destination
// project only in `check_sync_request`.
Result<SyncOutcome> run_sync(host::AppHandle& app, state::CoreState& state, const SyncRequest& request) {
  std::uint64_t generation = 0;
  {
    auto transition = state.lock_account_transition(request.transition_epoch);
    if (!transition) return Err{transition.error()};
    // Bumped before the files are read: if a second sync of the same project bumps it again during
    // this derivation, `sync_body` sees the difference and does not let the older reading replace
    // the newer one.
    generation = state.parse_generations.bump(request.project_path);
  }
  // A watched bundle's documents unchanged since its last derivation are not read again.
  const auto derivations = watching::derivation_cache(app, request.project_path);
  // A watched screenplay's parse is shared with the page's; its fingerprint comes from the same read.
  const auto screenplay = watching::screenplay_cache(app, request.project_path);
  auto derived = derive_units_detailed_with_scope(request.kind, request.project_path, request.scope, derivations.get(),
                                                  {screenplay.get(), &state.fingerprints});
  if (!derived) return Err{derived.error()};

  // Taken again with the same epoch, as the lock was free during the derivation. A refusal ends
  // the sync before any failure is emitted or anything is stored. This time it is held until the
  // function returns.
  auto transition = state.lock_account_transition(request.transition_epoch);
  if (!transition) return Err{transition.error()};
  // Emitted before the generation is compared, so read failures are reported even when the outcome
  // turns out to be stale.
  for (const auto& failure : derived->read_failures) {
    watching::emit_failure(app, request.project_path, failure.code, failure.message, request.transition_epoch);
  }
  auto outcome = state::with_store(state, kStoreTexts, [&](db::Db& db) {
    return sync_body(db, state.fingerprints, state.parse_generations, request, generation, *derived);
  });
  // A paged plan's lists stay for the page to read the rest; a plan without
  // more than its first page needs nothing kept.
  if (outcome && outcome->pages) {
    const auto& pages = *outcome->pages;
    const std::uint64_t size = outcome->paging->page_size;
    // With a page size of 100, lists of 100 and 40 elements fit in the first reply and an older
    // kept plan is forgotten; with 101 in either list, both are kept. A stale or unpaged outcome
    // has no pages and does not reach this point.
    if (pages.changed_units.size() > size || pages.accepted_unit_hashes.size() > size) {
      state.plan_pages.keep(request.project_path, std::move(*outcome->pages));
    } else {
      state.plan_pages.forget(request.project_path);
    }
    // Nothing is lost for the reply: the job that fills `pages` also returns the text, so
    // `json_text_reply` finds `outcome.text` set.
    outcome->pages.reset();
  }
  return outcome;
}

// Settles a sync in one of two ways. When accepted, `error` is ignored and the failed units are
// handed to the store along with the acceptance. When not, the error code is recorded, for the
// listed units if there are any and otherwise for the source as a whole.
Result<db::SyncStatus> mark_sync_complete(state::CoreState& state, std::string_view project_path, bool accepted,
                                          const std::optional<std::string>& error,
                                          const std::optional<std::vector<std::string>>& failed_unit_ids,
                                          std::uint64_t transition_epoch) {
  // The page has read the whole plan by the time it reports the sync's end.
  state.plan_pages.forget(std::string(project_path));
  return state::with_transition_and_store(
      state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<db::SyncStatus> {
        const std::string source_id =
            resolve_source_identity(db, state.fingerprints, project_path, support::kind_of(project_path)).source_id;
        std::vector<std::string> failed;
        if (failed_unit_ids) {
          failed.reserve(failed_unit_ids->size());
          // The page knows units by external id, while the store's settlement takes ids scoped to
          // the source.
          for (const auto& id : *failed_unit_ids) failed.push_back(db::source_identity::unit_id(source_id, id));
        }
        if (accepted) {
          // The settlement and the scope's promotion: one commit.
          if (auto r = db.mark_sync_accepted_and_accept_scope(source_id, failed); !r) return store_error(r.error());
        } else {
          const std::string code = error.value_or("sync_rejected");
          // An empty list of failed ids counts the same as none given: the error is then recorded
          // on the source.
          if (!failed.empty()) {
            if (auto r = db.record_unit_sync_error(source_id, failed, code); !r) return store_error(r.error());
          } else if (auto r = db.record_sync_error(source_id, code); !r) {
            return store_error(r.error());
          }
          // Runs after the error is recorded, with the same code, so that an unreachable service
          // does not keep units held back from the next plan. Other codes leave the back-off as it
          // is.
          if (code == kServiceUnreachable) {
            if (auto r = db.end_sync_backoff(source_id, code); !r) return store_error(r.error());
          }
        }
        auto status = db.sync_status();
        if (!status) return store_error(status.error());
        return std::move(*status);
      });
}

Result<db::SyncStatus> get_sync_status(state::CoreState& state) {
  return state::with_store(state, kStoreTexts, [](db::Db& db) -> Result<db::SyncStatus> {
    auto status = db.sync_status();
    if (!status) return store_error(status.error());
    return std::move(*status);
  });
}

Result<std::uint64_t> mark_canon_version_changed(state::CoreState& state, std::string_view canon_version,
                                                 std::uint64_t transition_epoch) {
  return state::with_transition_and_store(
      state, transition_epoch, kStoreTexts, [&](db::Db& db) -> Result<std::uint64_t> {
        auto changed = db.mark_validation_cache_stale_on_canon_change(canon_version);
        if (!changed) return store_error(changed.error());
        return *changed;
      });
}

std::string_view launch_scan_text(LaunchScan scan) {
  // Indexed by the enumerator's value, so the order must match that of `LaunchScan`, and a new
  // enumerator needs its text here.
  static constexpr std::string_view kTexts[] = {"changed", "unchanged", "unknown", "unreadable"};
  return kTexts[static_cast<std::size_t>(scan)];
}

// Takes the baseline by value because it changes keys in it. For example, with {"old": h1} stored
// and a unit "new" whose former id is "old" and whose hash is h1, the entry becomes {"new": h1}
// and the unit counts as unchanged. With hash h2 the entry stays, "new" is not found and the
// result is Changed.
LaunchScan compare_to_baseline(std::map<std::string, std::string> baseline, const DerivedUnits& derived,
                               const SourceScope& scope) {
  // A scene whose key improved is looked up under its new id, as the diff would move it.
  for (const auto& unit : derived.units) {
    if (!unit.former_id || baseline.contains(unit.external_id)) continue;
    const auto former = baseline.find(*unit.former_id);
    if (former == baseline.end() || former->second != unit.content_hash) continue;
    // Moved out first, as `erase` destroys the entry that `former` points to.
    std::string hash = std::move(former->second);
    baseline.erase(former);
    baseline.emplace(unit.external_id, std::move(hash));
  }
  bool changed = false;
  std::unordered_set<std::string_view> present;
  for (const auto& unit : derived.units) {
    const auto it = baseline.find(unit.external_id);
    changed = changed || it == baseline.end() || it->second != unit.content_hash;
    present.insert(unit.external_id);
  }
  // Unreadable and excluded units count as present, so that their baseline entries are not
  // mistaken for units removed from the project.
  for (const auto& failure : derived.read_failures) present.insert(failure.external_id);
  for (const auto& id : scope.excluded_unit_ids) present.insert(id);
  // An accepted id found in none of the three groups was removed since the last sync, which is a
  // change too.
  for (const auto& [id, _] : baseline) changed = changed || !present.contains(id);
  if (changed) return LaunchScan::Changed;
  // A change found elsewhere outranks a read failure; Unreadable is the answer only when the units
  // that could be read show no difference.
  return derived.read_failures.empty() ? LaunchScan::Unchanged : LaunchScan::Unreadable;
}

// Works in two steps: the baseline and scope are copied out under the database mutex, then the
// project is parsed and compared without it. An error means the store could not be reached; other
// obstacles become a verdict.
Result<LaunchScan> scan_with_db(state::CoreState& state, const std::string& project_path,
                                parsers::scrivener::DerivationCache* derivations) {
  struct Stored {
    std::map<std::string, std::string> baseline;
    SourceScope scope;
  };
  // Set when the store step already knows the answer. The step still returns success then, so this
  // must be checked before `stored` is used.
  std::optional<LaunchScan> verdict;
  auto stored = state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<Stored> {
    Stored out;
    // A plain lookup by path rather than `resolve_source_identity`, which may move a registered
    // id; a scan only reads. A failed lookup is answered like an unregistered path.
    auto source_id = db.source_id_for_canonical_path(project_path);
    if (!source_id || !*source_id) {
      verdict = LaunchScan::Unknown;
      return out;
    }
    auto baseline = db.unit_content_hashes(**source_id);
    if (!baseline) {
      verdict = LaunchScan::Unreadable;
      return out;
    }
    // No accepted hashes means there is nothing to compare with; going on would report each unit
    // of a never accepted project as changed.
    if (baseline->empty()) {
      verdict = LaunchScan::Unknown;
      return out;
    }
    out.baseline = std::move(*baseline);
    auto text = db.accepted_source_scope(**source_id);
    if (!text) {
      verdict = LaunchScan::Unreadable;
      return out;
    }
    // Without an accepted scope text, `out.scope` keeps its defaults: neither flag set and no unit
    // excluded.
    if (*text) {
      auto scope = scope_from_text(**text);
      if (!scope) {
        verdict = LaunchScan::Unreadable;
        return out;
      }
      out.scope = std::move(*scope);
    }
    return out;
  });
  if (!stored) return Err{stored.error()};
  if (verdict) return *verdict;

  // The database mutex is released: parsing blocks no other command.
  auto derived = derive_units_detailed_with_scope(project_path, stored->scope, derivations);
  // A parse with neither units nor failures is not compared, as each accepted unit would look
  // removed and the answer would be Changed.
  if (!derived || (derived->units.empty() && derived->read_failures.empty())) return LaunchScan::Unreadable;
  return compare_to_baseline(std::move(stored->baseline), *derived, stored->scope);
}

Result<bool> record_unit_mapping(state::CoreState& state, std::string_view project_path, std::string_view external_id,
                                 std::string_view document_id, std::string_view version,
                                 const std::optional<std::string>& destination_project_id,
                                 std::uint64_t transition_epoch) {
  // Locked here rather than through `with_transition_and_store`, as the project id check stands
  // between the two: an outdated epoch is refused first, then an invalid id, and only then is the
  // store opened. The lock is held to the end.
  auto transition = state.lock_account_transition(transition_epoch);
  if (!transition) return Err{transition.error()};
  if (auto valid = db::check_project_id(destination_project_id); !valid) return store_error(valid.error());
  return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<bool> {
    const std::string source_id =
        resolve_source_identity(db, state.fingerprints, project_path, support::kind_of(project_path)).source_id;
    auto set = db.set_unit_mapping(source_id, external_id, document_id, version, destination_project_id);
    if (!set) return store_error(set.error());
    return *set;
  });
}

// Two levels of absence: an error means the store failed, while a success holding none means this
// unit has no mapping. No transition epoch is asked for, unlike when a mapping is recorded.
Result<std::optional<db::UnitMapping>> get_unit_mapping(state::CoreState& state, std::string_view project_path,
                                                        std::string_view external_id) {
  return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<std::optional<db::UnitMapping>> {
    const std::string source_id =
        resolve_source_identity(db, state.fingerprints, project_path, support::kind_of(project_path)).source_id;
    auto mapping = db.unit_mapping(source_id, external_id);
    if (!mapping) return store_error(mapping.error());
    return std::move(*mapping);
  });
}

// The reverse of `get_unit_mapping`, searching only within the source the path resolves to; a
// document the store finds no unit for there gives a success holding none.
Result<std::optional<std::string>> resolve_external_id(state::CoreState& state, std::string_view project_path,
                                                       std::string_view document_id) {
  return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<std::optional<std::string>> {
    const std::string source_id =
        resolve_source_identity(db, state.fingerprints, project_path, support::kind_of(project_path)).source_id;
    auto external = db.external_id_for_document(source_id, document_id);
    if (!external) return store_error(external.error());
    return std::move(*external);
  });
}

}  // namespace syncing
