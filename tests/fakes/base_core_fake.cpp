// Weak stand-ins for the base services' core (log, memory, clock, timers, random) until they land.
#include <sys/random.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/random.h"
#include "base/time/service_time.h"
#include "base/timer/sys_timer.h"

// Backs the memory, clock and random calls with the C heap, the steady clock and getrandom(),
// while logging and timers accept each call and do nothing, so no timer callback ever runs.
#define WEAK __attribute__((weak))

// A zero size becomes 1 byte, so a null result can only mean that the heap failed.
WEAK void *Malloc(size_t size) { return std::malloc(size ? size : 1); }
WEAK void Free(void *p) { std::free(p); }
WEAK int32_t log_print(const char *, LOG_LEVEL_E, const char *, int32_t, const char *, const char *, ...) {
  return 0;
}
WEAK void uni_get_system_time(uint32_t *secs, uint32_t *ms) {
  // Monotonic time, not the date: 12345 ms since the clock's epoch gives 12 s and 345 ms.
  auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  if (secs) *secs = uint32_t(t / 1000);
  if (ms) *ms = uint32_t(t % 1000);
}
WEAK int32_t system_timer_init(void) { return 0; }
// Every timer gets the same id, 1, and the callback is dropped.
WEAK int32_t sys_add_timer(SYS_TIMER_CB, void *, TIMER_ID *id) {
  *id = 1;
  return 0;
}
WEAK int32_t sys_start_timer(TIMER_ID, uint32_t, TIMER_TYPE_E) { return 0; }
WEAK int32_t sys_stop_timer(TIMER_ID) { return 0; }
WEAK int32_t sys_delete_timer(TIMER_ID) { return 0; }
WEAK int32_t uni_random_fill(void *out, uint32_t n) {
  return getrandom(out, n, 0) == ssize_t(n) ? 0 : -2;
}
