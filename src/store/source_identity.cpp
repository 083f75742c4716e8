/*
 * Builds the text ids of sources and units by joining parts with colons, and hashes the path into
 * an id when a source has no usable fingerprint. source_id_for_account chooses between the two
 * forms and hands the result to account_scoped_key, which puts the account prefix in front when
 * there is a scope. Two checks work the other way: one compares a stored identity with a
 * candidate, the other recognises a path-made id by its last segment. Nothing is kept between
 * calls, so equal arguments give equal ids.
 */
#include "store/source_identity.hpp"

#include <bit>

#include "support/hash.hpp"
#include "support/text.hpp"

namespace db::source_identity {

namespace {

// The running state of one hash; words must be absorbed in input order, since each depends on the
// state left by the one before.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The word enters v3 before the round and v0 after it; the single round per word is the 1 in
  // SipHash-1-3.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Needs n of at most 8, as a larger shift would be undefined; n of 0 gives 0. The bytes 01 02 give
// 0x0201 on any machine.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8));
  // The last word holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte. For
  // 11 bytes, 8 went through the loop and 3 are left here. It is absorbed even when nothing is
  // left over.
  s.absorb(load_le(p + whole, n % 8) | (static_cast<std::uint64_t>(n & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string source_id(std::string_view platform, std::string_view fingerprint) {
  std::string out;
  out.reserve(platform.size() + 1 + fingerprint.size());
  out.append(platform).append(":").append(fingerprint);
  return out;
}

std::string unit_id(std::string_view source_id_text, std::string_view external_id) {
  return source_id(source_id_text, external_id);
}

std::string account_key_prefix(std::string_view scope) {
  std::string prefix(kAccountKeyMarker);
  prefix += scope;
  prefix += ':';
  return prefix;
}

std::string account_scoped_key(const std::optional<std::string>& account_scope, std::string_view key) {
  // Absent and empty scopes differ: without one "k" stays "k", with an empty one it becomes
  // "acct::k".
  if (!account_scope) return std::string(key);
  return account_key_prefix(*account_scope) + std::string(key);
}

std::string account_qualified_source_id(const std::optional<std::string>& account_scope, std::string_view id) {
  return account_scoped_key(account_scope, id);
}

std::string source_id_for_account(std::string_view platform, const std::optional<std::string>& fingerprint,
                                  std::string_view path, const std::optional<std::string>& account_scope) {
  std::string id;
  // A fingerprint of whitespace alone trims to nothing and so counts as missing.
  const std::string_view trimmed = fingerprint ? support::text::trim_unicode_whitespace(*fingerprint)
                                               : std::string_view();
  if (!trimmed.empty()) {
    id = source_id(platform, trimmed);
  } else {
    // The path's bytes and one 0xFF byte, as the hashed form of a text.
    std::string message(path);
    message.push_back(static_cast<char>(0xff));
    // The platform is not part of this form, and the default key keeps the id of a path the same
    // from run to run.
    id = "src-" + support::hash::hex16(siphash13(message));
  }
  return account_qualified_source_id(account_scope, id);
}

bool recovered_identity_confirmed(const std::optional<std::string>& stored,
                                  const std::optional<std::string>& candidate) {
  if (!stored) return true;
  const std::string_view s = support::text::trim_unicode_whitespace(*stored);
  const bool strong = s.starts_with("scrivx-id:") || s.starts_with("scrivx-binder:");
  if (!strong) return true;
  // A strong stored identity needs positive proof, so a missing candidate refuses the match.
  if (!candidate) return false;
  const std::string_view c = support::text::trim_unicode_whitespace(*candidate);
  return !c.empty() && c == s;
}

bool is_path_derived(std::string_view source_id) {
  // Searching from the end skips the account and platform parts: "acct:a:src-1" is judged by
  // "src-1". Without a colon the whole id is judged.
  const auto colon = source_id.rfind(':');
  const std::string_view last = colon == std::string_view::npos ? source_id : source_id.substr(colon + 1);
  return last.starts_with("src-");
}

}  // namespace db::source_identity
