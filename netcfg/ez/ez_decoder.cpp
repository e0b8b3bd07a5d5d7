/*
 * Rebuilds the SSID, password and token from bytes 3 to 5 of multicast destination addresses, one
 * frame per call. A single context moves from searching, where three header pairs are gathered and
 * a channel is locked, to receiving, where numbered symbols fill three records in any order. Once
 * every record has its symbols and its checksum holds, the context is complete, and the next valid
 * frame delivers the result. ez_mc_init must come first, and ez_mc_exit frees the context together
 * with the result.
 */
#include "netcfg/ez/ez_decoder.h"

#include <cstring>
#include <memory>

#include "base/crypto/aes_helpers.h"
#include "base/crypto/crc.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "netcfg/keys/netcfg_keys.h"

const char ez_head[7] = "QZST01";
const uint32_t code_check_state[32] = {
    0x1,       0x3,       0x7,       0xF,       0x1F,       0x3F,       0x7F,       0xFF,
    0x1FF,     0x3FF,     0x7FF,     0xFFF,     0x1FFF,     0x3FFF,     0x7FFF,     0xFFFF,
    0x1FFFF,   0x3FFFF,   0x7FFFF,   0xFFFFF,   0x1FFFFF,   0x3FFFFF,   0x7FFFFF,   0xFFFFFF,
    0x1FFFFFF, 0x3FFFFFF, 0x7FFFFFF, 0xFFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

namespace netcfg {
namespace {

enum State : uint8_t { SEARCHING = 0, RECEIVING = 1, COMPLETE = 2 };
enum Slot { SSID = 0, PASSWD = 1, TOKEN = 2 };

// Indexed by Slot and compared with bits 5 and 6 of da[3]; the low five bits are the symbol's
// index. So 0x43 is symbol 3 of the SSID, its first two characters.
constexpr uint8_t kTag[3] = {0x40, 0x00, 0x20};
// What each slot of the result holds; a record longer than its slot is refused. The symbol
// space (index 31) allows 58 bytes, which the password's slot takes whole.
constexpr uint8_t kSlotMax[3] = {32, 58, 16};

struct Record {
  uint8_t tag = 0;
  uint8_t len = 0;  // n + 4 once the length symbol arrived
  uint32_t crc = 0;
  uint32_t mask = 0;
};

struct Ctx {
  State state = SEARCHING;
  uint8_t head = 0;
  Record rec[3];
  bool locked = false;
  uint16_t hits[15] = {};
  uint8_t bssid[4][6] = {};
  uint8_t b_idx = 0, b_cnt = 0;
  NW_CFG_LOCK_CB lock_cb = nullptr;
  WF_NW_CFG_FIN_CB finish_cb = nullptr;
  bool fin_called = false;
  WF_NW_CFG_INFO_S result{};
};

std::unique_ptr<Ctx> g_ez;

char* slot_data(Ctx& c, int slot) {
  return slot == SSID ? c.result.ssid : slot == PASSWD ? c.result.passwd : c.result.token;
}

// Locks once per context, on the channel with the most matching frames rather than the one just
// heard, since a neighbouring channel can leak through. With 5 hits on 6 and 2 on 7, a call made
// on 7 locks 6. A tie goes to the lowest channel.
void lock_chan(Ctx& c, const uint8_t* sa, const uint8_t* bssid, int channel) {
  if (c.locked) return;
  int best = 1;
  for (int ch = 2; ch <= 14; ++ch)
    if (c.hits[ch] > c.hits[best]) best = ch;
  const int locked = (best != channel && c.hits[best] != 0) ? best : channel;
  PR_NOTICE("EZ Lock Chan %d %d", channel, locked);
  c.locked = true;
  c.lock_cb(WF_NW_CFG_EZ, sa, bssid, locked);
}

// Allows a lock before the header is whole: once one header pair is known, the last four matching
// frames, kept in a ring, must all carry the same BSSID. One stray BSSID delays the lock until it
// has been overwritten.
void bssid_check(Ctx& c, const uint8_t* sa, const uint8_t* bssid, int channel) {
  if (c.locked || !c.head) return;
  std::memcpy(c.bssid[c.b_idx], bssid, 6);
  c.b_idx = static_cast<uint8_t>((c.b_idx + 1) & 3);
  if (c.b_cnt < 4) ++c.b_cnt;
  if (c.b_cnt < 4) return;
  for (int k = 1; k < 4; ++k)
    if (std::memcmp(c.bssid[k], c.bssid[0], 6) != 0) return;
  lock_chan(c, sa, bssid, channel);
}

// Header frames, 120 to 122 (0x78 to 0x7A), have both tag bits set, so they never pass as data.
bool data_shape(uint8_t d3) {
  const uint8_t tag = d3 & 0x60;
  return tag != 0x60 && (d3 & 0x1F) <= 30;
}

int head_parse(Ctx& c, const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, int channel) {
  if (da[3] >= 120 && da[3] <= 122) {
    ++c.hits[channel];
    bssid_check(c, sa, bssid, channel);
    const int s = da[3] & 3;
    // The pair travels swapped: for 120, s is 0, da[4] must be 'Z' and da[5] 'Q'. Each pair found
    // sets bit s of head, so 7 means all three.
    if (!(c.head & (1 << s)) && da[4] == static_cast<uint8_t>(ez_head[2 * s + 1]) &&
        da[5] == static_cast<uint8_t>(ez_head[2 * s])) {
      c.head |= static_cast<uint8_t>(1 << s);
      PR_DEBUG("EZ Header Find. Seq:%02x flag:%02x", da[3], c.head);
    }
    if (c.head == 7) {
      PR_NOTICE("EZ Header Complete. Lock Chan:%d", channel);
      lock_chan(c, sa, bssid, channel);
      c.state = RECEIVING;
      return 0;
    }
  } else if (c.head && !c.locked && data_shape(da[3])) {
    PR_TRACE("EZ Pattern. Match");
    ++c.hits[channel];
    bssid_check(c, sa, bssid, channel);
  }
  return NW_CFG_ADVANCED;
}

bool crc_ok(const char* data, size_t n, uint32_t crc) {
  return hash_crc32(reinterpret_cast<const uint8_t*>(data), n) == crc;
}

// The password slot holds cipher text until it decrypts and checks.
int take_password(Ctx& c) {
  const uint8_t n = c.rec[PASSWD].len - 4;
  if (n == 0) {
    PR_DEBUG("Password Len 0");
    std::memset(c.result.passwd, 0, sizeof c.result.passwd);
    c.result.p_len = 0;
    return 0;
  }
  uint8_t key[16];
  ez_password_key(key);
  const uint8_t iv[16] = {};
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  if (aes128_cbc_decode(reinterpret_cast<const uint8_t*>(c.result.passwd), n, key, iv, &plain,
                        &plain_len) != 0) {
    PR_ERR("EZ Passwd AES Fail");
    return -1;
  }
  const size_t len = strnlen(reinterpret_cast<const char*>(plain), plain_len);
  // The checksum is that of the plain text up to its first NUL, not of the cipher text. On a
  // mismatch the slot keeps the cipher text, so a resent symbol can still mend it.
  const bool ok = crc_ok(reinterpret_cast<const char*>(plain), len, c.rec[PASSWD].crc);
  if (ok) {
    std::memset(c.result.passwd, 0, sizeof c.result.passwd);
    std::memcpy(c.result.passwd, plain, len);
    c.result.p_len = static_cast<uint8_t>(len);
  }
  Free(plain);
  return ok ? 0 : -1;
}

int data_parse(Ctx& c, const uint8_t* da) {
  const uint8_t tag = da[3] & 0x60;
  int slot = -1;
  for (int k = 0; k < 3; ++k)
    if (kTag[k] == tag) slot = k;
  if (slot < 0) return -1;
  Record& r = c.rec[slot];
  const int i = da[3] & 0x1F;
  if (i == 0) {
    // Refusing here keeps len at 62 or below, and with it the index into code_check_state at 31 or
    // below.
    if (da[4] > kSlotMax[slot]) {
      PR_ERR("EZ record %d of %d bytes refused", slot, da[4]);
      return -1;
    }
    r.len = static_cast<uint8_t>(da[4] + 4);
  } else if (i <= 2) {
    // Each half is set, not ORed in: a resent symbol mends a damaged one.
    const int shift = 16 * (i - 1);
    r.crc = (r.crc & ~(0xFFFFu << shift)) | static_cast<uint32_t>(da[5] | da[4] << 8) << shift;
  } else {
    // Symbols 3 and up carry two characters each, the first in da[5]: symbol 5 fills positions 4
    // and 5.
    const int at = 2 * (i - 3);
    char* d = slot_data(c, slot);
    if (at < kSlotMax[slot]) d[at] = static_cast<char>(da[5]);
    if (at + 1 < kSlotMax[slot]) d[at + 1] = static_cast<char>(da[4]);
  }
  r.mask |= 1u << i;
  // Every symbol up to the record's last must have arrived: 7 bytes give len 11 and entry 6, bits
  // 0 to 6, which are the length, two checksum halves and four pairs. Until all three records are
  // full, a good symbol also returns -1.
  for (const Record& x : c.rec)
    if (!x.len || x.mask != code_check_state[(x.len + 1) >> 1]) return -1;
  const uint8_t s_len = c.rec[SSID].len - 4, t_len = c.rec[TOKEN].len - 4;
  if (!crc_ok(c.result.ssid, s_len, c.rec[SSID].crc) ||
      !crc_ok(c.result.token, t_len, c.rec[TOKEN].crc))
    return -1;
  // Comes after the other checks because success overwrites the cipher text; if a later check
  // failed, the next frame would decrypt plain text.
  if (take_password(c) != 0) return -1;
  c.result.ssid[s_len] = '\0';
  c.result.s_len = s_len;
  c.result.token[t_len] = '\0';
  c.result.t_len = t_len;
  c.state = COMPLETE;
  PR_NOTICE("EZ complete: ssid:%s passwd:%s token:%u chars", c.result.ssid,
            c.result.p_len ? "***" : "", t_len);
  return 0;
}

}  // namespace
}  // namespace netcfg

using namespace netcfg;

int ez_mc_init(NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB finish_cb) {
  if (!lock_cb || !finish_cb) return -2;
  if (!g_ez) g_ez.reset(new (std::nothrow) Ctx);
  if (!g_ez) return -3;
  *g_ez = Ctx{};
  g_ez->lock_cb = lock_cb;
  g_ez->finish_cb = finish_cb;
  for (int k = 0; k < 3; ++k) g_ez->rec[k].tag = kTag[k];
  return 0;
}

int ez_mc_frame_parse(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t,
                      int channel) {
  if (!da || !sa || !bssid || !g_ez || channel < 1 || channel > 14) return -2;
  Ctx& c = *g_ez;
  switch (c.state) {
    case SEARCHING:
      return head_parse(c, da, sa, bssid, channel);
    case RECEIVING:
      return data_parse(c, da);
    default:
      if (c.finish_cb && !c.fin_called) {
        // Set before the call, so the callback runs once even if it feeds in another frame. Its
        // result pointer leads into the context and is good only until ez_mc_exit or the next
        // ez_mc_init.
        c.fin_called = true;
        c.finish_cb(WF_NW_CFG_EZ, &c.result);
      }
      return 0;
  }
}

void ez_mc_exit(void) {
  g_ez.reset();
}
