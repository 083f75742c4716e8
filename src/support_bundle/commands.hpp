#pragma once

// The diagnostic journal and support-bundle commands: recording a failure as
// a (subsystem, code) pair, building the consent-gated bundle with its export
// manifest, checking a bundle before upload and acknowledging an uploaded one.
// Every store step runs under the database slot's lock of the core state;
// the bundle itself is built between the two locked phases. The command table
// lists the adapters at the end; the plain functions are for callers that hold
// the state directly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/bundle.hpp"
#include "host/dispatch.hpp"
#include "state/core_state.hpp"

namespace support_bundle {

inline constexpr std::string_view kStoreUnavailable = "diagnostic_store_unavailable";
// One text for a poisoned database mutex and for a program without a store.
inline constexpr state::StoreTexts kStoreTexts{kStoreUnavailable, kStoreUnavailable};
inline constexpr std::string_view kInvalidEvent = "invalid_diagnostic_event";
inline constexpr std::string_view kBundleNeedsConsent = "diagnostic bundle requires explicit user confirmation";
inline constexpr std::string_view kUploadNeedsConsent = "diagnostic upload requires explicit user confirmation";

// The command's argument vocabularies, read by their snake_case names.
enum class DiagnosticSubsystem { Parser, Watcher, Sync, Validation, Auth, Update, Diagnostics };
enum class DiagnosticCode {
  UpdateCheckFailed,
  UpdateInstallFailed,
  SessionRestoreFailed,
  SourceParseFailed,
  SourceLinkFailed,
  SyncFailed,
  DiagnosticsUploadFailed,
  ValidationFailed,
  StoreDamaged,
};
std::string_view name(DiagnosticSubsystem subsystem);
std::string_view name(DiagnosticCode code);
// A name, or a one-key map of a name to null; error: the reader's reason
// ("unknown variant `x`, expected one of …").
Result<DiagnosticSubsystem> read_subsystem(const host::json& value);
Result<DiagnosticCode> read_code(const host::json& value);

// What a bundle is built from; `current()` is this build and the system clock.
struct BundleInputs {
  ::diagnostics::BuildIdentity build;
  std::function<std::int64_t()> unix_seconds;
  std::function<std::int64_t()> unix_nanos;  // for the export id
  static BundleInputs current();
};

struct DiagnosticBundleExport {
  nlohmann::json bundle;
  std::optional<std::string> export_id;  // none when no manifest was recorded
};
// {"bundle":…,"exportId":… or null}
host::json to_json(const DiagnosticBundleExport& result);

// Errors: "diagnostic_store_unavailable", "invalid_diagnostic_event".
Result<void> record_diagnostic_event(state::CoreState& state, DiagnosticSubsystem subsystem, DiagnosticCode code,
                                     std::int64_t now);

// Errors: the consent text, "bundle_not_serializable". Store trouble while
// reading gives a bundle without entries; while recording the manifest, an
// export id of null (and a warning in the log).
Result<DiagnosticBundleExport> create_diagnostic_bundle(state::CoreState& state, bool user_confirmed,
                                                        bool include_full_paths, const BundleInputs& inputs);

// The bundle unchanged once it passes the upload check.
Result<host::json> prepare_diagnostic_upload(const host::json& bundle, bool user_confirmed);

// Marks the journal rows and crash record an uploaded bundle carried as
// acknowledged and its manifest as uploaded; a second call changes nothing.
Result<void> acknowledge_diagnostic_export(state::CoreState& state, std::string_view export_id,
                                           const host::json& bundle, std::int64_t now);

// --- command adapters ---
using CorePtr = std::shared_ptr<state::CoreState>;
host::Reply record_diagnostic_event_command(const host::Call& call, DiagnosticSubsystem subsystem, DiagnosticCode code,
                                            CorePtr state);
host::Reply create_diagnostic_bundle_command(const host::Call& call, bool user_confirmed, bool include_full_paths,
                                             CorePtr state);
host::Reply prepare_diagnostic_upload_command(const host::Call& call, host::json bundle, bool user_confirmed);
host::Reply acknowledge_diagnostic_export_command(const host::Call& call, std::string export_id, host::json bundle,
                                                  CorePtr state);

}  // namespace support_bundle
