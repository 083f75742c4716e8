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

}  // namespace support::hash
