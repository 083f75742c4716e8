#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support::hash {

// Standard 64-bit FNV-1a over the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// FNV-1a a byte at a time, for a text hashed as it is built: fnv1a64(s) is
// kFnv1a64Basis stepped with each byte of s.
inline constexpr std::uint64_t kFnv1a64Basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv1a64_step(std::uint64_t h, unsigned char byte) { return (h ^ byte) * 0x100000001b3ULL; }

// FNV-1a as exactly 16 lower-case hex digits (content hashes, scene ids,
// account scopes, path ids).
std::string fnv1a_hex(std::string_view bytes);

// Exactly 16 lower-case hex digits, zero-padded.
std::string hex16(std::uint64_t value);

}  // namespace support::hash
