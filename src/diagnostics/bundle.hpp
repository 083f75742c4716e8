#pragma once

// The support bundle as a value: the build, the recent failures of the
// diagnostic journal and the newest crash summary, with no free text, no paths
// and no manuscript text; its digest over the compact sorted-key text; and the
// check a bundle passes before it leaves the machine. Pure functions, safe on
// any thread; the commands that read the store live above it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace diagnostics {

inline constexpr std::string_view kBundleSchema = "quillory.companion.diagnostics/1";
inline constexpr std::string_view kRedactionVersion = "1";
inline constexpr std::size_t kMaxUploadBytes = 65536;

inline constexpr std::string_view kNotDeclaredRedacted = "bundle_not_declared_redacted";
inline constexpr std::string_view kNotSerializable = "bundle_not_serializable";
inline constexpr std::string_view kLeakScanFailed = "bundle_leak_scan_failed:";
inline constexpr std::string_view kTooLarge = "bundle_too_large";

// Whole Unix seconds; 0 when the clock reads before 1970.
std::int64_t unix_seconds_now();

// The subsystems a journal entry names, in declaration order.
inline constexpr std::array<std::string_view, 7> kSubsystemNames = {"parser", "watcher", "sync",       "validation",
                                                                    "auth",   "update",  "diagnostics"};

// A journal entry's subsystem, written by its exact name.
class Subsystem {
 public:
  enum Value : std::uint8_t { Parser, Watcher, Sync, Validation, Auth, Update, Diagnostics };
  constexpr Subsystem(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // Exact, case-sensitive match of one of the seven names.
  static std::optional<Subsystem> from_str(std::string_view text);
  std::string_view name() const;

 private:
  Value value_;
};

// One failure as the bundle carries it; the subsystem, the code and the time
// reach the bundle ("occurred_at"), so repeats read as the separate failures
// they are. The message never does.
struct ErrorEntry {
  Subsystem subsystem;
  std::string code;
  std::string message;         // redacted when made
  std::int64_t timestamp = 0;  // Unix seconds

  // Redacts the message with the full-paths flag and stamps the current time.
  static ErrorEntry create(Subsystem subsystem, std::string code, std::string_view message, bool full_paths);
};

struct BuildIdentity {
  std::string version;
  std::string os;
  std::string build_sha;  // 40 lower-case hex digits
};

// The bundle object (keys sorted at every level). `crash_digest` is the
// digest of the crash record summarised, when one is included.
nlohmann::json build_bundle_with_digest(const BuildIdentity& build, const std::vector<ErrorEntry>& errors,
                                        const std::optional<std::string>& crash_digest, std::int64_t generated_at);

// Compact text: no white space, object keys in byte order at every level,
// whatever order the value arrived in. Fails with "bundle_not_serializable"
// (strings that are not UTF-8).
Result<std::string> compact_sorted_text(const nlohmann::ordered_json& value);
Result<std::string> compact_sorted_text(const nlohmann::json& value);

// SHA-256 of the compact text, 64 lower-case hex digits.
Result<std::string> bundle_digest(const nlohmann::ordered_json& bundle);

// Lower-case hex, two digits per byte.
std::string hex(std::string_view bytes);

// The bundle's compact text once it is declared free of manuscript text,
// holds nothing that looks like an e-mail address or a secret, and is at most
// 65,536 bytes. Errors: "bundle_not_declared_redacted",
// "bundle_not_serializable", "bundle_leak_scan_failed:{count}",
// "bundle_too_large". The bundle's own build id ("app"."build_sha", 40
// lower-case hex digits) is not counted as a secret.
Result<std::string> prepare_upload_payload(const nlohmann::ordered_json& bundle);

// Findings of the leak scan over a compact text: tokens that are e-mail
// addresses or look like secrets, each counted once; `exempt` is skipped.
std::size_t count_leak_findings(std::string_view text, std::string_view exempt);

}  // namespace diagnostics
