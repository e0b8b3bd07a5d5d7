// KCP through the deterministic link simulator: the engine's own cost per segment at no loss, and
// goodput and delivery delay at the loss rates the tests use, at the session's window and interval.
#include <benchmark/benchmark.h>

#include "p2p/lib/base/log.h"
#include "p2p/tests/kcp_harness.h"

namespace {

void BM_KcpSegmentsThroughSimulator(benchmark::State& state) {
  p2p_log_set_quiet(1);
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  uint64_t segments = 0;
  kcptest::StreamResult last;
  for (auto _ : state) {
    kcptest::Link link(kcptest::LinkConfig{loss, 0, 20, loss > 0 ? 10u : 0u, 7});
    last = kcptest::run_stream(link, 2000, 600000);
    segments += last.delivered;
  }
  state.counters["segments/s"] =
      benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kIsRate);
  state.counters["goodput_kB/s_virtual"] =
      last.elapsed_ms ? last.delivered * kcptest::kMsgSize / static_cast<double>(last.elapsed_ms)
                      : 0;
  state.counters["p50_ms"] = kcptest::percentile(last.delays, 0.5);
  state.counters["p99_ms"] = kcptest::percentile(last.delays, 0.99);
}
BENCHMARK(BM_KcpSegmentsThroughSimulator)
    ->Arg(0)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
