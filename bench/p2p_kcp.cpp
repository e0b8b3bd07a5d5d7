// KCP through the deterministic link simulator: the engine's own cost per segment at no loss, and
// goodput, delivery delay and data datagrams per delivered message at the loss rates the tests
// use, at the session's window and interval.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "p2plib/base/log.h"
#include "p2plib/tests/kcp_harness.h"

namespace {

// Arguments: loss in percent, one-way base delay and jitter in ms (the delay is base + 0..jitter).
void BM_KcpSegmentsThroughSimulator(benchmark::State& state) {
  p2p_log_set_quiet(1);
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const auto delay = static_cast<uint32_t>(state.range(1));
  const auto jitter = static_cast<uint32_t>(state.range(2));
  // Several link seeds per run, pooled: one seed's p99 moves with where its losses fall.
  constexpr uint32_t kSeeds = 8;
  uint64_t segments = 0, pushes = 0, elapsed = 0, delivered = 0;
  std::vector<uint32_t> delays;
  for (auto _ : state) {
    delays.clear();
    elapsed = delivered = 0;
    for (uint32_t seed = 1; seed <= kSeeds; seed++) {
      kcptest::Link link(kcptest::LinkConfig{loss, 0, delay, jitter, seed});
      const kcptest::StreamResult r = kcptest::run_stream(link, 2000, 600000);
      segments += r.delivered;
      pushes += link.pushes_ab;
      delivered += r.delivered;
      elapsed += r.elapsed_ms;
      delays.insert(delays.end(), r.delays.begin(), r.delays.end());
    }
  }
  state.counters["segments/s"] =
      benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kIsRate);
  state.counters["goodput_kB/s_virtual"] =
      elapsed ? static_cast<double>(delivered) * kcptest::kMsgSize / static_cast<double>(elapsed)
              : 0;
  state.counters["sends/msg"] =
      segments ? static_cast<double>(pushes) / static_cast<double>(segments) : 0;
  state.counters["p50_ms"] = kcptest::percentile(delays, 0.5);
  state.counters["p99_ms"] = kcptest::percentile(delays, 0.99);
}
BENCHMARK(BM_KcpSegmentsThroughSimulator)
    ->ArgNames({"loss%", "delay", "jitter"})
    ->Args({0, 20, 0})
    ->Args({5, 20, 10})
    ->Args({10, 20, 10})
    ->Args({10, 10, 20})  // 20 ms +- 10 ms
    ->Args({20, 20, 10})
    ->Unit(benchmark::kMillisecond);

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A bulk stream from a to b as fast as the send queue takes it: each 1200-byte message carries
// only its index, so the CPU measured is the engines' and the link's, not a checksum's.
uint32_t run_bulk(kcptest::Link& link, uint32_t count, uint32_t time_limit_ms) {
  uint32_t next = 0, delivered = 0;
  const uint32_t start = link.now;
  std::vector<uint8_t> msg(kcptest::kMsgSize), got(kcptest::kMsgSize);
  while (delivered < count && link.now - start < time_limit_ms) {
    while (next < count) {
      std::memcpy(msg.data(), &next, 4);
      if (!link.a.send(msg.data(), kcptest::kMsgSize)) break;
      next++;
    }
    link.tick();
    int n;
    while ((n = ikcp_recv_mbufwithdata(link.b.kcp, reinterpret_cast<char*>(got.data()),
                                       kcptest::kMsgSize)) > 0) {
      uint32_t index;
      std::memcpy(&index, got.data(), 4);
      if (n != kcptest::kMsgSize || index != delivered) return 0;
      delivered++;
    }
  }
  return delivered;
}

// Thread CPU of a bulk stream (both engines and the link simulator together) per delivered message
// and per data datagram, over a 20 ms +- 10 ms one-way link with 1200-byte messages, at the
// session's window and interval. Argument: loss in percent, each direction.
void BM_KcpCpuPerMessage(benchmark::State& state) {
  p2p_log_set_quiet(1);
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  constexpr uint32_t kMessages = 20000;
  double cpu = 0;
  uint64_t delivered = 0, pushes = 0, datagrams = 0;
  uint32_t seed = 0;
  for (auto _ : state) {
    kcptest::Link link(kcptest::LinkConfig{loss, 0, 10, 20, ++seed});
    const double t0 = thread_cpu_us();
    const uint32_t got = run_bulk(link, kMessages, 3600000);
    cpu += thread_cpu_us() - t0;
    if (got != kMessages) {
      state.SkipWithError("the stream did not arrive whole and in order");
      break;
    }
    delivered += got;
    pushes += link.pushes_ab;
    datagrams += link.datagrams;
  }
  if (!delivered) return;
  state.counters["cpu_us/msg"] = cpu / static_cast<double>(delivered);
  state.counters["cpu_us/data_dgram"] = cpu / static_cast<double>(pushes);
  state.counters["data_dgrams/msg"] = static_cast<double>(pushes) / static_cast<double>(delivered);
  state.counters["dgrams/msg"] = static_cast<double>(datagrams) / static_cast<double>(delivered);
}
BENCHMARK(BM_KcpCpuPerMessage)
    ->ArgName("loss%")
    ->Arg(0)
    ->Arg(5)
    ->Arg(10)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
