// libFuzzer target for update signatures: a public-key file, a signature
// file (both Base64, as the build and the manifest carry them) and a
// package, separated by NUL bytes. Parsing never crashes; a signature that
// verifies stops verifying when one byte of the package changes; a trusted
// comment reads as a signed release or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/minisign.hpp"
#include "updates/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto take = [&rest] {
    const auto nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    return part;
  };
  const std::string_view key_text = take();
  const std::string_view signature_text = take();
  const std::string_view package = rest;

  auto key = updates::minisign::parse_public_key(key_text);
  auto signature = updates::minisign::parse_signature(signature_text);
  if (!signature.ok()) return 0;
  (void)updates::signed_release(signature->trusted_comment);
  if (!key.ok()) return 0;
  (void)updates::minisign::verify_trusted_comment(*key, *signature);
  if (!updates::minisign::verify(*key, *signature, package).ok()) return 0;
  // Verified: any other package must fail.
  std::string altered(package);
  if (altered.empty()) {
    altered = "x";
  } else {
    altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
  }
  if (updates::minisign::verify(*key, *signature, altered).ok()) __builtin_trap();
  return 0;
}
