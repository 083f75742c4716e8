/*
 * Folds bytes one at a time into a 64-bit FNV-1a state and spells such values as fixed-width hex.
 */
#include "support/hash.hpp"

namespace support::hash {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = kFnv1a64Basis;
  for (const unsigned char b : bytes) h = fnv1a64_step(h, b);
  return h;
}

std::string hex16(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the last digit back, so 0x2f ends as fourteen zeros and then 2f.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = digits[value & 0xf];
    value >>= 4;
  }
  return out;
}

std::string fnv1a_hex(std::string_view bytes) { return hex16(fnv1a64(bytes)); }

}  // namespace support::hash
