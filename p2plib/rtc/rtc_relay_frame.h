// Signaling frames on a session's extra channel: {u16 type 1, u16 length, text, zero padding to 4},
// big-endian.
#pragma once
#include <cstdint>
#include <functional>

constexpr uint16_t RTC_RELAY_FRAME_SIGNALING = 1;
constexpr int RTC_RELAY_TEXT_LIMIT = 16384;  // texts are shorter than this
// Room for the largest frame a text can make, so a well-formed frame always completes.
constexpr int RTC_RELAY_BUF = 4 + RTC_RELAY_TEXT_LIMIT;

// Whole size of a frame carrying n text bytes.
constexpr int rtc_relay_frame_size(int n) {
  return 4 + ((n + 3) & ~3);
}

// Writes one signaling frame; its size, or -1 when the text is too long or cap too small.
int rtc_relay_frame_encode(const char* text, int n, uint8_t* out, int cap);

struct rtc_relay_reassembly {
  uint8_t buf[RTC_RELAY_BUF];
  int fill = 0;
  uint32_t skip = 0;  // bytes still to drop of a frame too large for the buffer
};

// Room left for the next read.
int rtc_relay_room(const rtc_relay_reassembly* r);
// Takes `added` bytes just read into buf + fill; hands each complete signaling text to on_text and
// skips other frames whole, also those larger than the buffer, so the channel never blocks.
void rtc_relay_take(rtc_relay_reassembly* r, int added,
                    const std::function<void(const char*, int)>& on_text);
