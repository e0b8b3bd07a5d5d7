// Timer dispatch: one scan of a queue holding many timers, one of them due.
#include <benchmark/benchmark.h>

#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "base/timer/timer_queue.h"

namespace {

void noop(TIMER_ID, void*) {}

void BM_DispatchScan(benchmark::State& state) {
  gw::base::ScopedManualClock clock(1000000);
  gw::base::time_reset();
  TIMER_QUE_S* q = nullptr;
  CreateTimerQueAndInit(&q);
  const int n = static_cast<int>(state.range(0));
  for (int i = 1; i <= n; ++i) {
    AddTimerToQueue(q, static_cast<TIMER_ID>(i), noop, nullptr);
    // Every timer runs; only the last one comes due on each 10 ms scan.
    StartTimerInQue(q, static_cast<TIMER_ID>(i), i == n ? 10 : 3600000, TIMER_CYCLE);
  }
  for (auto _ : state) {
    clock->advance(10);
    DispatchTimerQue(q);
  }
  state.SetItemsProcessed(state.iterations());
  ReleaseTimerQue(q);
  gw::base::time_reset();
}
BENCHMARK(BM_DispatchScan)->Arg(1)->Arg(16)->Arg(128);

void BM_StartStop(benchmark::State& state) {
  TIMER_QUE_S* q = nullptr;
  CreateTimerQueAndInit(&q);
  for (int i = 1; i <= 32; ++i) AddTimerToQueue(q, static_cast<TIMER_ID>(i), noop, nullptr);
  for (auto _ : state) {
    StartTimerInQue(q, 32, 1000, TIMER_ONCE);
    StopTimerInQue(q, 32);
  }
  ReleaseTimerQue(q);
}
BENCHMARK(BM_StartStop);

}  // namespace

BENCHMARK_MAIN();
