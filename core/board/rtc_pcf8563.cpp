/*
 * Reads and sets the clock chip one register at a time, converting between its BCD digits and
 * plain numbers.
 */
#include "core/board/rtc_pcf8563.h"

#include <cstdio>

#include "core/board/i2c_bus.h"
#include "core/log/app_log.h"

namespace {
constexpr int kBus = 1;
constexpr uint8_t kAddress = 0x51;
}  // namespace

// The high nibble holds the tens: 0x59 gives 9 + 10 * 5 = 59.
uint8_t BcdToDec(uint8_t b) {
  return static_cast<uint8_t>((b & 0x0F) + 10 * (b >> 4));
}
// Valid for 0 to 99: 59 gives 5 * 16 + 9 = 0x59.
uint8_t DecToBcd(int n) {
  return static_cast<uint8_t>((n / 10) * 16 + n % 10);
}

int PCF8563_GetTime(RTC_TIME_S* out) {
  if (!out) return -1;
  uint8_t r[9] = {};
  for (uint8_t reg = 2; reg <= 8; ++reg)
    if (I2cReadReg(kBus, kAddress, reg, &r[reg]) != 0) return -1;
  RTC_TIME_S t{};
  // The masks drop bits that are not part of the number, such as the flag in the top bit of the
  // seconds.
  t.second = BcdToDec(r[2] & 0x7F);
  t.minute = BcdToDec(r[3] & 0x7F);
  t.hour = BcdToDec(r[4] & 0x3F);
  t.day = BcdToDec(r[5] & 0x3F);
  t.weekday = r[6] & 0x3F;
  t.month = BcdToDec(r[7] & 0x1F);
  t.year = ((r[7] & 0x80) ? 1900 : 2000) + BcdToDec(r[8]);
  ALOG_START("%04d-%02d-%02d  %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  *out = t;
  return 0;
}

int PCF8563_SetTime(RTC_TIME_S t) {
  // The row order matters: the first write sets the chip's stop bit so that time stands still
  // while the fields change, and the last clears it. December 1999 is sent as month 0x12 | 0x80 =
  // 0x92 and year 0x99.
  const uint8_t regs[][2] = {
      {0, 0x20},
      {2, DecToBcd(t.second)},
      {3, DecToBcd(t.minute)},
      {4, DecToBcd(t.hour)},
      {5, DecToBcd(t.day)},
      {6, static_cast<uint8_t>(t.weekday)},
      {7, static_cast<uint8_t>(DecToBcd(t.month) | (t.year < 2000 ? 0x80 : 0))},
      {8, DecToBcd(t.year % 100)},
      {0, 0x00},
  };
  for (auto& r : regs)
    if (I2cWriteReg(kBus, kAddress, r[0], r[1]) != 0) return -1;
  return 0;
}
