// System timers: one "sys_timer" thread scans every 10 ms and calls the callbacks that are due.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t TIMER_ID;  // 1 .. 65535; 0 is never valid
typedef void (*SYS_TIMER_CB)(TIMER_ID id, void* arg);

typedef enum {
  TIMER_ONCE = 0,
  TIMER_CYCLE = 1,  // any value but 0
} TIMER_TYPE_E;

#define TIMER_ERR_ID_IN_USE (-401)
#define TIMER_ERR_NOT_FOUND (-402)
#define TIMER_ERR_ID_HOLE (-403)
// Scan period of the "sys_timer" thread.
#define SYS_TIMER_SCAN_MS 10

int32_t system_timer_init(void);
// A new stopped timer; 0, -1 not initialised, -2 bad argument or no free id, -3.
int32_t sys_add_timer(SYS_TIMER_CB cb, void* arg, TIMER_ID* id);
// Starts or restarts; interval 0 keeps the stored interval. 0, -1, -2, -402.
int32_t sys_start_timer(TIMER_ID id, uint32_t interval_ms, TIMER_TYPE_E type);
int32_t sys_stop_timer(TIMER_ID id);
int32_t sys_trigger_timer(TIMER_ID id);
// Unlinks and frees the timer. Called from another thread while its callback runs, it
// returns after the callback has finished, so the callback's argument may be freed then.
int32_t sys_delete_timer(TIMER_ID id);
// 1 running; 0 stopped, unknown or not initialised.
int32_t IsThisSysTimerRun(TIMER_ID id);
int32_t system_timer_release(void);

#ifdef __cplusplus
}
#endif
