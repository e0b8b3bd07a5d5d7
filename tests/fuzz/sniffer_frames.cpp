// Fuzzes the sniffer's frame classifier: the input is a run of frames, each a length byte and
// that many bytes, handed over as the radio would.
#include <cstddef>
#include <cstdint>

#include "netcfg/sniffer/frame_classifier.h"

namespace {
volatile unsigned g_sink;
void on_broadcast(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t len, int,
                  uint16_t) {
  g_sink = da[5] + sa[5] + bssid[5] + len;
}
void on_multicast(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t len) {
  g_sink = da[5] + sa[5] + bssid[5] + len;
}
void mimo(const MIMO_REC_S* rec, uint16_t len) {
  g_sink = rec->len + rec->channel + len;
}
void beacon(const char* ssid, uint8_t n, const uint8_t* bssid, uint8_t ch) {
  unsigned s = bssid[5] + ch;
  for (uint8_t k = 0; k < n; ++k) s += static_cast<uint8_t>(ssid[k]);
  g_sink = s;
}
const netcfg::SnifferCbs kCbs = {on_broadcast, on_multicast, mimo, beacon};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size;) {
    const size_t n = data[i++];
    const size_t take = n < size - i ? n : size - i;
    // A copy of exactly the frame's size, so any read past it is caught.
    uint8_t* f = new uint8_t[take ? take : 1];
    for (size_t k = 0; k < take; ++k) f[k] = data[i + k];
    netcfg::sniffer_classify(f, static_cast<uint16_t>(take), kCbs);
    delete[] f;
    i += take;
  }
  return 0;
}
