#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/result.hpp"

// Minisign public keys and signatures, and the check of a signature over a
// package's bytes (libsodium's Ed25519). Two signature kinds exist: the
// prehashed one ("ED", what `minisign -S` writes), made over the BLAKE2b-512
// digest of the bytes, and the legacy one ("Ed", `minisign -S -l`), made over
// the bytes themselves. A signature counts only when its key id is the key's,
// it verifies over the bytes and its global signature verifies over the
// signature and the trusted comment. Pure functions; any thread.
namespace updates::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// A public-key file (an "untrusted comment:" line, then the key line) given in
// standard Base64, the form the build carries. Error: "update public key is
// malformed".
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view base64_file);

// A signature file (untrusted comment, signature line, trusted comment,
// global signature) given in standard Base64, the form a manifest carries.
// Errors: "update signature is missing" (empty or blank text), "update
// signature is malformed", "unsupported update signature algorithm".
[[nodiscard]] Result<Signature> parse_signature(std::string_view base64_file);

// Whether the trusted comment is the signer's: the key id is the key's and the
// global signature verifies over the signature and the comment. Needs no
// package bytes, so a comment can be judged before anything is downloaded.
// Errors: "update signature was made by another key", "update signature's
// trusted comment does not verify".
[[nodiscard]] Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// The key id, the signature over the bytes, then the trusted comment. Errors:
// "update signature was made by another key", "update signature does not
// match the package", "update signature's trusted comment does not verify".
[[nodiscard]] Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view bytes);

}  // namespace updates::minisign
