#include "support_bundle/commands.hpp"

#include <array>
#include <chrono>

#include "diagnostics/log_event.hpp"
#include "diagnostics/logging.hpp"
#include "store/db_journal.hpp"
#include "store/journal_records.hpp"
#include "support/build_info.hpp"
#include "support/json_strict.hpp"

namespace support_bundle {

using host::json;
using host::Reply;

namespace {

namespace diag = ::diagnostics;

using diag::kSubsystemNames;

const std::string& log_target() {
  static const std::string target = diagnostics::logging::target("commands::diagnostics");
  return target;
}

// An enum of unit variants as the command layer reads it: the variant's name,
// or a map of exactly that name to null.
template <class E, std::size_t N>
Result<E> read_unit_variant(const json& value, const std::array<std::string_view, N>& names,
                            std::string_view enum_name) {
  auto by_name = [&](const std::string& text) -> Result<E> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    std::string expected;
    for (auto n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
    return Err{"unknown variant `" + text + "`, expected one of " + expected};
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return Err{"invalid value: map, expected map with a single key"};
    auto variant = by_name(value.begin().key());
    if (!variant) return variant;
    if (!value.begin().value().is_null())
      return Err{support::json_strict::invalid_type(value.begin().value(), "unit variant")};
    return variant;
  }
  return Err{support::json_strict::invalid_type(value, "enum " + std::string(enum_name))};
}

std::int64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : nanos;
}

struct JournalExtract {
  std::vector<std::int64_t> event_ids;
  std::vector<diag::ErrorEntry> errors;
  std::optional<db::CrashEvent> crash;
};

// The first locked phase. Any store trouble leaves out what could not be
// read; nothing here is reported.
JournalExtract read_journal(db::Db& db, std::int64_t now) {
  JournalExtract out;
  if (!db.journal().prune_diagnostic_journal(now)) return out;
  auto events = db.journal().list_diagnostic_events();
  if (!events) return out;
  for (const auto& event : *events) {
    out.event_ids.push_back(event.id);
    // A row whose subsystem is not one of the names gives no entry; its id
    // stays in the manifest so its acknowledgement still clears it.
    if (auto subsystem = diag::Subsystem::from_str(event.subsystem)) {
      // The time of the failure, not of the bundle.
      auto entry = diag::ErrorEntry::create(*subsystem, event.code, "", false);
      entry.timestamp = event.occurred_at;
      out.errors.push_back(std::move(entry));
    }
  }
  if (!db.journal().prune_diagnostic_journal(now)) return out;
  if (auto crash = db.journal().latest_unacknowledged_crash(); crash && *crash) out.crash = **crash;
  return out;
}

// The second locked phase: the export manifest of the built bundle. A store
// failure leaves the export id empty and is logged; only a bundle that cannot
// be serialised is an error.
Result<void> record_manifest(db::Db& db, const JournalExtract& journal, const BundleInputs& inputs,
                             DiagnosticBundleExport& result) {
  auto categories = diag::compact_sorted_text(result.bundle["included_categories"]);
  auto digest = diag::bundle_digest(json(result.bundle));
  if (!categories || !digest) return Err{std::string(diag::kNotSerializable)};

  const std::string export_id = "diag-" + std::to_string(std::max<std::int64_t>(inputs.unix_nanos(), 0));
  std::optional<std::int64_t> crash_id;
  if (journal.crash) crash_id = journal.crash->id;
  auto manifest = db.journal().record_diagnostic_export_manifest(export_id, true, *categories, diag::kRedactionVersion,
                                                                 journal.event_ids, crash_id, *digest);
  if (!manifest) {
    if (diagnostics::logging::enabled(diagnostics::logging::Level::Warn, log_target())) {
      diagnostics::logging::warn(log_target(), "failed to record diagnostic export: kind=" +
                                                   diagnostics::log_event::error_kind(manifest.error()));
    }
    return {};
  }
  result.export_id = std::move(*manifest);
  return {};
}

Reply null_or(const Result<void>& r) {
  if (!r.ok()) return Err{r.error()};
  return json();
}

}  // namespace

std::string_view name(DiagnosticSubsystem subsystem) { return kSubsystemNames[static_cast<std::size_t>(subsystem)]; }
std::string_view name(DiagnosticCode code) { return db::kDiagnosticCodes[static_cast<std::size_t>(code)]; }

Result<DiagnosticSubsystem> read_subsystem(const json& value) {
  return read_unit_variant<DiagnosticSubsystem>(value, kSubsystemNames, "DiagnosticSubsystem");
}

Result<DiagnosticCode> read_code(const json& value) {
  return read_unit_variant<DiagnosticCode>(value, db::kDiagnosticCodes, "DiagnosticCode");
}

BundleInputs BundleInputs::current() {
  return BundleInputs{{support::build_info::kVersion, support::build_info::kOs, support::build_info::kBuildId},
                      diag::unix_seconds_now,
                      unix_nanos_now};
}

json to_json(const DiagnosticBundleExport& result) {
  json out = json::object();
  out["bundle"] = json(result.bundle);
  out["exportId"] = result.export_id ? json(*result.export_id) : json();
  return out;
}

Result<void> record_diagnostic_event(state::CoreState& state, DiagnosticSubsystem subsystem, DiagnosticCode code,
                                     std::int64_t now) {
  return state::with_store(state, kStoreTexts, [&](db::Db& db) -> Result<void> {
    // Insert and prune run without a transaction: a row stays even when the
    // prune after it fails. The store's own error is not passed on.
    if (!db.journal().insert_diagnostic_event(name(subsystem), name(code), now < 0 ? 0 : now)) {
      return Err{std::string(kInvalidEvent)};
    }
    return {};
  });
}

Result<DiagnosticBundleExport> create_diagnostic_bundle(state::CoreState& state, bool user_confirmed,
                                                        bool /*include_full_paths: the bundle carries no paths*/,
                                                        const BundleInputs& inputs) {
  if (!user_confirmed) return Err{std::string(kBundleNeedsConsent)};
  const std::int64_t now = std::max<std::int64_t>(inputs.unix_seconds(), 0);

  // Store trouble in either locked phase is not an error: the bundle goes out
  // with what could be read, without an export id.
  JournalExtract journal;
  state::with_open_store(state, [&](db::Db& db) { journal = read_journal(db, now); });
  std::optional<std::string> crash_digest;
  if (journal.crash) crash_digest = journal.crash->digest;
  DiagnosticBundleExport result{diag::build_bundle_with_digest(inputs.build, journal.errors, crash_digest, now),
                                std::nullopt};

  Result<void> recorded;
  state::with_open_store(state, [&](db::Db& db) { recorded = record_manifest(db, journal, inputs, result); });
  if (!recorded) return Err{recorded.error()};
  return result;
}

Result<json> prepare_diagnostic_upload(const json& bundle, bool user_confirmed) {
  if (!user_confirmed) return Err{std::string(kUploadNeedsConsent)};
  if (auto payload = diag::prepare_upload_payload(bundle); !payload) return Err{payload.error()};
  return bundle;
}

Result<void> acknowledge_diagnostic_export(state::CoreState& state, std::string_view export_id, const json& bundle,
                                           std::int64_t now) {
  if (auto payload = diag::prepare_upload_payload(bundle); !payload) return Err{payload.error()};
  auto digest = diag::bundle_digest(bundle);
  if (!digest) return Err{digest.error()};
  return state::with_store(state, kStoreTexts, [&](db::Db& db) {
    return db.journal().acknowledge_diagnostic_export(export_id, *digest, now);
  });
}

Reply record_diagnostic_event_command(const host::Call&, DiagnosticSubsystem subsystem, DiagnosticCode code,
                                      const CorePtr& state) {
  return null_or(record_diagnostic_event(*state, subsystem, code, diag::unix_seconds_now()));
}

Reply create_diagnostic_bundle_command(const host::Call&, bool user_confirmed, bool include_full_paths,
                                       const CorePtr& state) {
  auto r = create_diagnostic_bundle(*state, user_confirmed, include_full_paths, BundleInputs::current());
  if (!r.ok()) return Err{r.error()};
  return to_json(*r);
}

Reply prepare_diagnostic_upload_command(const host::Call&, const json& bundle, bool user_confirmed) {
  auto r = prepare_diagnostic_upload(bundle, user_confirmed);
  if (!r.ok()) return Err{r.error()};
  return std::move(*r);
}

Reply acknowledge_diagnostic_export_command(const host::Call&, const std::string& export_id, const json& bundle,
                                            const CorePtr& state) {
  return null_or(acknowledge_diagnostic_export(*state, export_id, bundle, diag::unix_seconds_now()));
}

}  // namespace support_bundle
