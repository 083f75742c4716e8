// Content hashing of a watched file at the source size cap: the project's
// SHA-256 (what `watching::content_hash` uses) beside libsodium and libcrypto
// called directly, and a plain pass over the bytes as the floor.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <string>

#include "support/sha256.hpp"

namespace {

// Each benchmark fetches the same 50 MiB string of lowercase letters from text_at_cap before its
// loop, so the one-time build on first use stays outside the timing. An iteration goes through the
// whole string and hands its result to DoNotOptimize, which keeps the compiler from dropping the
// work. set_bytes then turns the iteration count into throughput, making the rates comparable.
const std::string& text_at_cap() {
  static const std::string text = [] {
    std::string s(50u * 1024 * 1024, '\0');
    // The fixed seed gives the same text on each run. It must not be zero: the shifts and XORs
    // below would keep it zero and every letter would be 'a'.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>('a' + x % 26);
    }
    return s;
  }();
  return text;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_at_cap().size()));
}

void BM_Floor_XorPass(benchmark::State& state) {
  const auto& text = text_at_cap();
  for (auto _ : state) {
    std::uint64_t acc = 0;
    // A tail shorter than 8 bytes would be skipped, but 52,428,800 divides by 8, so the pass
    // covers every byte.
    for (std::size_t i = 0; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, text.data() + i, 8);
      acc ^= w;
    }
    benchmark::DoNotOptimize(acc);
  }
  set_bytes(state);
}

void BM_Sha256_Libsodium(benchmark::State& state) {
  const auto& text = text_at_cap();
  unsigned char out[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

void BM_Sha256_Libcrypto(benchmark::State& state) {
  const auto& text = text_at_cap();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

void BM_Sha256_Project(benchmark::State& state) {
  const auto& text = text_at_cap();
  for (auto _ : state) benchmark::DoNotOptimize(support::hash::sha256_hex(text));
  set_bytes(state);
}

}  // namespace

BENCHMARK(BM_Floor_XorPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256_Libsodium)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256_Libcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256_Project)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
