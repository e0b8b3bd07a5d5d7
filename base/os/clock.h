// The SDK side's one clock: monotonic tick, sleep, and the seam tests use to drive them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Monotonic milliseconds modulo 2^32 (0 .. 2^32 - 1): wraps after about 49.7 days.
uint64_t uni_get_tick_ms(void);
// The same tick as the kernel last stored it: several times cheaper to read, but it moves in
// the kernel's timer steps (1 to 10 ms), so it trails uni_get_tick_ms() by less than one step.
uint64_t uni_get_tick_coarse_ms(void);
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
  // The coarse reading: never ahead of now_ms(). Test clocks without steps return now_ms().
  virtual uint64_t now_coarse_ms() { return now_ms(); }
  virtual void sleep_ms(uint32_t ms) = 0;
};

// Installs a clock for the whole SDK side; nullptr restores the real one. Replacing a clock
// waits until no thread is inside the old one any more, so a test may destroy it afterwards
// (wake its sleepers first, see ManualClock::release).
void set_clock(Clock* clock);
// Monotonic milliseconds of the installed clock, not wrapped; and its coarse reading.
uint64_t clock_now_ms();
uint64_t clock_now_coarse_ms();

}  // namespace gw::base
#endif
