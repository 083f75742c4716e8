#include "sync/baseline_diff.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <unordered_map>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "sync/sync_internal.hpp"
#include "store/source_identity.hpp"

namespace syncing {

namespace {

using detail::log_target;
using detail::or_null;
using detail::store_error;

struct Generations {
  std::mutex mu;
  std::unordered_map<std::string, std::uint64_t> by_path;
};
Generations& generations() {
  static Generations table;
  return table;
}

// A stored mapping counts only when both texts are present and non-empty.
bool has_mapping(const db::SourceUnit& unit) {
  return unit.quillory_document_id && !unit.quillory_document_id->empty() && unit.quillory_version &&
         !unit.quillory_version->empty();
}

void rekey_screenplay_scenes(db::Db& db, const DiffInput& in) {
  for (const auto& unit : in.units) {
    if (!unit.former_id) continue;
    auto renamed = db.rename_unit_external_id(in.source_id, *unit.former_id, unit.external_id, unit.title,
                                              unit.content_hash);
    if (!renamed && diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
      diagnostics::logging::warn(log_target(),
                    "event=sync.fdx_scene_rekey_skipped kind=" + diagnostics::log_event::error_kind(renamed.error()));
    }
  }
}

}  // namespace

void write_json(support::json_text::Writer& out, const ChangedUnit& unit) {
  out.begin_object()
      .key("external_id").value(unit.external_id)
      .key("title").value(unit.title)
      .key("order_index").value(unit.order_index)
      .key("content_hash").value(unit.content_hash)
      .key("quillory_document_id").value(unit.quillory_document_id)
      .key("quillory_version").value(unit.quillory_version)
      .key("operation").value(unit.operation)
      .key("idempotency_key").value(unit.idempotency_key)
      .key("parser_version").value(kParserVersion)
      .key("paragraph_map").begin_array();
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
  return std::string(unit_id) + ":" + std::string(content_hash) + ":title:" + std::to_string(title_generation) +
         ":" + std::string(title);
}

std::uint64_t bump_parse_generation(std::string_view project_path) {
  auto& table = generations();
  std::lock_guard lock(table.mu);
  return ++table.by_path[std::string(project_path)];
}

std::uint64_t current_parse_generation(std::string_view project_path) {
  auto& table = generations();
  std::lock_guard lock(table.mu);
  const auto it = table.by_path.find(std::string(project_path));
  return it == table.by_path.end() ? 0 : it->second;
}

Result<void> apply_parsed_units_scoped(db::Db& db, const DiffInput& in, DiffOutput& out,
                                       const std::function<void()>& planned) {
  if (in.destination_project_id) {
    if (auto r = db.rebind_sync_state(in.source_id, *in.destination_project_id); !r) return store_error(r.error());
  }
  rekey_screenplay_scenes(db, in);

  auto accepted = db.get_setting(db.scoped_source_setting_key("source_scope_accepted", in.source_id));
  if (!accepted) return store_error(accepted.error());
  out.scope_changed = scope_changed(*accepted, in.scope_text, in.scope);

  auto baseline = db.unit_content_hashes(in.source_id);
  if (!baseline) return store_error(baseline.error());
  out.baseline = std::move(*baseline);

  auto stored = db.list_source_units(in.source_id);
  if (!stored) return store_error(stored.error());
  out.stored = std::move(*stored);
  // Lookups of the per-unit pass; the stored rows also carry the mappings,
  // read once here rather than once per unit.
  std::unordered_map<std::string_view, const db::SourceUnit*> stored_by_id;
  stored_by_id.reserve(out.stored.size());
  for (const auto& unit : out.stored) stored_by_id.emplace(unit.external_id, &unit);

  // Title generations and the back-off set matter only once some unit needs
  // an operation; an unchanged source never reads them. Nothing the diff
  // writes before that changes what they would read.
  std::optional<std::map<std::string, std::int64_t>> generations_by_id;
  bool backoff_read = false;
  auto in_backoff = [&](const std::string& unit_id) -> db::StoreResult<bool> {
    if (!backoff_read) {
      auto backoff = db.units_in_backoff(in.source_id);
      if (!backoff) return backoff.error();
      out.backoff = std::move(*backoff);
      backoff_read = true;
    }
    return out.backoff.contains(unit_id);
  };

  if (auto r = db.stage_source_scope(in.source_id, in.scope_text); !r) return store_error(r.error());

  // The rows are written after both passes, many to a statement, units before
  // the operations that refer to them. They borrow their texts from the
  // input, the stored rows and the plan, none of which moves meanwhile (the
  // plan's room is reserved up front).
  std::vector<std::string> unit_ids;
  unit_ids.reserve(in.units.size());
  std::vector<db::SourceUnitView> unit_rows;
  unit_rows.reserve(in.units.size());
  std::vector<db::SyncOpView> ops;
  ops.reserve(in.units.size() + out.stored.size());
  out.changed.reserve(in.units.size() + out.stored.size());

  for (const auto& unit : in.units) {
    const std::string& unit_id = unit_ids.emplace_back(db::source_identity::unit_id(in.source_id, unit.external_id));
    const auto hash_it = out.baseline.find(unit.external_id);
    const std::string* stored_hash = hash_it == out.baseline.end() ? nullptr : &hash_it->second;
    const bool content_changed = !stored_hash || *stored_hash != unit.content_hash;

    const auto stored_it = stored_by_id.find(unit.external_id);
    const db::SourceUnit* row = stored_it == stored_by_id.end() ? nullptr : stored_it->second;
    bool title_changed = false;
    if (row) title_changed = row->title ? *row->title != unit.title : !unit.title.empty();

    // The baseline hash and title stay as accepted; order and type follow the
    // source. A live row that already holds all of it is left unwritten.
    const std::optional<std::string_view> title =
        title_changed ? std::optional<std::string_view>(row->title) : std::optional<std::string_view>(unit.title);
    const std::optional<std::string_view> hash =
        stored_hash ? std::optional<std::string_view>(*stored_hash) : std::nullopt;
    const bool row_current = row && row->id == unit_id && row->title == title && row->unit_type == in.platform &&
                             row->order_index == unit.order_index && row->content_hash == hash;
    if (!row_current) {
      unit_rows.push_back({unit_id, in.source_id, unit.external_id, title, in.platform, unit.order_index, hash,
                           std::nullopt, std::nullopt});
    }

    if (!out.scope_changed && !content_changed && !title_changed) continue;
    auto waiting = in_backoff(unit_id);
    if (!waiting) return store_error(waiting.error());
    if (*waiting) continue;

    const char* operation = stored_hash ? "update" : "create";
    std::string key;
    if (!stored_hash) {
      key = idempotency_key(unit_id, std::nullopt, unit.content_hash);
    } else if (title_changed && !content_changed) {
      if (!generations_by_id) {
        auto read = db.unit_title_generations(in.source_id);
        if (!read) return store_error(read.error());
        generations_by_id = std::move(*read);
      }
      const auto g = generations_by_id->find(unit.external_id);
      key = title_rename_idempotency_key(unit_id, unit.content_hash, g == generations_by_id->end() ? 0 : g->second,
                                         unit.title);
    } else {
      key = idempotency_key(unit_id, *stored_hash, unit.content_hash);
    }
    std::optional<std::string> document_id;
    std::optional<std::string> version;
    if (row && has_mapping(*row)) {
      document_id = row->quillory_document_id;
      version = row->quillory_version;
    }
    const ChangedUnit& planned =
        out.changed.emplace_back(ChangedUnit{unit.external_id, unit.title, unit.order_index, unit.content_hash,
                                             std::move(document_id), std::move(version), operation, std::move(key),
                                             unit.paragraph_map, unit.code_page_warning});
    ops.push_back({unit_id, operation, planned.idempotency_key, unit.content_hash,
                   title_changed ? std::optional<std::string_view>(unit.title) : std::nullopt});
  }

  // An empty parse beside stored units is far likelier a broken read than a
  // writer who deleted everything: never turn it into deletes.
  const bool guarded = in.units.empty() && in.read_failure_count == 0 && !out.stored.empty();
  if (guarded && diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
    diagnostics::logging::warn(
        log_target(), "skipping delete pass for source " + in.source_id + ": current parse yielded zero units while " +
                          std::to_string(out.stored.size()) +
                          " are stored (suspected empty/partial parse); refusing to mass-delete canon");
  }
  for (const auto& row : guarded ? std::span<const db::SourceUnit>() : std::span<const db::SourceUnit>(out.stored)) {
    if (in.keep.contains(row.external_id)) continue;
    auto waiting = in_backoff(row.id);
    if (!waiting) return store_error(waiting.error());
    if (*waiting) continue;
    std::string hash = row.content_hash.value_or("");
    std::string key = delete_idempotency_key(row.id, hash);
    const ChangedUnit& planned = out.changed.emplace_back(
        ChangedUnit{row.external_id, row.title.value_or(""), row.order_index, std::move(hash), row.quillory_document_id,
                    row.quillory_version, "delete", std::move(key), {}, std::nullopt});
    ops.push_back({row.id, "delete", planned.idempotency_key, planned.content_hash, std::nullopt});
  }

  if (planned) planned();
  // Unit rows go in id order, so that each key lands after the last one in
  // the id index rather than splitting its pages all over. Nothing reads
  // unit rows in the order they were made. The operations keep the diff's
  // order: the newest of them is the status's.
  std::sort(unit_rows.begin(), unit_rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (auto r = db.upsert_source_units(unit_rows); !r) return store_error(r.error());
  if (auto r = db.record_unit_sync_ops(in.source_id, ops); !r) return store_error(r.error());
  return {};
}

}  // namespace syncing
