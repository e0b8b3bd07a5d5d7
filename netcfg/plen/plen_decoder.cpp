// v = frame length - base, per direction. A header group (payload length T, its CRC-8 and the
// payload's CRC-8), a length step (T again), and sequences of four bytes under a CRC-8.
// Payload: P | password | K | token | SSID. Parts received in either direction add up.
#include "netcfg/plen/plen_decoder.h"

#include <cstring>
#include <memory>

#include "base/crypto/crc.h"
#include "base/log/log.h"
#include "netcfg/sniffer/len_coding.h"

namespace netcfg {
namespace {

// Offsets of the guide lengths from the first one, x. The base is x - 1: frames of 41, 43, 46 and
// 50 bytes give base 40.
constexpr int kGuideOff[4] = {0, 2, 5, 9};
constexpr int kBaseLimit = 128;
// The largest payload, 2 + 64 + 16 + 32 = 114 bytes, fills 29 sequences of four, and 29 flags fit
// in a 32-bit mask.
constexpr int kSeqMax = 29;  // indexes 0 to 28
constexpr int kPayloadMax = kSeqMax * 4;
constexpr int kPasswdMax = 64, kTokenMax = 16, kSsidMax = 32;

enum State : uint8_t { GUIDE = 0, RECEIVING = 1, COMPLETE = 3 };
// header_step compares these by order, so CRC_AGREED and CRC_VERIFIED have to stay the highest.
enum CrcState : uint8_t { CRC_NONE = 0, CRC_CAPTURED = 1, CRC_AGREED = 2, CRC_VERIFIED = 3 };

struct Direction {
  State state = GUIDE;
  GuideCapture guide;
  Window<6> head;
  Window<4> len;
  Window<6> seq;
};

// Everything outside dir is common to both directions, so a sequence heard in one fills a gap left
// in the other.
struct Ctx {
  Direction dir[2];
  bool len_known = false;
  uint8_t total = 0;
  int n_seq = 0;
  uint32_t finish_mask = 0, recv_mask = 0;
  bool complete = false;
  uint8_t crc_cap[3] = {};
  uint8_t crc_cnt = 0;
  uint8_t crc = 0;
  CrcState crc_state = CRC_NONE;
  uint8_t payload[kPayloadMax] = {};
  NW_CFG_LOCK_CB lock_cb = nullptr;
  WF_NW_CFG_FIN_CB finish_cb = nullptr;
  bool fin_called = false;
  WF_NW_CFG_INFO_S result{};
  MimoLock mimo;
};

// The entry points share this context without a lock, so calls have to come one at a time.
std::unique_ptr<Ctx> g_plen;

int nib_hi(uint16_t v) {
  return (v >> 4) & 0x0F;
}
int nib_lo(uint16_t v) {
  return v & 0x0F;
}
// Joins two low nibbles, the first as the high half: 0x12 and 0x2A give 0x2A.
uint8_t byte_of(uint16_t a, uint16_t b) {
  return static_cast<uint8_t>(nib_lo(a) << 4 | nib_lo(b));
}
// The high nibbles number the values of a group, so a lost or foreign frame breaks the run.
bool nibbles_rise(const uint16_t* v, int count, int first) {
  for (int k = 0; k < count; ++k)
    if (nib_hi(v[k]) != first + k) return false;
  return true;
}

int finish(Ctx& c) {
  return finish_once(c.finish_cb, &c.fin_called, WF_NW_CFG_BROADCAST, &c.result);
}

int guide_captured(Ctx& c, Direction& d, int from, int base, const uint8_t* sa,
                   const uint8_t* bssid, int channel) {
  bool receiving = false;
  const int r = netcfg::guide_captured(d.guide, WF_NW_CFG_BROADCAST, c.lock_cb, from, base, sa,
                                       bssid, channel, &receiving);
  if (receiving) d.state = RECEIVING;
  return r;
}

// The header group: T, its CRC-8 and the payload's CRC-8 D; D agreed two out of three.
int header_step(Ctx& c, Direction& d, int v) {
  // 16 to 111 is 0x10 to 0x6F, high nibbles 1 to 6. Once the CRC is agreed, further groups are
  // ignored.
  if (c.crc_state >= CRC_AGREED || v < 16 || v > 111) return -1;
  d.head.push(static_cast<uint16_t>(v));
  if (!d.head.full()) return -1;
  const uint16_t* h = d.head.v;
  if (!nibbles_rise(h, 4, 1)) return -1;
  const uint8_t t = byte_of(h[0], h[1]);
  if (hash_crc8(&t, 1) != byte_of(h[2], h[3]) || nib_hi(h[4]) != 5 || nib_hi(h[5]) != 6) {
    d.head.clear();
    return -1;
  }
  PR_DEBUG("crc_da:%02x %02x %02x %02x %02x %02x", h[0], h[1], h[2], h[3], h[4], h[5]);
  c.crc_cap[c.crc_cnt++] = byte_of(h[4], h[5]);
  d.head.clear();
  c.crc_state = CRC_CAPTURED;
  // Two equal captures settle the CRC; otherwise the third decides. 5A, 3C, 5A gives 5A, while
  // three different ones set the count back to 0 and the vote starts again.
  if (c.crc_cnt == 2 && c.crc_cap[0] == c.crc_cap[1]) {
    c.crc = c.crc_cap[0];
    c.crc_state = CRC_AGREED;
  } else if (c.crc_cnt == 3) {
    if (c.crc_cap[0] == c.crc_cap[2] || c.crc_cap[2] == c.crc_cap[1]) {
      c.crc = c.crc_cap[2];
      c.crc_state = CRC_AGREED;
      PR_DEBUG("plen_bc->crc:%02x", c.crc);
    } else {
      PR_DEBUG("plen_bc->crc error: %02x %02x %02x", c.crc_cap[0], c.crc_cap[1], c.crc_cap[2]);
      c.crc_cnt = 0;
      return NW_CFG_ADVANCED;
    }
  }
  return 0;
}

int length_step(Ctx& c, Direction& d, int v) {
  if (c.len_known || v < 16 || v > 79) return -1;
  d.len.push(static_cast<uint16_t>(v));
  if (!d.len.full()) return -1;
  const uint16_t* m = d.len.v;
  PR_TRACE("mgk data:%04x %04x %04x %04x", m[0], m[1], m[2], m[3]);
  if (!nibbles_rise(m, 4, 1)) return -1;
  const uint8_t t = byte_of(m[0], m[1]);
  const uint8_t check = byte_of(m[2], m[3]);
  d.len.clear();
  if (hash_crc8(&t, 1) != check) return -1;
  c.total = t;
  // T = 42 needs 11 sequences and the mask 0x7FF. The test for 32 avoids a shift by the full
  // width, which is undefined.
  c.n_seq = (t + 3) / 4;
  c.finish_mask = c.n_seq >= 32 ? 0xFFFFFFFFu : (1u << c.n_seq) - 1;
  c.len_known = true;
  PR_DEBUG("t_len check ok.Need Seq:%d Flag:%x", c.n_seq, c.finish_mask);
  return 0;
}

// P | password | K | token | SSID, every length checked before anything is copied.
int parse_payload(Ctx& c) {
  const int t = c.total;
  const uint8_t* b = c.payload;
  if (t < 2 || t > kPayloadMax) return -1;
  const int p = b[0];
  PR_DEBUG("Parse Passwd Len:%d", p);
  // With 2 + p <= t the token's length byte lies inside the payload. The SSID has no length byte:
  // with t 42, p 8 and k 10 it is the remaining 22 bytes.
  if (p > kPasswdMax || 2 + p > t) return -1;
  const int k = b[1 + p];
  PR_DEBUG("Parse Token Len:%d", k);
  if (k > kTokenMax || 2 + p + k > t) return -1;
  const int s = t - p - k - 2;
  PR_DEBUG("Parse SSID Len:%d", s);
  if (s > kSsidMax) return -1;
  WF_NW_CFG_INFO_S& r = c.result;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.passwd, b + 1, static_cast<size_t>(p));
  r.p_len = static_cast<uint8_t>(p);
  std::memcpy(r.token, b + 2 + p, static_cast<size_t>(k));
  r.t_len = static_cast<uint8_t>(k);
  std::memcpy(r.ssid, b + 2 + p + k, static_cast<size_t>(s));
  r.s_len = static_cast<uint8_t>(s);
  PR_DEBUG("Parse Passwd :%s", p ? "***" : "");
  PR_DEBUG("Parse Token: %d chars", k);
  PR_DEBUG("Parse SSID:%s", r.ssid);
  return 0;
}

// Six values make one sequence: check, index and four data bytes. Returns 0 only once the payload
// is complete, and from then on for every value, so that payload_check runs again on later frames.
int sequence_step(Ctx& c, Direction& d, int v) {
  if (c.complete) return 0;
  if (!is_seq_value(v)) return -1;
  d.seq.push(static_cast<uint16_t>(v));
  if (!d.seq.full()) return -1;
  const uint16_t* w = d.seq.v;
  if (!is_seq_header(w[0]) || !is_seq_header(w[1])) return -1;
  for (int j = 2; j < 6; ++j)
    if (!is_seq_data(w[j])) return -1;
  const int idx = w[1] & 0x7F;
  // A part already held skips the copy but still reaches the completion tests. That matters when
  // the length arrives after the last part: only a further sequence then notices that all parts
  // are there.
  if (idx < kSeqMax && !(c.recv_mask & (1u << idx))) {
    uint8_t bytes[5] = {static_cast<uint8_t>(idx)};
    for (int j = 0; j < 4; ++j) bytes[1 + j] = static_cast<uint8_t>(w[2 + j] & 0xFF);
    // The CRC covers the index too, so good bytes under a damaged index are refused. Only its low
    // seven bits are compared.
    if ((hash_crc8(bytes, 5) & 0x7F) != (w[0] & 0x7F)) {
      d.seq.clear();
      return -1;
    }
    std::memcpy(c.payload + 4 * idx, bytes + 1, 4);
    c.recv_mask |= 1u << idx;
    d.seq.clear();
    PR_TRACE("sort_rev_data: 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x", w[0], w[1], w[2], w[3],
             w[4], w[5]);
    PR_DEBUG("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x", idx, c.finish_mask,
             c.recv_mask);
  }
  if (c.finish_mask == 0) return NW_CFG_ADVANCED;
  // An index beyond the length shows that parts and length do not belong together, so all parts
  // are collected again.
  if (c.recv_mask & ~c.finish_mask) {
    c.recv_mask = 0;
    return NW_CFG_ADVANCED;
  }
  if (c.recv_mask != c.finish_mask) return NW_CFG_ADVANCED;
  PR_DEBUG("ALL Rev Finish");
  if (parse_payload(c) != 0) {
    PR_ERR("plen payload refused: lengths out of bounds");
    c.recv_mask = 0;
    return -1;
  }
  c.complete = true;
  return 0;
}

int payload_check(Ctx& c) {
  if (!c.complete) return NW_CFG_ADVANCED;
  // total lies within the payload array here, since complete is set only after parse_payload has
  // checked it.
  const uint8_t crc = hash_crc8(c.payload, c.total);
  if (c.crc_state == CRC_AGREED) {
    if (crc == c.crc) {
      PR_DEBUG("data crc is success, crc_cnt:%d", c.crc_cnt);
      c.crc_state = CRC_VERIFIED;
      return 0;
    }
    PR_ERR("data crc is failed %02X %02X", crc, c.crc);
    // An agreed CRC that does not match discards the parts and the vote but keeps the length.
    c.recv_mask = 0;
    c.crc_cnt = 0;
    c.crc_state = CRC_NONE;
    c.complete = false;
    return -1;
  }
  if (c.crc_state == CRC_CAPTURED) {
    // The count is 0 after a vote of three different values, and crc_cap[0] is stale then.
    if (c.crc_cnt < 1) return NW_CFG_ADVANCED;
    PR_DEBUG("total_len: %02X ", c.total);
    // An unconfirmed capture may itself be wrong, so a mismatch keeps the payload and waits for
    // more captures.
    if (crc != c.crc_cap[0]) return NW_CFG_ADVANCED;
    c.crc_state = CRC_VERIFIED;
    return 0;
  }
  return 0;
}

int fields_step(Ctx& c, Direction& d, int v) {
  // Values 16 to 79 can belong to a header group or a length group, so both steps are offered
  // them. header_step's result is not needed, as its findings are kept in c.
  header_step(c, d, v);
  if (length_step(c, d, v) == 0) return NW_CFG_ADVANCED;
  const int r = sequence_step(c, d, v);
  if (r != 0) return r;
  const int k = payload_check(c);
  if (k == 0) d.state = COMPLETE;
  return k;
}

bool in_channel_range(int ch) {
  return ch >= 1 && ch <= 14;
}

}  // namespace
}  // namespace netcfg

using namespace netcfg;

int plen_bc_init(NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB finish_cb, const WF_AP_INFO_S*,
                 uint32_t) {
  if (!lock_cb || !finish_cb) return -2;
  if (!g_plen) g_plen.reset(new (std::nothrow) Ctx);
  if (!g_plen) return -3;
  *g_plen = Ctx{};
  g_plen->lock_cb = lock_cb;
  g_plen->finish_cb = finish_cb;
  return 0;
}

int __plen_bc_hd_parse(const uint8_t* sa, const uint8_t* bssid, uint16_t len, int channel,
                       int direction) {
  if (!g_plen || !in_channel_range(channel) || direction < 0 || direction > 1) return -2;
  Ctx& c = *g_plen;
  Direction& d = c.dir[direction];
  switch (d.state) {
    // The frame after the completing one reports the result; fin_called is common to both
    // directions.
    case COMPLETE:
      return finish(c);
    case GUIDE: {
      d.guide.ring.push(len);
      if (d.guide.captures > 3) return -1;
      const int x = d.guide.ring.match(kGuideOff);
      if (x < 1 || x - 1 >= kBaseLimit) return -1;
      return guide_captured(c, d, direction, x - 1, sa, bssid, channel);
    }
    case RECEIVING:
      return fields_step(c, d, static_cast<int>(len) - d.guide.base[0]);
  }
  return -1;
}

int __mimo_plen_bc_hd_parse(int8_t rssi, int32_t type, uint8_t, uint16_t len, int channel) {
  if (!g_plen || !in_channel_range(channel)) return -2;
  Ctx& c = *g_plen;
  // MIMO records use direction 0 alone and carry no addresses, so their guide is captured with
  // null ones.
  Direction& d = c.dir[0];
  if (d.state == COMPLETE) return finish(c);
  if (d.state != GUIDE && d.state != RECEIVING) return 0;
  if (type < 0 || type > 1) return -1;
  if (d.state == GUIDE)
    return c.mimo.guide_step(
        rssi, type, len, channel, kGuideOff, kBaseLimit, NW_CFG_ADVANCED, d.guide.ring,
        [&](int base) { return guide_captured(c, d, 0, base, nullptr, nullptr, channel); });
  if (!c.mimo.admits(rssi, type)) return -1;
  return fields_step(c, d, static_cast<int>(len) - d.guide.base[0]);
}

void plen_bc_exit(void) {
  g_plen.reset();
}
