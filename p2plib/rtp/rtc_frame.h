// The media frame the library's push and receive calls carry.
#pragma once
#include <cstdint>

enum { RTC_FRAME_AUDIO = 0, RTC_FRAME_VIDEO = 1, RTC_FRAME_VIDEO_KEY = 2 };

struct rtc_frame_t {
  uint8_t* data;
  uint32_t size;  // buffer size
  uint32_t len;
  uint64_t pts;   // microseconds
  uint64_t ts;    // milliseconds
  uint32_t type;  // RTC_FRAME_*; a key frame starts a picture set (SPS, PPS, IDR)
};
