/*
 * Packs one text into a padded frame and pulls such frames back out of a byte stream that may cut
 * them anywhere. Reading is a cycle: the caller asks for the room, reads at most that many bytes
 * to buf + fill, then calls rtc_relay_take with the count. The start of an unfinished frame moves
 * to the front of the buffer and waits there for the next call.
 */
#include "p2plib/rtc/rtc_relay_frame.h"

#include <algorithm>
#include <cstring>

#include "p2plib/base/log.h"

int rtc_relay_frame_encode(const char* text, int n, uint8_t* out, int cap) {
  if (!text || n < 0 || n >= RTC_RELAY_TEXT_LIMIT || !out) return -1;
  const int size = rtc_relay_frame_size(n);
  if (cap < size) return -1;
  out[0] = 0;
  out[1] = RTC_RELAY_FRAME_SIGNALING;
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  memcpy(out + 4, text, static_cast<size_t>(n));
  memset(out + 4 + n, 0, static_cast<size_t>(size - 4 - n));
  return size;
}

int rtc_relay_room(const rtc_relay_reassembly* r) {
  return RTC_RELAY_BUF - r->fill;
}

void rtc_relay_take(rtc_relay_reassembly* r, int added,
                    const std::function<void(const char*, int)>& on_text) {
  if (added > 0) r->fill = std::min(RTC_RELAY_BUF, r->fill + added);
  int pos = 0;
  for (;;) {
    if (r->skip) {
      const int drop =
          static_cast<int>(std::min<uint32_t>(r->skip, static_cast<uint32_t>(r->fill - pos)));
      pos += drop;
      r->skip -= static_cast<uint32_t>(drop);
      if (r->skip) break;
    }
    if (r->fill - pos < 4) break;
    const uint8_t* h = r->buf + pos;
    const int type = (h[0] << 8) | h[1];
    const int n = (h[2] << 8) | h[3];
    const int size = rtc_relay_frame_size(n);
    if (size > RTC_RELAY_BUF) {
      // Cannot fit: drop it as it streams past instead of waiting for ever.
      P2P_LOGW("relay frame of %d bytes skipped\n", size);
      // The count includes the header, since pos still stands on it: 65535 text bytes give 65540
      // to drop, over as many calls as that takes.
      r->skip = static_cast<uint32_t>(size);
      continue;
    }
    if (r->fill - pos < size) break;
    if (type == RTC_RELAY_FRAME_SIGNALING && n < RTC_RELAY_TEXT_LIMIT) {
      char text[RTC_RELAY_TEXT_LIMIT];
      memcpy(text, h + 4, static_cast<size_t>(n));
      text[n] = 0;
      on_text(text, n);
    }
    pos += size;
  }
  if (pos > 0) {
    memmove(r->buf, r->buf + pos, static_cast<size_t>(r->fill - pos));
    r->fill -= pos;
  }
}
