// The base services' digests, CRC-32 and Base64 on buffers of the sizes the store and the
// cloud requests hash.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/crc.h"
#include "base/crypto/hmac_sha1.h"
#include "base/crypto/md5.h"
#include "base/crypto/sha1.h"

namespace {

// Measures the throughput of the checksum, digest, HMAC and Base64 routines. Each case builds its
// input here before the timed loop, so filling the buffer is not counted, and reports iterations
// times buffer size as bytes processed.
std::vector<uint8_t> data_of(int64_t n) {
  std::vector<uint8_t> d(size_t(n), 0);
  // Gives the same bytes on every run: 7, 138, then 269 cut to 13. As 131 is odd, the pattern
  // repeats after 256 bytes.
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 131 + 7);
  return d;
}

void BM_Crc32(benchmark::State& state) {
  auto d = data_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(hash_crc32(d.data(), d.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096);

void BM_Sha1(benchmark::State& state) {
  auto d = data_of(state.range(0));
  uint8_t out[20];
  for (auto _ : state) {
    // Set up anew in each pass, so padding is timed too: 64 bytes take two SHA-1 blocks, 4096
    // bytes take 65.
    SHA1_CTX_S c;
    sha1_init(&c);
    sha1_update(&c, d.data(), d.size());
    sha1_final(&c, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(4096);

void BM_Md5(benchmark::State& state) {
  auto d = data_of(state.range(0));
  uint8_t out[16];
  for (auto _ : state) {
    MD5_CTX_S c;
    md5_init(&c);
    md5_update(&c, d.data(), d.size());
    md5_final(&c, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096);

void BM_HmacSha1(benchmark::State& state) {
  auto d = data_of(state.range(0));
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t out[20];
  for (auto _ : state) {
    // The key is set up in every call, which adds two hash blocks to those of the message.
    hmac_sha1(out, key, sizeof key, d.data(), d.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacSha1)->Arg(256);

void BM_Base64Encode(benchmark::State& state) {
  auto d = data_of(state.range(0));
  // Four characters for each started group of three bytes, plus one: 256 bytes give 4 * 86 + 1 =
  // 345.
  std::vector<char> out(4 * ((d.size() + 2) / 3) + 1);
  for (auto _ : state) benchmark::DoNotOptimize(base64_encode(d.data(), out.data(), int(d.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
