// Conversions between POSIX seconds and calendar fields (UTC), with the calendar's constants.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t tm_sec;   // 0-59
  int32_t tm_min;   // 0-59
  int32_t tm_hour;  // 0-23
  int32_t tm_mday;  // 1-31
  int32_t tm_mon;   // 0-11
  int32_t tm_year;  // years since 1900
  int32_t tm_wday;  // 0-6, 0 Sunday
} UNI_TM_S;

extern const uint32_t SEC_PER_YR[2];   // normal, leap year
extern const uint32_t SEC_PER_MT[24];  // 12 months of a normal year, then of a leap year
extern const uint32_t SEC_PER_DY;      // 86400
extern const uint32_t SEC_PER_HR;      // 3600

int32_t uni_is_leap_year(int32_t year);
// Breaks POSIX seconds into UTC fields; returns tm.
UNI_TM_S* uni_gmtime(const uint32_t* secs, UNI_TM_S* tm);
// POSIX seconds of UTC fields, taken as they are; 0 for NULL.
uint32_t uni_mktime(const UNI_TM_S* tm);

#ifdef __cplusplus
}
#endif
