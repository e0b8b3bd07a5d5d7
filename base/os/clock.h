// The SDK side's one clock: monotonic tick, sleep, and the seam tests use to drive them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Monotonic milliseconds modulo 2^32 (0 .. 2^32 - 1): wraps after about 49.7 days.
uint64_t uni_get_tick_ms(void);
// Milliseconds per tick: 1.
uint32_t uni_get_tick_rate_ms(void);
// Sleeps the calling thread for ms milliseconds; 0 returns at once.
void uni_sleep_ms(uint32_t ms);

#ifdef __cplusplus
}

namespace gw::base {

// A source of monotonic time in milliseconds (never wrapping) and of sleep. The real
// clock reads CLOCK_MONOTONIC; tests install a ManualClock so that rules measured in
// seconds or days run in milliseconds and the 2^32 ms wrap can be crossed at will.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_ms() = 0;
  virtual void sleep_ms(uint32_t ms) = 0;
};

// Installs a clock for the whole SDK side; nullptr restores the real one. Replacing a clock
// waits until no thread is inside the old one any more, so a test may destroy it afterwards
// (wake its sleepers first, see ManualClock::release).
void set_clock(Clock* clock);
// Monotonic milliseconds of the installed clock, not wrapped.
uint64_t clock_now_ms();

}  // namespace gw::base
#endif
