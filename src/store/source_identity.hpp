#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How sources and units are named in the store.
namespace db::source_identity {

// "{platform}:{fingerprint}", nothing trimmed.
std::string source_id(std::string_view platform, std::string_view fingerprint);
// "{source id}:{external id}"; the same joining as source_id.
std::string unit_id(std::string_view source_id, std::string_view external_id);

// The platform and the trimmed fingerprint, or "src-" and the SipHash-1-3 of
// the path when there is no usable fingerprint; account-qualified when a
// scope is given (an empty scope included).
std::string source_id_for_account(std::string_view platform, const std::optional<std::string>& fingerprint,
                                  std::string_view path, const std::optional<std::string>& account_scope);

// Every account-scoped store key starts with it.
inline constexpr std::string_view kAccountKeyMarker = "acct:";
// "acct:{scope}:": the prefix of every store key that belongs to one account
// scope. The one place this format is written.
std::string account_key_prefix(std::string_view scope);
// `key` behind its scope's prefix, or as it is without a scope.
std::string account_scoped_key(const std::optional<std::string>& account_scope, std::string_view key);

// Whether the id's last colon-separated segment begins with "src-": an id
// made from the path because no fingerprint was known.
bool is_path_derived(std::string_view source_id);

// "acct:{scope}:{id}" with a scope, else the id.
std::string account_qualified_source_id(const std::optional<std::string>& account_scope, std::string_view source_id);

// Whether a reappearing source may be taken as the stored one: a strong
// stored identity must be matched exactly, a weak or missing one never blocks.
bool recovered_identity_confirmed(const std::optional<std::string>& stored,
                                  const std::optional<std::string>& candidate);

// SipHash-1-3 with a 128-bit key (k0, k1) over the bytes.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace db::source_identity
