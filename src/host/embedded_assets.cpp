/*
 * Finds a built page file by its exact path and unpacks it into a fresh string on each call; no
 * unpacked copy is kept.
 */
#include "host/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace host::embedded_assets {

const Entry* find(std::string_view path) {
  const auto all = entries();
  // The search gives the first path not below the wanted one, perhaps a neighbour: with "/a" and
  // "/c" stored, "/b" lands on "/c", so equality is checked next.
  const auto it = std::lower_bound(all.begin(), all.end(), path,
                                   [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const Entry& entry) {
  std::string out(entry.size, '\0');
  size_t out_size = out.size();
  const auto rc = BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &out_size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.size) return std::nullopt;
  return out;
}

}  // namespace host::embedded_assets
