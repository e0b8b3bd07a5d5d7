// Conversions between POSIX seconds and calendar fields (UTC), with the calendar's constants.
#include "base/time/calendar.h"

// Converts between seconds since 1970 and date fields by walking these tables of year and month
// lengths. uni_gmtime takes off whole years, then months, days and smaller units, and uni_mktime
// adds the same pieces up again. Both let uni_is_leap_year choose the year length and the month
// row, so the two directions agree. No time zone is applied: a caller wanting local fields shifts
// the seconds first.
extern "C" const uint32_t SEC_PER_YR[2] = {31536000U, 31622400U};
extern "C" const uint32_t SEC_PER_DY = 86400U;
extern "C" const uint32_t SEC_PER_HR = 3600U;
extern "C" const uint32_t SEC_PER_MT[24] = {
    2678400U, 2419200U, 2678400U, 2592000U, 2678400U, 2592000U,  // normal year
    2678400U, 2678400U, 2592000U, 2678400U, 2592000U, 2678400U,
    2678400U, 2505600U, 2678400U, 2592000U, 2678400U, 2592000U,  // leap year
    2678400U, 2678400U, 2592000U, 2678400U, 2592000U, 2678400U,
};

namespace {
// Sakamoto's month offsets for the day of the week.
constexpr int kWdayOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

// mon0 must be 0 to 11, as it indexes the table. For 6 November 1994 the sum is 1994 + 498 - 19 +
// 4 + 2 + 6 = 2485, a multiple of 7, so the result is 0, Sunday.
int32_t day_of_week(int32_t year, int32_t mon0, int32_t mday) {
  if (mon0 < 2) year -= 1;  // January and February count with the previous year
  return (year + year / 4 - year / 100 + year / 400 + kWdayOffset[mon0] + mday) % 7;
}
}  // namespace

extern "C" int32_t uni_is_leap_year(int32_t year) {
  return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

extern "C" UNI_TM_S* uni_gmtime(const uint32_t* secs, UNI_TM_S* tm) {
  if (!secs || !tm) return tm;
  uint32_t rest = *secs;
  int32_t year = 1970;
  // The comparison includes equality so that 31536000 becomes the first second of 1971, not a
  // 366th day of 1970.
  while (rest >= SEC_PER_YR[uni_is_leap_year(year)]) {
    rest -= SEC_PER_YR[uni_is_leap_year(year)];
    ++year;
  }
  // With 5097600 seconds (59 days) left, the normal row gives 1 March and the leap row 29
  // February.
  const uint32_t* months = &SEC_PER_MT[uni_is_leap_year(year) ? 12 : 0];
  int32_t mon = 0;
  while (mon < 11 && rest >= months[mon]) {
    rest -= months[mon];
    ++mon;
  }
  tm->tm_year = year - 1900;
  tm->tm_mon = mon;
  tm->tm_mday = static_cast<int32_t>(rest / SEC_PER_DY) + 1;
  rest %= SEC_PER_DY;
  tm->tm_hour = static_cast<int32_t>(rest / SEC_PER_HR);
  rest %= SEC_PER_HR;
  tm->tm_min = static_cast<int32_t>(rest / 60);
  tm->tm_sec = static_cast<int32_t>(rest % 60);
  tm->tm_wday = day_of_week(year, mon, tm->tm_mday);
  return tm;
}

extern "C" uint32_t uni_mktime(const UNI_TM_S* tm) {
  if (!tm) return 0;
  const int32_t year = tm->tm_year + 1900;
  uint32_t secs = 0;
  for (int32_t y = 1970; y < year; ++y) secs += SEC_PER_YR[uni_is_leap_year(y)];
  const uint32_t* months = &SEC_PER_MT[uni_is_leap_year(year) ? 12 : 0];
  for (int32_t m = 0; m < tm->tm_mon && m < 12; ++m) secs += months[m];
  // Days count from 1, so the first of a month adds nothing.
  secs += static_cast<uint32_t>(tm->tm_mday - 1) * SEC_PER_DY +
          static_cast<uint32_t>(tm->tm_hour) * SEC_PER_HR +
          static_cast<uint32_t>(tm->tm_min) * 60U + static_cast<uint32_t>(tm->tm_sec);
  return secs;
}
