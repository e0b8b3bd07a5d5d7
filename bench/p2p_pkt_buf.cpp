// Packet buffers from the session slab against malloc(1600), on 1 and 4 threads; and what a
// short session's packet memory costs: set-up and teardown time and the slab bytes it touches.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2plib/kcp/ikcp.h"
#include "p2plib/mem/pkt_buf.h"
#include "p2plib/mem/slab.h"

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

// One session's packet memory as the RTC core builds it for the transfer module: a slab, the
// send and receive queues and a KCP block for channels 0-3 and the extra channel.
struct SessionMemory {
  slab_t* slab;
  pkt_queue_t* q[10];
  ikcpcb* kcp[5];
  SessionMemory() {
    static const int kSend[5] = {4096, 132422, 132422, 132422, 102400};
    static const int kRecv[5] = {4096, 1024, 32768, 1024, 102400};
    slab = slab_create(PKT_BUF_ELEM_SIZE, 100);
    for (int i = 0; i < 5; i++) {
      q[2 * i] = pkt_queue_create(kSend[i], slab);
      q[2 * i + 1] = pkt_queue_create(kRecv[i], slab);
      kcp[i] = ikcp_create(static_cast<uint32_t>(i), nullptr, q[2 * i], q[2 * i + 1]);
    }
  }
  ~SessionMemory() {
    for (int i = 0; i < 5; i++) ikcp_release(kcp[i]);
    for (auto* x : q) pkt_queue_destroy(x);
    slab_destroy(slab);
  }
  // A login and a few commands: buffers taken and given back on channel 0 (room for two).
  void short_exchange() {
    for (int round = 0; round < 4; round++) {
      pkt_buf_t* held[2];
      for (auto*& b : held) {
        b = pkt_buf_alloc(q[0], 200, 92);
        if (b) std::memset(b->data, 0x11, static_cast<size_t>(b->len));
      }
      for (auto* b : held) pkt_buf_free(b);
    }
  }
};

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// 64 sessions held at once, each with a short exchange. Large blocks always come from fresh
// mappings here, so the page faults count the slab pages a session writes.
void BM_ShortSessionPacketMemory(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  constexpr int kSessions = 64;
  long faults = 0;
  for (auto _ : state) {
    std::vector<SessionMemory*> held;
    const long before = minor_faults();
    for (int i = 0; i < kSessions; i++) {
      held.push_back(new SessionMemory);
      held.back()->short_exchange();
    }
    faults += minor_faults() - before;
    for (auto* m : held) delete m;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSessions);
  state.counters["touched_kB/session"] =
      static_cast<double>(faults) * 4.0 / static_cast<double>(state.iterations() * kSessions);
}
BENCHMARK(BM_ShortSessionPacketMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
