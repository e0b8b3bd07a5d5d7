// Key-value store: reads, changed and unchanged writes, and prefix iteration through the
// locked front, on a real file in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/kvs/kvs.h"

namespace {

const uint8_t kKey[16] = {'b', 'e', 'n', 'c', 'h', '-', 'k', 'v',
                          's', '-', 'k', 'e', 'y', '-', '0', '1'};

// One store for the whole program, filled with 100 records of each benchmarked size.
class Store {
 public:
  Store() {
    char tmpl[] = "/tmp/kvs_bench_XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    kvs_init(dir_.c_str(), kKey, 16);
    for (int size : {16, 256, 4096})
      for (int i = 0; i < 100; ++i)
        put(name(size, i), std::string(size_t(size), char('a' + i % 26)));
  }
  ~Store() {
    kvs_deinit();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string name(int size, int i) {
    return "rec" + std::to_string(size) + "_" + std::to_string(i);
  }
  static int put(const std::string& key, const std::string& v) {
    return kvs_write(key.c_str(), reinterpret_cast<const uint8_t*>(v.data()), uint32_t(v.size()));
  }

 private:
  std::string dir_;
};

Store& store() {
  static Store s;
  return s;
}

void BM_KvsRead(benchmark::State& state) {
  store();
  int size = int(state.range(0)), i = 0;
  for (auto _ : state) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (kvs_read(Store::name(size, i++ % 100).c_str(), &data, &len) != 0)
      state.SkipWithError("read");
    kvs_free_data(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_KvsRead)->Arg(16)->Arg(256)->Arg(4096);

// A changed value of the same size: encrypted, written in place, header synced to disk.
void BM_KvsWriteChanged(benchmark::State& state) {
  store();
  int size = int(state.range(0));
  uint32_t n = 0;
  std::string v(size_t(size), 'x');
  for (auto _ : state) {
    v[0] = char('A' + n % 26);
    v[1] = char('A' + (n / 26) % 26);
    ++n;
    if (Store::put(Store::name(size, 0), v) != 0) state.SkipWithError("write");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_KvsWriteChanged)->Arg(16)->Arg(256)->Arg(4096);

// The same bytes again: read back, compared, not written.
void BM_KvsWriteUnchanged(benchmark::State& state) {
  store();
  int size = int(state.range(0));
  std::string v(size_t(size), 'q');
  Store::put(Store::name(size, 1), v);
  for (auto _ : state)
    if (Store::put(Store::name(size, 1), v) != 0) state.SkipWithError("write");
}
BENCHMARK(BM_KvsWriteUnchanged)->Arg(16)->Arg(4096);

// One prefix walk over the 100 small records.
void BM_KvsFuzzyIterate(benchmark::State& state) {
  store();
  for (auto _ : state) {
    uint32_t index = 0, len = 0;
    uint8_t* data = nullptr;
    while (kvs_fuzz_read("rec16_", &index, &data, &len) == 0) kvs_free_data(data);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_KvsFuzzyIterate);

}  // namespace

BENCHMARK_MAIN();
