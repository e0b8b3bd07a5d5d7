// The application's clock: monotonic ticks, wall time and sleeps, replaceable in tests.
#pragma once
#include <cstdint>
#include <ctime>

struct APP_CLOCK_OPS_S {
  uint64_t (*now_ms)(void);  // monotonic milliseconds
  void (*sleep_ms)(uint32_t ms);
  time_t (*wall_time)(void);  // local wall time in seconds
  int (*set_wall_time)(time_t t);
};

// The real clock (default). On the host, setting the wall time keeps an offset rather
// than changing the machine's clock.
const APP_CLOCK_OPS_S& AppClockReal(void);
// Installs a clock (nullptr restores the real one).
void AppClockInstall(const APP_CLOCK_OPS_S* ops);

uint64_t AppNowMs(void);
void AppSleepMs(uint32_t ms);
time_t AppWallTime(void);
// Sets the wall time; the step it makes is added to the total that AppWallTimeAndSteps gives.
int AppSetWallTime(time_t t);
// The wall time, and at the same moment the seconds by which the wall time has been set forward
// (negative: back) since start: a time read before a set moves onto the new clock by the
// difference of the totals.
time_t AppWallTimeAndSteps(long long* steps);

// The wall clock already holds local time, so its seconds break into fields and back without a
// zone (the machine's own zone setting plays no part): every stamp, name and day folder uses these.
struct tm* AppWallTm(time_t wall, struct tm* out);
time_t AppWallFromTm(struct tm* fields);
