// Malloc/Free through the memory partitions against the system's malloc/free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "base/mem/mem_pool.h"

namespace {

// Compares the pool with the system allocator in two patterns: one block taken and given back at
// once, and 100 blocks held together. The pool cases release and set up the partitions before
// timing, so each starts from a new pool, and release them again at the end.
void BM_PoolMallocFree(benchmark::State& state) {
  ReleaseMemPool();
  SysMemPoolSetup();
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = mem_pool_malloc(size);
    benchmark::DoNotOptimize(p);
    mem_pool_free(p);
  }
  ReleaseMemPool();
}
BENCHMARK(BM_PoolMallocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

void BM_SystemMallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = malloc(size);
    // Makes the pointer count as used; otherwise the compiler may remove the malloc and free pair.
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_SystemMallocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

// A burst of JSON-node-sized objects held together, then released.
void BM_PoolBurst(benchmark::State& state) {
  ReleaseMemPool();
  SysMemPoolSetup();
  std::vector<void*> held(100);
  for (auto _ : state) {
    // All 100 blocks are live before the first is freed, so one freed block cannot serve every
    // request.
    for (auto& p : held) p = mem_pool_malloc(40);
    for (auto* p : held) mem_pool_free(p);
  }
  ReleaseMemPool();
}
BENCHMARK(BM_PoolBurst);

void BM_SystemBurst(benchmark::State& state) {
  std::vector<void*> held(100);
  for (auto _ : state) {
    for (auto& p : held) p = malloc(40);
    for (auto* p : held) free(p);
  }
}
BENCHMARK(BM_SystemBurst);

}  // namespace

BENCHMARK_MAIN();
