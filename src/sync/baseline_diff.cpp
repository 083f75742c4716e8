#include "sync/baseline_diff.hpp"

#include <algorithm>
#include <unordered_map>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "store/db_account.hpp"
#include "store/db_mappings.hpp"
#include "store/db_settings.hpp"
#include "store/db_sync_ops.hpp"
#include "store/db_units.hpp"
#include "store/source_identity.hpp"
#include "sync/sync_internal.hpp"

namespace syncing {

namespace {

using detail::log_target;
using detail::or_null;
using detail::store_error;

// A stored mapping counts only when both texts are present and non-empty.
bool has_mapping(const db::SourceUnit& unit) {
  return unit.quillory_document_id && !unit.quillory_document_id->empty() && unit.quillory_version &&
         !unit.quillory_version->empty();
}

void rekey_screenplay_scenes(db::Db& db, const DiffInput& in) {
  for (const auto& unit : in.units) {
    if (!unit.former_id) continue;
    auto renamed = db.mappings().rename_unit_external_id(in.source_id, *unit.former_id, unit.external_id, unit.title,
                                                         unit.content_hash);
    if (!renamed && diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
      diagnostics::logging::warn(log_target(), "event=sync.fdx_scene_rekey_skipped kind=" +
                                                   diagnostics::log_event::error_kind(renamed.error()));
    }
  }
}

// The baseline the plan compares with: whether the scope changed since it
// was accepted, the accepted content hashes and the stored unit rows.
Result<void> read_baseline(db::Db& db, const DiffInput& in, DiffOutput& out) {
  auto accepted = db.settings().get_setting(db.scoped_source_setting_key("source_scope_accepted", in.source_id));
  if (!accepted) return store_error(accepted.error());
  out.scope_changed = scope_changed(*accepted, in.scope_text, in.scope);
  auto baseline = db.sync_ops().unit_content_hashes(in.source_id);
  if (!baseline) return store_error(baseline.error());
  out.baseline = std::move(*baseline);
  auto stored = db.units().list_source_units(in.source_id);
  if (!stored) return store_error(stored.error());
  out.stored = std::move(*stored);
  return {};
}

// One derived unit against its accepted hash and its stored row.
struct Compared {
  const std::string* stored_hash = nullptr;  // none for a unit the service never accepted
  const db::SourceUnit* row = nullptr;       // none for a unit without a row
  bool content_changed = false;
  bool title_changed = false;

  bool wants_operation(bool scope_changed) const { return scope_changed || content_changed || title_changed; }
  // An update of the title alone, whose key carries the title's generation.
  bool title_only() const { return stored_hash != nullptr && title_changed && !content_changed; }
};

// Every derived unit and every stored row compared, before anything is
// planned; it points into the input and the baseline, which outlive it.
struct Comparison {
  std::vector<std::string> unit_ids;        // per derived unit
  std::vector<Compared> units;              // per derived unit
  std::vector<const db::SourceUnit*> gone;  // stored rows the delete pass would take
  bool guarded = false;                     // an empty parse beside stored units
};

// Pure.
Comparison compare(const DiffInput& in, const DiffOutput& out) {
  Comparison c;
  std::unordered_map<std::string_view, const db::SourceUnit*> stored_by_id;
  stored_by_id.reserve(out.stored.size());
  for (const auto& unit : out.stored) stored_by_id.emplace(unit.external_id, &unit);
  c.unit_ids.reserve(in.units.size());
  c.units.reserve(in.units.size());
  for (const auto& unit : in.units) {
    c.unit_ids.push_back(db::source_identity::unit_id(in.source_id, unit.external_id));
    Compared& u = c.units.emplace_back();
    if (const auto it = out.baseline.find(unit.external_id); it != out.baseline.end()) u.stored_hash = &it->second;
    u.content_changed = !u.stored_hash || *u.stored_hash != unit.content_hash;
    if (const auto it = stored_by_id.find(unit.external_id); it != stored_by_id.end()) u.row = it->second;
    if (u.row) u.title_changed = u.row->title ? *u.row->title != unit.title : !unit.title.empty();
  }
  // An empty parse beside stored units is far likelier a broken read than a
  // writer who deleted everything: never turn it into deletes.
  c.guarded = in.units.empty() && in.read_failure_count == 0 && !out.stored.empty();
  if (!c.guarded) {
    for (const auto& row : out.stored) {
      if (!in.keep.contains(row.external_id)) c.gone.push_back(&row);
    }
  }
  return c;
}

using TitleGenerations = std::map<std::string, std::int64_t>;

// What the plan reads only when it needs it: the units waiting for a retry
// (into `out.backoff`) once some operation may be planned, and the title
// generations once a title alone changes of a unit not waiting. An unchanged
// source reads neither.
Result<TitleGenerations> read_plan_inputs(db::Db& db, const DiffInput& in, const Comparison& c, DiffOutput& out) {
  const bool any_operation = !c.gone.empty() || std::any_of(c.units.begin(), c.units.end(), [&](const Compared& u) {
    return u.wants_operation(out.scope_changed);
  });
  if (!any_operation) return TitleGenerations{};
  auto backoff = db.sync_ops().units_in_backoff(in.source_id);
  if (!backoff) return store_error(backoff.error());
  out.backoff = std::move(*backoff);
  for (std::size_t i = 0; i < c.units.size(); ++i) {
    if (!c.units[i].title_only() || out.backoff.contains(c.unit_ids[i])) continue;
    auto generations = db.sync_ops().unit_title_generations(in.source_id);
    if (!generations) return store_error(generations.error());
    return std::move(*generations);
  }
  return TitleGenerations{};
}

// The diff's rows, borrowing their texts from the input, the stored rows, the
// comparison and the plan, none of which moves while they are written.
struct DiffRows {
  std::vector<db::SourceUnitView> units;
  std::vector<db::SyncOpView> ops;
};

// Pure: the upload plan into `changed` (creates and updates in derivation
// order, then deletes; none for a unit waiting for a retry), and the rows
// that record it: each unit row not already current, and one operation per
// planned change.
DiffRows plan(const DiffInput& in, const Comparison& c, bool scope_changed, const std::set<std::string>& backoff,
              const TitleGenerations& generations, std::vector<ChangedUnit>& changed) {
  DiffRows rows;
  rows.units.reserve(in.units.size());
  rows.ops.reserve(in.units.size() + c.gone.size());
  // The operations point into the plan: its room is reserved up front.
  changed.reserve(in.units.size() + c.gone.size());

  for (std::size_t i = 0; i < in.units.size(); ++i) {
    const auto& unit = in.units[i];
    const std::string& unit_id = c.unit_ids[i];
    const Compared& u = c.units[i];

    // The baseline hash and title stay as accepted; order and type follow the
    // source. A live row that already holds all of it is left unwritten.
    const std::optional<std::string_view> title = u.title_changed ? std::optional<std::string_view>(u.row->title)
                                                                  : std::optional<std::string_view>(unit.title);
    const std::optional<std::string_view> hash = u.stored_hash ? std::optional<std::string_view>(*u.stored_hash)
                                                               : std::nullopt;
    const bool row_current = u.row && u.row->id == unit_id && u.row->title == title &&
                             u.row->unit_type == in.platform && u.row->order_index == unit.order_index &&
                             u.row->content_hash == hash;
    if (!row_current) {
      rows.units.push_back({unit_id, in.source_id, unit.external_id, title, in.platform, unit.order_index, hash,
                            std::nullopt, std::nullopt});
    }

    if (!u.wants_operation(scope_changed) || backoff.contains(unit_id)) continue;
    const char* operation = u.stored_hash ? "update" : "create";
    std::string key;
    if (!u.stored_hash) {
      key = idempotency_key(unit_id, std::nullopt, unit.content_hash);
    } else if (u.title_only()) {
      const auto g = generations.find(unit.external_id);
      key = title_rename_idempotency_key(unit_id, unit.content_hash, g == generations.end() ? 0 : g->second,
                                         unit.title);
    } else {
      key = idempotency_key(unit_id, *u.stored_hash, unit.content_hash);
    }
    std::optional<std::string> document_id;
    std::optional<std::string> version;
    if (u.row && has_mapping(*u.row)) {
      document_id = u.row->quillory_document_id;
      version = u.row->quillory_version;
    }
    const ChangedUnit& planned = changed.emplace_back(
        ChangedUnit{unit.external_id, unit.title, unit.order_index, unit.content_hash, std::move(document_id),
                    std::move(version), operation, std::move(key), unit.paragraph_map, unit.code_page_warning});
    rows.ops.push_back({unit_id, operation, planned.idempotency_key, unit.content_hash,
                        u.title_changed ? std::optional<std::string_view>(unit.title) : std::nullopt});
  }

  for (const db::SourceUnit* row : c.gone) {
    if (backoff.contains(row->id)) continue;
    std::string hash = row->content_hash.value_or("");
    std::string key = delete_idempotency_key(row->id, hash);
    const ChangedUnit& planned = changed.emplace_back(ChangedUnit{row->external_id,
                                                                  row->title.value_or(""),
                                                                  row->order_index,
                                                                  std::move(hash),
                                                                  row->quillory_document_id,
                                                                  row->quillory_version,
                                                                  "delete",
                                                                  std::move(key),
                                                                  {},
                                                                  std::nullopt});
    rows.ops.push_back({row->id, "delete", planned.idempotency_key, planned.content_hash, std::nullopt});
  }
  return rows;
}

void report_guarded_delete_pass(const DiffInput& in, const DiffOutput& out) {
  if (!diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) return;
  diagnostics::logging::warn(log_target(), "skipping delete pass for source " + in.source_id +
                                               ": current parse yielded zero units while " +
                                               std::to_string(out.stored.size()) +
                                               " are stored (suspected empty/partial parse); "
                                               "refusing to mass-delete canon");
}

// Unit rows go in id order, so that each key lands after the last one in the
// id index rather than splitting its pages all over. Nothing reads unit rows
// in the order they were made. The operations keep the plan's order: the
// newest of them is the status's.
Result<void> write_rows(db::Db& db, const DiffInput& in, DiffRows& rows) {
  std::sort(rows.units.begin(), rows.units.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (auto r = db.units().upsert_source_units(rows.units); !r) return store_error(r.error());
  if (auto r = db.sync_ops().record_unit_sync_ops(in.source_id, rows.ops); !r) return store_error(r.error());
  return {};
}

}  // namespace

void write_json(support::json_text::Writer& out, const ChangedUnit& unit) {
  out.begin_object()
      .key("external_id")
      .value(unit.external_id)
      .key("title")
      .value(unit.title)
      .key("order_index")
      .value(unit.order_index)
      .key("content_hash")
      .value(unit.content_hash)
      .key("quillory_document_id")
      .value(unit.quillory_document_id)
      .key("quillory_version")
      .value(unit.quillory_version)
      .key("operation")
      .value(unit.operation)
      .key("idempotency_key")
      .value(unit.idempotency_key)
      .key("parser_version")
      .value(kParserVersion)
      .key("paragraph_map")
      .begin_array();
  for (const auto& span : unit.paragraph_map) parsers::write_json(out, span);
  out.end_array().key("code_page_warning").value(unit.code_page_warning).end_object();
}

std::string idempotency_key(std::string_view unit_id, const std::optional<std::string>& previous_hash,
                            std::string_view new_hash) {
  std::string key(unit_id);
  key += ':';
  if (previous_hash) {
    key += *previous_hash;
    key += ':';
    key += new_hash;
    return key;
  }
  key += new_hash;
  key += ':';
  key += kParserVersion;
  return key;
}

std::string delete_idempotency_key(std::string_view unit_id, std::string_view stored_hash) {
  return std::string(unit_id) + ":delete:" + std::string(stored_hash);
}

std::string title_rename_idempotency_key(std::string_view unit_id, std::string_view content_hash,
                                         std::int64_t title_generation, std::string_view title) {
  return std::string(unit_id) + ":" + std::string(content_hash) + ":title:" + std::to_string(title_generation) + ":" +
         std::string(title);
}

Result<void> apply_parsed_units_scoped(db::Db& db, const DiffInput& in, DiffOutput& out,
                                       const std::function<void()>& planned) {
  if (in.destination_project_id) {
    if (auto r = db.mappings().rebind_sync_state(in.source_id, *in.destination_project_id); !r)
      return store_error(r.error());
  }
  rekey_screenplay_scenes(db, in);
  if (auto r = read_baseline(db, in, out); !r) return r;
  if (auto r = db.accounts().stage_source_scope(in.source_id, in.scope_text); !r) return store_error(r.error());

  const Comparison compared = compare(in, out);
  auto generations = read_plan_inputs(db, in, compared, out);
  if (!generations) return Err{generations.error()};
  DiffRows rows = plan(in, compared, out.scope_changed, out.backoff, *generations, out.changed);
  if (compared.guarded) report_guarded_delete_pass(in, out);

  if (planned) planned();
  return write_rows(db, in, rows);
}

}  // namespace syncing
