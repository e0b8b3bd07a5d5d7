// Service time (cloud time advanced by the tick), time since start-up, time zone and summer time.
#pragma once

#include <stdint.h>

#include "base/time/calendar.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sources of uni_set_posix_time.
#define TIME_SRC_CLOUD 1
#define TIME_SRC_TM 2
#define TIME_SRC_CAMERA 3

#define DST_INTERVAL_MAX 6
// Zone offset reported before any zone is set.
#define TIME_ZONE_UNSET 65535

// One summer-time interval in POSIX seconds, both bounds inclusive.
typedef struct {
  uint32_t start;
  uint32_t end;
} DST_TIME_S;

typedef struct {
  uint32_t cnt;
  DST_TIME_S dst[DST_INTERVAL_MAX];
} DST_INTERVAL_S;

// The service time in POSIX seconds at the base tick; 0 until set.
extern uint32_t cur_posix_time;

int32_t uni_time_init(void);
uint32_t uni_get_posix_time(void);
uint64_t uni_get_posix_time_ms(void);
// The same time from the coarse tick: cheaper, in the kernel's timer steps (1 to 10 ms) and
// never before a time already read. For stamps on hot paths.
uint64_t uni_get_posix_time_coarse_ms(void);
// Taken when later than now or more than 5 s earlier; source 1 marks the clock synced. 0.
int32_t uni_set_posix_time(uint32_t secs, int32_t source);
// 0 when synced from the cloud and a zone is set, else -1.
int32_t uni_time_sync_check(void);
// Time since start-up (either out may be NULL); milliseconds always below 1000.
void uni_get_system_time(uint32_t* secs, uint32_t* ms);
// "+hh:mm", "-hh:mm" or "hh:mm": 0, or -2 when it cannot be parsed.
int32_t uni_set_time_zone(const char* text);
int32_t uni_get_time_zone_sec(int32_t* secs);
void uni_set_dst_intervals(const DST_TIME_S* table, uint32_t count);
int32_t uni_is_in_dst(uint32_t secs);
int32_t uni_is_now_in_dst(void);
int32_t uni_get_utc_tm(UNI_TM_S* tm);
// Local fields of secs (0 = now): zone offset, + 3600 inside summer time; 0, -2 NULL.
int32_t uni_get_local_tm_of(uint32_t secs, UNI_TM_S* tm);
int32_t uni_get_local_tm(UNI_TM_S* tm);
int32_t uni_get_sum_tm(UNI_TM_S* tm);
uint32_t uni_get_sum_time(void);
// Validates the fields and sets the service time (source 2); -1 when invalid.
int32_t uni_set_time_by_tm(const UNI_TM_S* tm);

#ifdef __cplusplus
}

namespace gw::base {
// Forgets the service time, tick history, zone and summer time, as before uni_time_init.
// For tests that install a new clock (see base/os/manual_clock.h).
void time_reset();
}  // namespace gw::base
#endif
