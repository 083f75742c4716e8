/*
 * Decodes Base64-wrapped minisign files into fixed-size fields and checks Ed25519 signatures with
 * them. Both parsers unwrap twice: the whole text is Base64 for a small text file, whose key and
 * signature lines are Base64 again. Parsing judges only the form; a Signature proves nothing until
 * it is verified against a key. verify ends by calling verify_trusted_comment, which can also run
 * alone before the signed bytes are at hand.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace updates::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A signature file is four short lines; anything much larger is not one.
constexpr std::size_t kMaxFileText = 4096;

void ensure_sodium() {
  // The static lets the first caller initialise libsodium while concurrent callers wait for it.
  static const int ready = sodium_init();
  (void)ready;
}

// Standard Base64 with padding; the whole text must decode.
std::optional<std::string> from_base64(std::string_view text) {
  // Four characters give three bytes; the extra 3 cover a length that is not a multiple of four,
  // so 5 characters get room for 6 bytes.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a character it does not know and still succeed, so
  // the end must be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The file's lines, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded file must outlive them. "a\r\nb\n" gives "a" and
  // "b", with no empty last line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Copies exactly N bytes without looking at the size, so callers establish the length first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  const Err malformed{"update public key is malformed"};
  const auto file = from_base64(trim(base64_file));
  if (!file || file->size() > kMaxFileText) return malformed;
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return malformed;
  const auto key = from_base64(trim(lines[1]));
  // Algorithm "Ed", 8 bytes of key id, 32 bytes of Ed25519 key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return malformed;
  PublicKey out;
  copy_into(out.key_id, std::string_view(*key).substr(2, 8));
  copy_into(out.key, std::string_view(*key).substr(10, 32));
  return out;
}

Result<Signature> parse_signature(std::string_view base64_file) {
  const std::string_view text = trim(base64_file);
  if (text.empty()) return Err{"update signature is missing"};
  const Err malformed{"update signature is malformed"};
  // Bounding the encoded text also bounds the decoded file, which is shorter.
  if (text.size() > kMaxFileText) return malformed;
  const auto file = from_base64(text);
  if (!file) return malformed;
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed;
  const auto sig = from_base64(trim(lines[1]));
  const auto global = from_base64(trim(lines[3]));
  // Algorithm (2 bytes), key id (8), Ed25519 signature (64).
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return malformed;
  Signature out;
  // The two algorithm names differ only in case and decide what verify hands to Ed25519.
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") {
    out.prehashed = true;
  } else if (alg == "Ed") {
    out.prehashed = false;
  } else {
    return Err{"unsupported update signature algorithm"};
  }
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  // Kept untrimmed, because the global signature covers this text byte for byte.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global);
  return out;
}

Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  ensure_sodium();
  // The id comparison only gives a clearer error for a wrong key; the proof is the signature check
  // that follows.
  if (key.key_id != signature.key_id) return Err{"update signature was made by another key"};
  // The trusted comment is bound to this signature by the global signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // The signed message is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix.
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0) {
    return Err{"update signature's trusted comment does not verify"};
  }
  return {};
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view bytes) {
  ensure_sodium();
  if (key.key_id != signature.key_id) return Err{"update signature was made by another key"};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int rc = 0;
  if (signature.prehashed) {
    // BYTES_MAX is 64, the size of a BLAKE2b-512 digest; a digest of another length would have
    // other bytes and never match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, bytes.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data, bytes.size(), key.key.data());
  }
  if (rc != 0) return Err{"update signature does not match the package"};
  // The package signature does not cover the comment, so success needs this second check as well.
  return verify_trusted_comment(key, signature);
}

}  // namespace updates::minisign
