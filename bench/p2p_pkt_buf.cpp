// Packet buffers from the session slab against malloc(1600), on 1 and 4 threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "p2p/lib/mem/pkt_buf.h"
#include "p2p/lib/mem/slab.h"

namespace {

slab_t* g_slab = nullptr;
pkt_queue_t* g_queue = nullptr;

void setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_slab = slab_create(PKT_BUF_ELEM_SIZE, 100);
  g_queue = pkt_queue_create(1 << 30, g_slab);
}

void teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  pkt_queue_destroy(g_queue);
  slab_destroy(g_slab);
}

// A burst of 32 buffers in flight, as a sender window holds them, then all released.
void BM_PktBufBurst(benchmark::State& state) {
  pkt_buf_t* held[32];
  for (auto _ : state) {
    for (auto*& b : held) b = pkt_buf_alloc(g_queue, 1400, 68);
    for (auto* b : held) pkt_buf_free(b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 32);
}
BENCHMARK(BM_PktBufBurst)->Setup(setup)->Teardown(teardown)->Threads(1)->Threads(4);

void BM_MallocBurst(benchmark::State& state) {
  void* held[32];
  for (auto _ : state) {
    for (auto*& b : held) {
      b = malloc(1600);
      benchmark::DoNotOptimize(b);
    }
    for (auto* b : held) free(b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 32);
}
BENCHMARK(BM_MallocBurst)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
