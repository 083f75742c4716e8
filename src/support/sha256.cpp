/*
 * Computes SHA-256 digests, choosing at run time between the CPU's SHA instructions and libsodium;
 * both ways give the same digest. sha256 goes through sha256_accelerated, which falls back to
 * sha256_portable where the instructions are lacking. The instruction path runs compress over the
 * whole blocks in place and then over a padded tail on the stack, with the state words carried
 * from one call to the next. Off x86-64, libsodium's way is the one compiled in.
 */
#include "support/sha256.hpp"

#include <sodium.h>

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace support::hash {

namespace {

// libsodium writes this many bytes into a 32-byte array below.
static_assert(crypto_hash_sha256_BYTES == 32);

#if defined(__x86_64__)

// The SHA extensions run a 50 MiB manuscript about six times faster than
// libsodium's portable rounds (bench/content_hash.cpp); libcrypto would give the
// same speed but costs the process megabytes of its own pages from the first
// digest on.
bool cpu_has_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  // Read out now, because the next query overwrites c.
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// Aligned because compress loads four words at a time with _mm_load_si128, which needs a 16-byte
// boundary.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Runs the compression function over `blocks` 64-byte blocks.
__attribute__((target("sha,ssse3,sse4.1"))) void compress(std::uint32_t state[8], const unsigned char* data,
                                                          std::size_t blocks) {
  // Reverses the bytes within each 32-bit word: SHA-256 reads words big-endian while x86 loads
  // them little-endian, so bytes 01 02 03 04 become 0x01020304.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as (A, B, E, F) and (C, D, G, H).
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  // The names list lanes from highest to lowest: E, which is state[4], sits in the lowest lane of
  // hgfe.
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    // Kept because a block's result is added to the state the block began with.
    const __m128i abef_in = abef, cdgh_in = cdgh;
    // The message schedule, four words a lane; slot i % 4 holds words 4i..4i+3.
    __m128i w[4];
    for (std::size_t i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
#pragma GCC unroll 16
    // Sixteen passes of four rounds make the 64 rounds.
    for (std::size_t i = 0; i < 16; ++i) {
      __m128i wk = _mm_add_epi32(w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
      // Two rounds, using the low two words of wk. The result is the new ABEF, while the old abef
      // now serves as CDGH; the second pair below swaps the roles back, so both names are right
      // again at the end of the pass.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // Moves the upper two words down to where the instruction reads them.
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      // Pass 11 makes words 60..63, the last of the schedule; later passes just use them up.
      if (i < 12) {
        // Words 4i+16..4i+19 from 4i..4i+3 (slot i), the slots after it and 4i+9..4i+12.
        __m128i next = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        // For i = 0 this completes words 16..19: `next` already holds the terms from words 0..4
        // and 9..12, and this step adds those from 14 and 15, then from the fresh 16 and 17.
        w[i & 3] = _mm_sha256msg2_epu32(next, w[(i + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  // Undoes the reordering done before the loop, so that state is stored as A to H and can be
  // passed to another call.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

std::array<std::uint8_t, 32> sha256_extensions(std::string_view bytes) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 64;
  compress(state, data, whole);
  // The rest, the 0x80 marker and the length in bits, in one block or two.
  unsigned char tail[128] = {};
  const std::size_t rest = bytes.size() % 64;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (rest != 0) std::memcpy(tail, data + whole * 64, rest);
  tail[rest] = 0x80;
  // The marker and the length take 9 bytes: a rest of 55 fills one block exactly (55 + 1 + 8 =
  // 64), while 56 needs a second.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Big-endian, lowest byte last: a 3-byte input has 24 bits, so the block ends in 0x18.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state, tail, tail_size / 64);
  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i) {
    // Words go out highest byte first, so 0x6a09e667 would give 6a 09 e6 67.
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

#endif

}  // namespace

namespace detail {

std::array<std::uint8_t, 32> sha256_portable(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

bool sha256_accelerated_available() {
#if defined(__x86_64__)
  // The CPU is asked on the first call; initialisation of a local static is thread-safe, so
  // callers on several threads may race here.
  static const bool available = cpu_has_sha_extensions();
  return available;
#else
  return false;
#endif
}

std::array<std::uint8_t, 32> sha256_accelerated(std::string_view bytes) {
#if defined(__x86_64__)
  // Has to be tested before the call: a CPU without these instructions faults on them.
  if (sha256_accelerated_available()) return sha256_extensions(bytes);
#endif
  return sha256_portable(bytes);
}

}  // namespace detail

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return detail::sha256_accelerated(bytes); }

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so byte 0x0f gives "0f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_lower(digest.data(), digest.size());
}

}  // namespace support::hash
