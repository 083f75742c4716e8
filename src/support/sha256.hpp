#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::hash {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of arbitrary bytes, two digits each.
std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

// The two ways `sha256` takes, apart, so that each can be checked where the
// CPU has the SHA extensions: libsodium's portable rounds, and the extensions
// (libsodium's rounds where the CPU lacks them).
namespace detail {
std::array<std::uint8_t, 32> sha256_portable(std::string_view bytes);
bool sha256_accelerated_available();
std::array<std::uint8_t, 32> sha256_accelerated(std::string_view bytes);
}  // namespace detail

}  // namespace support::hash
