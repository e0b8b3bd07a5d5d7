// The library's monotonic millisecond clock and its timers, both replaceable by a manual clock in
// tests.
#pragma once
#include <uv.h>
#include <cstdint>

uint64_t misc_get_time_ms();
bool misc_time_expired(uint64_t start, uint32_t timeout_ms);

// Manual clock: while on, misc_get_time_ms() returns the manual time and p2p timers
// fire only from misc_clock_advance(), on the caller's thread, in due order.
void misc_clock_use_manual(bool on, uint64_t start_ms = 0);
void misc_clock_advance(uint64_t ms);

struct p2p_timer;
typedef void (*p2p_timer_cb)(p2p_timer* timer);

// A heap-owned one-shot or periodic timer on the library's loop; data is the owner's.
struct p2p_timer {
  uv_timer_t* uv = nullptr;  // null under the manual clock
  p2p_timer_cb cb = nullptr;
  void* data = nullptr;
  bool manual = false;
  bool active = false;
  uint64_t due = 0;
  uint64_t repeat = 0;
};

p2p_timer* p2p_timer_new(uv_loop_t* loop, void* data);
int p2p_timer_start(p2p_timer* t, p2p_timer_cb cb, uint64_t timeout_ms, uint64_t repeat_ms);
void p2p_timer_stop(p2p_timer* t);
// Stops the timer and frees it (the event-loop handle once its close completes).
void p2p_timer_free(p2p_timer* t);
