// Pieces the two length-coded broadcast decoders share: the guide that fixes the base length,
// and sliding windows of the last few values.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/log/log.h"
#include "netcfg/sniffer/nw_cfg.h"

namespace netcfg {

// The last N values, oldest first.
template <int N>
struct Window {
  uint16_t v[N] = {};
  uint8_t n = 0;
  void push(uint16_t x) {
    if (n < N) {
      v[n++] = x;
      return;
    }
    std::memmove(v, v + 1, sizeof(v[0]) * (N - 1));
    v[N - 1] = x;
  }
  bool full() const { return n == N; }
  void clear() { n = 0; }
};

// The ring of the last four lengths, and the guide found in it: four lengths x + off[k] read
// cyclically from one of its slots.
struct GuideRing {
  uint16_t len[4] = {};
  uint8_t idx = 0, cnt = 0;
  void push(uint16_t l) {
    len[idx] = l;
    idx = static_cast<uint8_t>((idx + 1) & 3);
    if (cnt < 4) ++cnt;
  }
  void clear() { idx = cnt = 0; }
  // x of the guide, or -1 when the ring does not hold one.
  int match(const int off[4]) const {
    if (cnt < 4) return -1;
    for (int s = 0; s < 4; ++s) {
      const int x = len[s] - off[0];
      bool ok = true;
      for (int k = 1; k < 4 && ok; ++k) ok = len[(s + k) & 3] == x + off[k];
      if (ok) return x;
    }
    return -1;
  }
};

// Captures of the guide on one direction: two with the same base lock it.
struct GuideCapture {
  GuideRing ring;
  uint8_t captures = 0;
  uint16_t base[2] = {};
};

// A guide found in a direction's ring at base. The direction's first capture calls the lock
// callback with the decoder's type; a second capture with the same base sets *receiving and gives
// 0; different bases start the captures over. -931 otherwise.
inline int guide_captured(GuideCapture& g, int type, NW_CFG_LOCK_CB lock_cb, int from, int base,
                          const uint8_t* sa, const uint8_t* bssid, int channel, bool* receiving) {
  PR_DEBUG("from:%d Captrue hd %d %d %d %d BasicVal[%d]:%d", from, g.ring.len[0], g.ring.len[1],
           g.ring.len[2], g.ring.len[3], g.captures, base);
  g.ring.clear();
  if (g.captures == 0) {
    PR_DEBUG("Capture Success. Curr best channel:%d ", channel);
    PR_DEBUG("Lock channel:%d", channel);
    lock_cb(type, sa, bssid, channel);
  }
  g.base[g.captures++] = static_cast<uint16_t>(base);
  if (g.captures < 2) return NW_CFG_ADVANCED;
  if (g.base[0] == g.base[1]) {
    *receiving = true;
    return 0;
  }
  PR_DEBUG("from:%d Capture Not Equal i:%d %d-%d", from, g.captures, g.base[0], g.base[1]);
  g.captures = 0;
  g.ring.clear();
  return NW_CFG_ADVANCED;
}

// The finish callback, once per initialisation, on the frame after completion; 0.
inline int finish_once(WF_NW_CFG_FIN_CB cb, bool* called, int type, WF_NW_CFG_INFO_S* result) {
  if (cb && !*called) {
    *called = true;
    cb(type, result);
  }
  return 0;
}

// One MIMO record window (per record type): the last four (length, RSSI, type, channel).
struct MimoWindow {
  GuideRing ring;
  int8_t rssi[4] = {};
  int32_t type[4] = {};
  uint8_t chan[4] = {};
  void push(uint16_t l, int8_t r, int32_t t, uint8_t c) {
    rssi[ring.idx] = r;
    type[ring.idx] = t;
    chan[ring.idx] = c;
    ring.push(l);
  }
  bool same_type_and_channel() const {
    for (int k = 1; k < 4; ++k)
      if (type[k] != type[0] || chan[k] != chan[0]) return false;
    return true;
  }
  int rssi_avg() const { return (rssi[0] + rssi[1] + rssi[2] + rssi[3]) / 4; }
};

// A decoder's lock-on to a stream of MIMO records: a window per record type while it looks for
// its guide, then the type, average RSSI and channel of the window that held the guide, so that
// later records count only from that type within 15 of that RSSI.
struct MimoLock {
  static constexpr int kRssiSpread = 15;
  MimoWindow window[2];
  int32_t type = 0;
  int rssi = 0;
  int chan = 0;

  // A record (type 0 or 1) while the direction looks for its guide. When the record's type has
  // four records of one type and channel holding a guide of the offsets off, that window goes to
  // ring and its base x - 1 to capture, the direction's guide capture, whose result is returned;
  // its 0 (the direction locked) keeps the window's type, RSSI and channel. No guide: -1; a base
  // of base_limit or more: high_base.
  template <class Capture>
  int guide_step(int8_t r, int32_t t, uint16_t len, int channel, const int off[4], int base_limit,
                 int high_base, GuideRing& ring, Capture&& capture) {
    MimoWindow& m = window[t];
    m.push(len, r, t, static_cast<uint8_t>(channel));
    if (m.ring.cnt < 4 || !m.same_type_and_channel()) return -1;
    const int x = m.ring.match(off);
    if (x < 1) return -1;
    if (x - 1 >= base_limit) return high_base;
    ring = m.ring;
    m.ring.clear();
    const int result = capture(x - 1);
    if (result == 0) {
      type = t;
      rssi = m.rssi_avg();
      chan = channel;
      PR_DEBUG("[mimo lock] type:%d rssi:%d chan:%d", type, rssi, channel);
    }
    return result;
  }
  // After the lock: only records of the locked type near its RSSI count.
  bool admits(int8_t r, int32_t t) const {
    return t == type && r <= rssi + kRssiSpread && r >= rssi - kRssiSpread;
  }
};

// A sequence of 2 header values (0x80..0xFF: CRC, index) and k data values (0x100..0x1FF).
inline bool is_seq_value(int v) {
  return static_cast<unsigned>(v) >= 0x80 && static_cast<unsigned>(v) <= 0x1FF;
}
inline bool is_seq_header(uint16_t v) {
  return v >= 0x80 && v <= 0xFF;
}
inline bool is_seq_data(uint16_t v) {
  return v >= 0x100 && v <= 0x1FF;
}

}  // namespace netcfg
