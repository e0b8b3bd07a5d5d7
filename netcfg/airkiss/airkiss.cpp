// The AirKiss broadcast decoder: v = frame length - base, per direction. A guide of four
// consecutive lengths fixes the base; magic (total length, SSID CRC), prefix (password length)
// and sequences of four bytes under a CRC-8 follow. Payload: password | random | SSID.
#include "netcfg/airkiss/airkiss.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "base/crypto/crc.h"
#include "base/log/log.h"
#include "netcfg/sniffer/len_coding.h"

namespace netcfg {
namespace {

// Recovers Wi-Fi credentials from frame lengths alone, one length per call. After ak_bc_init,
// ak_bc_frame_parse or __mimo_ak_bc_hd_parse moves a direction from GUIDE through RECEIVING to
// COMPLETE. While receiving, each value is offered to the magic, the prefix and the sequence step
// in that order. Each direction has its own windows, but the decoded fields and the payload in Ctx
// are shared, so both directions add to one result. The finish callback is handled on the call
// after the one that completes the payload.
constexpr int kGuideOff[4] = {0, 1, 2, 3};
constexpr int kBaseLimit = 128;
constexpr int kTotalMax = 99;  // T below 99: at most 25 sequences
constexpr int kSeqMax = 25;    // indexes 0 to 24
constexpr int kPasswdMax = 64;
constexpr int kSsidMax = 32;

enum State : uint8_t { GUIDE = 0, RECEIVING = 1, COMPLETE = 4 };

// Separate windows keep interleaved frames of the two directions from breaking each other's runs
// of values.
struct Direction {
  State state = GUIDE;
  GuideCapture guide;
  Window<4> mgk, pfx;
  Window<6> seq;
};

// One decoding session, reset as a whole by ak_bc_init. The masks hold one bit per sequence index,
// and 25 indexes fit in 32 bits.
struct Ctx {
  Direction dir[2];
  bool mgk_done = false;
  uint8_t pairs[2][2] = {};  // captured (T, SSID CRC)
  uint8_t pair_cnt = 0;
  uint8_t total = 0, ssid_crc = 0;
  bool pfx_done = false;
  uint8_t p_len = 0;
  int last_idx = 0;
  uint32_t finish_mask = 0, recv_mask = 0;
  uint8_t payload[kSeqMax * 4] = {};
  NW_CFG_LOCK_CB lock_cb = nullptr;
  WF_NW_CFG_FIN_CB finish_cb = nullptr;
  bool fin_called = false;
  WF_NW_CFG_INFO_S result{};
  MimoLock mimo;
};

std::unique_ptr<Ctx> g_ak;
// Kept apart from the context: the token binding asks for it after the driver has stopped.
std::atomic<int> g_random{-1};

int nibble_lo(uint16_t v) {
  return v & 0x0F;
}
// The field number of a value: 0x5A is field 5 carrying 0xA.
int nibble_hi(uint16_t v) {
  return (v >> 4) & 0x0F;
}

bool in_channel_range(int ch) {
  return ch >= 1 && ch <= 14;
}

int finish(Ctx& c) {
  return finish_once(c.finish_cb, &c.fin_called, WF_NW_CFG_AIRKISS, &c.result);
}

// The direction leaves GUIDE only when the shared routine reports receiving; otherwise it keeps
// looking for a guide.
int guide_captured(Ctx& c, Direction& d, int from, int base, const uint8_t* sa,
                   const uint8_t* bssid, int channel) {
  bool receiving = false;
  const int r = netcfg::guide_captured(d.guide, WF_NW_CFG_AIRKISS, c.lock_cb, from, base, sa, bssid,
                                       channel, &receiving);
  if (receiving) d.state = RECEIVING;
  return r;
}

int guide_step(Ctx& c, Direction& d, int from, uint16_t len, const uint8_t* sa,
               const uint8_t* bssid, int channel) {
  d.guide.ring.push(len);
  const int x = d.guide.ring.match(kGuideOff);
  if (x < 0) return -1;
  // The guide starts one above the base: lengths 61, 62, 63, 64 give base 60.
  const int base = x - 1;
  if (base < 0 || base >= kBaseLimit) return -1;
  return guide_captured(c, d, from, base, sa, bssid, channel);
}

// Returns -1 when the value is not for the magic, NW_CFG_ADVANCED when it was taken, and 0 when
// the magic is settled. After that it refuses all values, which frees them for the later steps.
int magic_step(Ctx& c, Direction& d, int v) {
  if (c.mgk_done || (v & 0x1FF) > 0x3F || v < 0) return -1;
  d.mgk.push(static_cast<uint16_t>(v));
  if (!d.mgk.full()) return NW_CFG_ADVANCED;
  const uint16_t* m = d.mgk.v;
  // The four values must carry fields 0 to 3 in order. A window that does not is left uncleared,
  // and the test runs again after the next push.
  for (int k = 0; k < 4; ++k)
    if (nibble_hi(m[k]) != k) return NW_CFG_ADVANCED;
  PR_DEBUG("mgk_parse Temp Buf :%02x %02x %02x %02x", m[0] & 0xFF, m[1] & 0xFF, m[2] & 0xFF,
           m[3] & 0xFF);
  // Values 0x02 and 0x1D give a total of 45. A first value of 0x08 stands for a high nibble of
  // zero, so 0x08 and 0x1C give 12.
  const int hi = (m[0] & 0xFF) == 8 ? 0 : nibble_lo(m[0]);
  const int total = hi << 4 | nibble_lo(m[1]);
  const int crc = nibble_lo(m[2]) << 4 | nibble_lo(m[3]);
  d.mgk.clear();
  if (total >= kTotalMax) return NW_CFG_ADVANCED;
  c.pairs[c.pair_cnt][0] = static_cast<uint8_t>(total);
  c.pairs[c.pair_cnt][1] = static_cast<uint8_t>(crc);
  if (++c.pair_cnt < 2) return NW_CFG_ADVANCED;
  c.pair_cnt = 0;
  // Two captures in a row must agree, from either direction. If they differ both are dropped and
  // the count starts again.
  if (std::memcmp(c.pairs[0], c.pairs[1], 2) != 0) return NW_CFG_ADVANCED;
  c.mgk_done = true;
  c.total = static_cast<uint8_t>(total);
  c.ssid_crc = static_cast<uint8_t>(crc);
  // A total of 45 needs 12 sequences: last index 11, finish mask 0xFFF. The largest total, 98,
  // needs 25.
  const int n = (total + 3) / 4;
  c.last_idx = n - 1;
  c.finish_mask = n ? (1u << n) - 1 : 0;
  PR_DEBUG("Rev mgk Success,totalLen %02x, finish_flag:%x need_seq:%d", total, c.finish_mask, n);
  return 0;
}

// Returns -1 even while its window fills, so such a value also goes on to sequence_step; only a
// complete prefix gives 0.
int prefix_step(Ctx& c, Direction& d, int v) {
  if (c.pfx_done || v < 0 || ((v >> 4) & 0x1F) < 4 || ((v >> 4) & 0x1F) > 7) return -1;
  d.pfx.push(static_cast<uint16_t>(v));
  if (!d.pfx.full()) return -1;
  const uint16_t* p = d.pfx.v;
  for (int k = 0; k < 4; ++k)
    if (nibble_hi(p[k]) != 4 + k) return -1;
  // Values 0x40 and 0x48 give a length of 8; the other two carry the CRC-8 of that length byte.
  // The limit of 64 also bounds the password copy in take_result.
  const uint8_t len = static_cast<uint8_t>(nibble_lo(p[0]) << 4 | nibble_lo(p[1]));
  const uint8_t check = static_cast<uint8_t>(nibble_lo(p[2]) << 4 | nibble_lo(p[3]));
  d.pfx.clear();
  if (len > kPasswdMax || hash_crc8(&len, 1) != check) return -1;
  PR_DEBUG("mgk_prefix Temp Buf :%02x %02x %02x %02x", p[0] & 0xFF, p[1] & 0xFF, p[2] & 0xFF,
           p[3] & 0xFF);
  c.pfx_done = true;
  c.p_len = len;
  PR_DEBUG("Rev mgk_prefix Success,p_len %02x, finish_flag:%x", len, c.finish_mask);
  return 0;
}

// The received payload as password | random | SSID, or -1 when it cannot hold one.
int take_result(Ctx& c) {
  // One byte goes to the random value: a total of 20 with a password of 8 leaves 11 for the SSID.
  const int ssid_len = c.total - c.p_len - 1;
  if (ssid_len < 0 || ssid_len > kSsidMax) {
    PR_ERR("airkiss payload refused: total %d, password %d", c.total, c.p_len);
    // Forgets the sequences so that the payload is collected anew.
    c.recv_mask = 0;
    return -1;
  }
  WF_NW_CFG_INFO_S& r = c.result;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.passwd, c.payload, c.p_len);
  r.p_len = c.p_len;
  std::memcpy(r.ssid, c.payload + c.p_len + 1, static_cast<size_t>(ssid_len));
  r.s_len = static_cast<uint8_t>(ssid_len);
  g_random = c.payload[c.p_len];
  PR_NOTICE("Rev Data Success,ssid:%s pwd:%s random:%02x", r.ssid, r.p_len ? "***" : "",
            c.payload[c.p_len]);
  return 0;
}

// A full window is a CRC header, an index header and four data values. A CRC mismatch clears it
// and gives -1.
int sequence_step(Ctx& c, Direction& d, int v) {
  if (!is_seq_value(v)) return -1;
  d.seq.push(static_cast<uint16_t>(v));
  if (!d.seq.full()) return -1;
  const uint16_t* w = d.seq.v;
  if (!is_seq_header(w[0]) || !is_seq_header(w[1])) return -1;
  const int idx = w[1] & 0x7F;
  int k = 4;
  // The last sequence may be short: with a total of 45, index 11 carries one byte. Until the magic
  // is known, total is 0 and four are assumed.
  if (idx == c.last_idx && c.total % 4) k = c.total % 4;
  for (int j = 0; j < k; ++j)
    if (!is_seq_data(w[2 + j])) return -1;
  // Past the last sequence the CRC-7 matches once in 128 tries: such a bit would keep the mask
  // from ever equalling the finish mask.
  const bool beyond = idx >= kSeqMax || (c.mgk_done && idx > c.last_idx);
  if (!beyond && !(c.recv_mask & (1u << idx))) {
    uint8_t bytes[5] = {static_cast<uint8_t>(idx)};
    for (int j = 0; j < k; ++j) bytes[1 + j] = static_cast<uint8_t>(w[2 + j] & 0xFF);
    // The CRC covers the index and the data bytes, so data under a wrong index fails too. The
    // header has room for seven bits, hence the mask.
    if ((hash_crc8(bytes, static_cast<size_t>(k + 1)) & 0x7F) != (w[0] & 0x7F)) {
      d.seq.clear();
      return -1;
    }
    PR_DEBUG("index:%d data:%02x %02x %02x %02x", idx, bytes[1], bytes[2], bytes[3], bytes[4]);
    d.seq.clear();
    c.recv_mask |= 1u << idx;
    PR_DEBUG("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x\n", idx, c.finish_mask,
             c.recv_mask);
    std::memcpy(c.payload + 4 * idx, bytes + 1, static_cast<size_t>(k));
  }
  // Also reached by a repeated sequence, so a magic or prefix that arrives after all the data can
  // still complete the result.
  if (c.mgk_done && c.pfx_done && c.recv_mask == c.finish_mask) return take_result(c);
  return NW_CFG_ADVANCED;
}

// Magic, then prefix, then sequences, for a direction that has its base.
int fields_step(Ctx& c, Direction& d, int v) {
  if (magic_step(c, d, v) != -1) return NW_CFG_ADVANCED;
  if (prefix_step(c, d, v) == 0) return NW_CFG_ADVANCED;
  const int r = sequence_step(c, d, v);
  // Only take_result gives 0 here, so COMPLETE means that the result is filled in.
  if (r == 0) d.state = COMPLETE;
  return r;
}

}  // namespace

}  // namespace netcfg

using namespace netcfg;

int ak_bc_init(NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB finish_cb, const WF_AP_INFO_S*, uint32_t) {
  if (!lock_cb || !finish_cb) return -2;
  if (!g_ak) g_ak.reset(new (std::nothrow) Ctx);
  if (!g_ak) return -3;
  *g_ak = Ctx{};
  g_ak->lock_cb = lock_cb;
  g_ak->finish_cb = finish_cb;
  // Drops the byte of an earlier run, so ak_bc_get_random gives -1 until this one succeeds.
  g_random = -1;
  return 0;
}

int ak_bc_frame_parse(const uint8_t* sa, const uint8_t* bssid, uint16_t len, int channel,
                      int direction) {
  if (!g_ak || !in_channel_range(channel) || direction < 0 || direction > 1) return -2;
  Ctx& c = *g_ak;
  Direction& d = c.dir[direction];
  if (d.state == COMPLETE) return finish(c);
  if (d.state == GUIDE) return guide_step(c, d, direction, len, sa, bssid, channel);
  // A frame shorter than the base gives a negative value, which the magic and prefix steps refuse.
  return fields_step(c, d, static_cast<int>(len) - d.guide.base[0]);
}

// Uses direction 0 alone and has no addresses to give to the guide. Once the base is known, the
// lock filters records by signal strength and type before they are decoded.
int __mimo_ak_bc_hd_parse(int8_t rssi, int32_t type, uint8_t, uint16_t len, int channel) {
  if (!g_ak || !in_channel_range(channel)) return -2;
  Ctx& c = *g_ak;
  Direction& d = c.dir[0];
  if (d.state == COMPLETE) return finish(c);
  if (type < 0 || type > 1) return -1;
  if (d.state == GUIDE)
    return c.mimo.guide_step(
        rssi, type, len, channel, kGuideOff, kBaseLimit, -1, d.guide.ring,
        [&](int base) { return guide_captured(c, d, 0, base, nullptr, nullptr, channel); });
  if (!c.mimo.admits(rssi, type)) return -1;
  return fields_step(c, d, static_cast<int>(len) - d.guide.base[0]);
}

int ak_bc_get_random(void) {
  return g_random.load();
}

// Frees the context with the received credentials; the random byte stays readable.
void ak_bc_exit(void) {
  g_ak.reset();
}
