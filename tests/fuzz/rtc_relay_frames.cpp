// Relay signaling frames from a session's extra channel, fed in pieces of every size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2plib/base/log.h"
#include "p2plib/rtc/rtc_relay_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (p2p_log_set_quiet(1), true);
  (void)quiet;
  if (size < 1) return 0;
  auto r = std::make_unique<rtc_relay_reassembly>();
  const size_t step = 1 + data[0] % 97;
  size_t at = 1;
  while (at < size) {
    const int n =
        std::min<int>(rtc_relay_room(r.get()), static_cast<int>(std::min(step, size - at)));
    if (n <= 0) __builtin_trap();  // a full buffer would block the channel
    memcpy(r->buf + r->fill, data + at, static_cast<size_t>(n));
    rtc_relay_take(r.get(), n, [](const char* t, int len) {
      if (len < 0 || len >= RTC_RELAY_TEXT_LIMIT || t[len] != 0) __builtin_trap();
    });
    at += static_cast<size_t>(n);
  }
  return 0;
}
