// KCP through the deterministic link simulator: the engine's own cost per segment at no loss, and
// goodput, delivery delay and data datagrams per delivered message at the loss rates the tests
// use, at the session's window and interval.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
