// A/V ring buffer costs: append against a plain memcpy of the same bytes, reads with 1, 4 and
// 16 readers, a stream appended while readers copy every frame they get, and the delay from an
// append to a polling reader having the frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"

namespace {

constexpr int kCh = 0;

void fresh_channel(uint32_t kbps = 2048) {
  camera::rb::reset_all_channels_for_tests();
  vexo_ipc_ring_buffer_init(kCh, kbps, 25, 0, nullptr);
}

// Append of one frame of range(0) bytes into a 10 s, 2 Mbit/s channel. With range(1) 1 the time
// stamp is given, which shows the buffer's own cost without reading the service time.
void BM_Append(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const bool stamped = state.range(1) != 0;
  fresh_channel();
  std::vector<uint8_t> frame(size, 0x5A);
  uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    const MEDIA_FRAME_TYPE_E type = i % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    int rc = stamped ? vexo_ipc_ring_buffer_append_data_with_timestamp(kCh, frame.data(), size,
                                                                       type, i, 40ull * i)
                     : vexo_ipc_ring_buffer_append_data(kCh, frame.data(), size, type, i);
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Append)->ArgsProduct({{640, 5 * 1024, 60 * 1024, 196 * 1024}, {0, 1}});

// The stamp an append without a time stamp reads: the service time from the fine tick (0) or
// from the coarse one (1), which the append uses.
void BM_ServiceTimeRead(benchmark::State& state) {
  const bool coarse = state.range(0) != 0;
  for (auto _ : state) {
    uint64_t t = coarse ? uni_get_posix_time_coarse_ms() : uni_get_posix_time_ms();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ServiceTimeRead)->Arg(0)->Arg(1);

// The same bytes copied with memcpy into a pool of the same size, place moving as the buffer's.
void BM_MemcpyBaseline(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint32_t pool_size = 10 * 2048 * 128;
  std::vector<uint8_t> pool(pool_size), frame(size, 0x5A);
  uint32_t tail = 0;
  for (auto _ : state) {
    if (tail + size >= pool_size) tail = 0;
    std::memcpy(pool.data() + tail, frame.data(), size);
    tail += size;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_MemcpyBaseline)->Arg(640)->Arg(5 * 1024)->Arg(60 * 1024)->Arg(196 * 1024);

// Readers stepping through 200 stored frames, each on its own slot; at the newest frame a reader
// goes back to the start (once per 200 reads).
void fill_for_readers(const benchmark::State&) {
  fresh_channel();
  std::vector<uint8_t> frame(4096, 1);
  for (uint32_t i = 0; i < 200; ++i)
    vexo_ipc_ring_buffer_append_data(kCh, frame.data(), 4096,
                                     i % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, i);
}

void BM_GetNextFrame(benchmark::State& state) {
  const int slot = state.thread_index();
  auto& c = camera::rb::g_channels[kCh];
  RING_BUFFER_NODE_S* start = &c.nodes[1];  // the first frame went to node 1
  vexo_ipc_ring_buffer_anchor_user_to_node(kCh, slot, start);
  for (auto _ : state) {
    RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_get_video_frame(kCh, slot, 0);
    if (!n) vexo_ipc_ring_buffer_anchor_user_to_node(kCh, slot, start);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GetNextFrame)
    ->Setup(fill_for_readers)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

// Appends per second of a 2 Mbit/s stream's frames (an I frame of 52 KB every 25, P frames of
// 8.7 KB) while range(0) readers, each on its own slot, get and copy every frame as fast as they
// can: what the readers cost the writer. The stress test's frames, without its pauses. A reader
// the writer has left far behind waits for the newest frame to be an I frame, as a viewer does,
// so "copies" is far below the appends.
void BM_StreamWithReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  fresh_channel();
  std::vector<uint8_t> key(52'000, 0x11), delta(8'700, 0x22);
  // A first I frame, so that no reader starts on an empty channel (which sleeps a second).
  vexo_ipc_ring_buffer_append_data(kCh, key.data(), key.size(), E_VIDEO_I_FRAME, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> copied{0}, lost{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::vector<uint8_t> buf(64 * 1024);
      auto& slot = camera::rb::g_channels[kCh].users[r];
      while (!stop.load(std::memory_order_relaxed)) {
        RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_get_video_frame(kCh, r, 0);
        if (!n) {
          std::this_thread::yield();
          continue;
        }
        uint32_t len = 0;
        const int rc = vexo_ipc_ring_buffer_copy_frame(kCh, n, slot.seqNo.load(), buf.data(),
                                                       buf.size(), &len);
        ++(rc == 0 ? copied : lost);
      }
    });
  }
  uint32_t seq = 0;
  for (auto _ : state) {
    ++seq;
    const bool is_key = seq % 25 == 1;
    const auto& f = is_key ? key : delta;
    vexo_ipc_ring_buffer_append_data(kCh, f.data(), f.size(),
                                     is_key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, seq);
  }
  stop = true;
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["copies"] =
      benchmark::Counter(static_cast<double>(copied.load()), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(lost.load());
}
BENCHMARK(BM_StreamWithReaders)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Delay from the append to a reader that polls every range(0) microseconds (0: as fast as it
// can) having the frame. The callers poll every 10 ms.
void BM_AppendToVisible(benchmark::State& state) {
  fresh_channel();
  const auto poll = std::chrono::microseconds(state.range(0));
  std::vector<uint8_t> frame(8 * 1024, 2);
  vexo_ipc_ring_buffer_append_data(kCh, frame.data(), frame.size(), E_VIDEO_I_FRAME, 0);
  std::atomic<uint32_t> seen{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      if (RING_BUFFER_NODE_S* n = vexo_ipc_ring_buffer_get_video_frame(kCh, 5, 0))
        seen.store(n->seqNo);
      if (poll.count())
        std::this_thread::sleep_for(poll);
      else
        std::this_thread::yield();
    }
  });
  while (seen.load() == 0) std::this_thread::yield();
  uint32_t seq = 1;
  for (auto _ : state) {
    ++seq;
    const auto t0 = std::chrono::steady_clock::now();
    vexo_ipc_ring_buffer_append_data(kCh, frame.data(), frame.size(),
                                     seq % 25 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, seq);
    while (seen.load() != seq) std::this_thread::yield();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  reader.join();
}
BENCHMARK(BM_AppendToVisible)->Arg(0)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
