#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The built page, carried inside the executable: one Brotli-compressed entry
// per file, keyed by its absolute path ("/index.html", "/assets/index-….js").
namespace host::embedded_assets {

struct Entry {
  std::string_view path;
  std::span<const unsigned char> compressed;
  std::size_t size;  // decompressed length
};

// Every entry, sorted by path. Generated at build time.
std::span<const Entry> entries();

// The entry with exactly this path.
const Entry* find(std::string_view path);

// The entry's bytes; nothing when the stored data is damaged.
std::optional<std::string> decompress(const Entry& entry);

}  // namespace host::embedded_assets
