/*
 * Builds the diagnostics bundle as JSON, computes its digest and decides whether its text may be
 * uploaded. Error entries have their message redacted and their time stamped on creation; the
 * builder then copies their subsystem, code and time into the bundle, leaving the message out.
 * Digest and upload both go through the same key-sorted compact text, so for one bundle the digest
 * is the SHA-256 of exactly the text the upload step returns. That step runs its own token scan
 * over the finished text and refuses on a finding instead of cutting it out.
 */
#include "diagnostics/bundle.hpp"

#include <array>
#include <chrono>

#include "diagnostics/diagnostics.hpp"
#include "support/sha256.hpp"

namespace diagnostics {

namespace {

// Decides whether a build id may be exempted from the leak scan, so the shape is strict: 39 digits
// or a single uppercase letter already fail.
bool is_build_id(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The same tree with every object's keys in byte order.
nlohmann::json sorted(const nlohmann::ordered_json& value) {
  // Copying into nlohmann::json does the sorting, since its objects are ordered maps while
  // ordered_json keeps insertion order: {"b":1,"a":2} becomes {"a":2,"b":1}. Arrays keep their
  // order.
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.items()) out[key] = sorted(member);
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(sorted(element));
      return out;
    }
    case nlohmann::ordered_json::value_t::string: return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>();
    // Kept apart from the signed case so that values above the int64 maximum survive.
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>();
    case nlohmann::ordered_json::value_t::binary: return nlohmann::json::binary(value.get_binary());
    default: return nullptr;
  }
}

}  // namespace

std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 yields 0, so the result is never negative.
  return seconds < 0 ? 0 : seconds;
}

std::optional<Subsystem> Subsystem::from_str(std::string_view text) {
  for (std::size_t i = 0; i < kSubsystemNames.size(); ++i) {
    // The table index is the enum value, and name() indexes the same table, so its order must
    // match Value. The match is exact, including case.
    if (kSubsystemNames[i] == text) return Subsystem(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view Subsystem::name() const { return kSubsystemNames[value_]; }

ErrorEntry ErrorEntry::create(Subsystem subsystem, std::string code, std::string_view message, bool full_paths) {
  return ErrorEntry{subsystem, std::move(code), redact(message, full_paths), unix_seconds_now()};
}

// The categories list follows what is present: two errors and no crash give ["app","errors"] and
// no "crash" member. The "errors" array itself is written even when empty.
nlohmann::json build_bundle_with_digest(const BuildIdentity& build, const std::vector<ErrorEntry>& errors,
                                        const std::optional<std::string>& crash_digest, std::int64_t generated_at) {
  nlohmann::json categories = nlohmann::json::array({"app"});
  nlohmann::json error_list = nlohmann::json::array();
  for (const auto& entry : errors) {
    error_list.push_back(
        {{"subsystem", entry.subsystem.name()}, {"code", entry.code}, {"occurred_at", entry.timestamp}});
  }
  // Has to be tested before error_list is moved into the bundle below.
  if (!error_list.empty()) categories.push_back("errors");

  nlohmann::json bundle = nlohmann::json::object();
  if (crash_digest) {
    categories.push_back("crash");
    bundle["crash"] = {{"panicked", true}, {"location", "crash.log"}, {"message_digest", *crash_digest}};
  }
  bundle["schema"] = kBundleSchema;
  bundle["redaction_version"] = kRedactionVersion;
  bundle["manuscript_text_included"] = false;
  bundle["generated_at"] = generated_at;
  bundle["app"] = {{"version", build.version}, {"os", build.os}, {"build_sha", build.build_sha}};
  bundle["included_categories"] = std::move(categories);
  bundle["errors"] = std::move(error_list);
  return bundle;
}

Result<std::string> compact_sorted_text(const nlohmann::json& value) {
  try {
    // Strict mode throws on invalid UTF-8 instead of substituting characters, so a digest is never
    // taken over altered text. The exception's own message is dropped for the fixed error.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return Err{std::string(kNotSerializable)};
  }
}

Result<std::string> compact_sorted_text(const nlohmann::ordered_json& value) {
  return compact_sorted_text(sorted(value));
}

std::string hex(std::string_view bytes) {
  return support::hash::hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Result<std::string> bundle_digest(const nlohmann::ordered_json& bundle) {
  auto text = compact_sorted_text(bundle);
  if (!text) return text;
  const auto digest = support::hash::sha256(*text);
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The scan's tokens also keep base64's '+' and '=' and URL escapes whole.
bool is_scan_char(char c) { return is_token_char(c) || c == '+' || c == '=' || c == '%' || c == '~'; }

// A long unbroken run of letters and digits: a key or token even without a
// digit (the secret test wants both) or beside other characters.
bool has_long_alnum_run(std::string_view token) {
  constexpr std::size_t kLongRun = 32;
  std::size_t run = 0;
  for (char c : token) {
    // Any other character restarts the count: a dashed UUID has no run above 12 and passes, while
    // a 40-digit build id is caught here unless exempted.
    run = is_alnum(c) ? run + 1 : 0;
    if (run >= kLongRun) return true;
  }
  return false;
}

// Standard or URL-safe base64 of some length that shows it is base64: a '+',
// a '/' or padding.
bool is_base64_token(std::string_view token) {
  constexpr std::size_t kMinBase64 = 20;
  std::string_view body = token;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // Length is measured without the padding: 18 characters plus "==" are too short, 20 plus "=" are
  // enough, and the stripped padding then serves as the mark.
  if (body.size() < kMinBase64) return false;
  bool marked = body.size() != token.size();
  for (char c : body) {
    if (c == '+' || c == '/') {
      marked = true;
    } else if (!is_alnum(c) && c != '-' && c != '_') {
      // '-' and '_' are allowed but prove nothing, because plain identifiers use them too. The
      // bundle's own key "manuscript_text_included" has 24 such characters and stays unmarked.
      return false;
    }
  }
  return marked;
}

bool is_path(std::string_view token) {
  return is_absolute_path(token) || token.find("file:") != std::string_view::npos;
}

bool is_bearer(std::string_view token) {
  if (token.size() != 6) return false;
  std::string lower(token);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "bearer";
}

// "password=", "passwd=" or "secret=" (the end of a longer name too) with a
// value after it, as redaction cuts whatever the length.
bool names_short_secret_value(std::string_view token) {
  const std::size_t eq = token.find('=');
  // A name with nothing after the '=' is no finding: "client_secret=x" counts, "password=" does
  // not.
  if (eq == std::string_view::npos || eq + 1 >= token.size()) return false;
  std::string name(token.substr(0, eq));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name.ends_with("password") || name.ends_with("passwd") || name.ends_with("secret");
}

}  // namespace

// Splits the text into the longest runs of scan characters and tests each one. A token counts once
// however many tests it meets, so the result is a number of tokens.
std::size_t count_leak_findings(std::string_view text, std::string_view exempt) {
  std::size_t findings = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_scan_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_scan_char(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    // Only a whole token can be exempt. An empty exemption matches nothing, as a token has at
    // least one character.
    if (token == exempt) continue;
    // Tested whole: unlike redaction, no trailing punctuation is split off.
    // "Bearer" counts when a value follows it.
    const bool bearer = is_bearer(token) && i + 1 < text.size() && text[i] == ' ' && is_scan_char(text[i + 1]);
    if (is_email(token) || looks_like_secret(token) || is_path(token) || has_long_alnum_run(token) ||
        is_base64_token(token) || bearer || names_short_secret_value(token)) {
      ++findings;
    }
  }
  return findings;
}

Result<std::string> prepare_upload_payload(const nlohmann::ordered_json& bundle) {
  const auto declared = bundle.is_object() ? bundle.find("manuscript_text_included") : bundle.end();
  // A bundle that is not an object, or whose flag is missing, not a boolean or true, is refused.
  // The order matters: get<bool>() is reached only for a boolean.
  if (declared == bundle.end() || !declared->is_boolean() || declared->get<bool>()) {
    return Err{std::string(kNotDeclaredRedacted)};
  }
  auto text = compact_sorted_text(bundle);
  if (!text) return text;

  // The program's own build id has the shape of a secret; it is the one token
  // every bundle must carry, so the scan passes it over.
  std::string_view exempt;
  if (const auto app = bundle.find("app"); app != bundle.end() && app->is_object()) {
    if (const auto sha = app->find("build_sha"); sha != app->end() && sha->is_string()) {
      const auto& id = sha->get_ref<const std::string&>();
      // An id of any other shape leaves the exemption empty and is scanned like the rest. The view
      // points into the bundle's string, which outlives the scan.
      if (is_build_id(id)) exempt = id;
    }
  }
  if (const std::size_t findings = count_leak_findings(*text, exempt); findings > 0) {
    // Reports just the number of findings, so the matched text does not end up in the error.
    return Err{std::string(kLeakScanFailed) + std::to_string(findings)};
  }
  // Measured in bytes of the serialized text; a payload of exactly the limit still passes.
  if (text->size() > kMaxUploadBytes) return Err{std::string(kTooLarge)};
  return text;
}

}  // namespace diagnostics
