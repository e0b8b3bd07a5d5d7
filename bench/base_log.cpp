// One log line through the log call into a sink that only counts it.
#include <benchmark/benchmark.h>

#include "base/log/log.h"

namespace {

// Times a log line that reaches the sink and one below the log level. Both cases share the
// process-wide log manager, so each releases it before setting its own level and sink.
size_t g_bytes = 0;
void counting_sink(const char* line) {
  g_bytes += __builtin_strlen(line);
}

void BM_LogLineToSink(benchmark::State& state) {
  log_mng_release();
  log_mng_init(LOG_LEVEL_DEBUG, 1024, counting_sink);
  for (auto _ : state) {
    PR_ERR("device %s state %d value %u", "gw-0001", 3, 4096u);
  }
  // Uses the sink's total, so that the counting cannot be dropped as unused work.
  benchmark::DoNotOptimize(g_bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToSink);

void BM_LogLineFiltered(benchmark::State& state) {
  log_mng_release();
  log_mng_init(LOG_LEVEL_ERR, 1024, counting_sink);
  for (auto _ : state) {
    PR_DEBUG("device %s state %d value %u", "gw-0001", 3, 4096u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineFiltered);

}  // namespace

BENCHMARK_MAIN();
