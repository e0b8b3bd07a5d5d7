// The PCF8563 real-time clock on I2C bus 1.
#pragma once
#include <cstdint>
#include "core/device_state.h"

uint8_t BcdToDec(uint8_t b);
uint8_t DecToBcd(int n);
// 0, or -1 at the first failed read (nothing then changes).
int PCF8563_GetTime(RTC_TIME_S* out);
int PCF8563_SetTime(RTC_TIME_S t);
