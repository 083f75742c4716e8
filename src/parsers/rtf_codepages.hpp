#pragma once

#include <array>

namespace parsers::rtf {

// Bytes 0x80 to 0xFF of windows-1250 .. windows-1258 (index code page - 1250)
// as the WHATWG Encoding Standard decodes them; 0 where the byte is unmapped.
// Every mapped value lies in the Basic Multilingual Plane.
extern const std::array<std::array<char16_t, 128>, 9> kWindowsCodePages;

}  // namespace parsers::rtf
