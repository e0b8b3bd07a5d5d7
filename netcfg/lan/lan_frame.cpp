/*
 * Cuts checked frames out of received bytes, builds the frames to send, and encrypts or decrypts
 * their payload. A TCP stream may hold several frames or part of one, so it is scanned; a datagram
 * has to be exactly one frame. Received frames are views into the caller's buffer, while built
 * frames and cipher results are buffers the caller must release. Nothing is kept between calls:
 * the key and the unused bytes stay with the caller.
 */
#include "netcfg/lan/lan_frame.h"

#include <cstring>

#include "base/crypto/aes_helpers.h"
#include "base/crypto/crc.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "platform/byte_order.h"

namespace netcfg {

namespace {

constexpr uint32_t kLenMax = LAN_FRAME_TCP_MAX_LEN - 16;  // 4079

bool prefix_at(const uint8_t* p) {
  return plat::get_be32(p) == LAN_FRAME_HEAD;
}

// The phone-layout frame at p, whose len + 16 bytes are all there; its CRC already checked.
LAN_FRAME_S phone_frame(const uint8_t* p, uint32_t len) {
  // For len 24 the data is 16 bytes at offset 16, the CRC is at 32, the tail at 36 and the frame
  // ends at 40. len must be at least 8, or data_len would wrap.
  LAN_FRAME_S f{};
  f.head = plat::get_be32(p);
  f.fr_num = plat::get_be32(p + 4);
  f.fr_type = plat::get_be32(p + 8);
  f.len = len;
  f.data = p + 16;
  f.data_len = len - 8;
  f.crc = plat::get_be32(p + len + 8);
  f.tail = plat::get_be32(p + len + 12);
  return f;
}

bool crc_ok(const uint8_t* p, uint32_t len) {
  return hash_crc32(p, len + 8) == plat::get_be32(p + len + 8);
}

}  // namespace

// Returns how many bytes are used up; the caller keeps the rest for the next call. With a 40-byte
// frame and the first 60 bytes of an 80-byte one, on_frame runs once and the result is 40.
size_t lan_frame_scan(const uint8_t* buf, size_t n, LAN_FRAME_CB on_frame, void* arg) {
  size_t p = 0;
  while (n - p >= LAN_FRAME_MIN_LEN) {
    if (!prefix_at(buf + p)) {
      ++p;
      continue;
    }
    const uint32_t len = plat::get_be32(buf + p + 12);
    if (len < LAN_FRAME_LEN_MIN || len > kLenMax) {
      PR_ERR("lan data len is out of limit: %u", len);
      // Without a usable length the end of the frame is unknown, so the rest of the buffer is
      // given up.
      return n;
    }
    const size_t total = len + 16;
    if (n - p < total) break;  // completed by the next receive
    if (!crc_ok(buf + p, len)) {
      PR_ERR("crc check fails, frame dropped");
      p += total;
      continue;
    }
    const uint32_t tail = plat::get_be32(buf + p + total - 4);
    if (tail != LAN_FRAME_TAIL) {
      PR_ERR("recv tail:0x%x", tail);
      // The last 7 bytes are scanned again, so a head that starts in them is still found: after a
      // 40-byte frame at offset 0 the scan resumes at 33.
      p += total - 7;
      continue;
    }
    const LAN_FRAME_S f = phone_frame(buf + p, len);
    on_frame(&f, arg);
    p += total;
  }
  return p;
}

int lan_frame_open_datagram(const uint8_t* buf, size_t n, size_t max, LAN_FRAME_S* frame) {
  if (!buf || !frame) return -1;
  if (n < LAN_FRAME_MIN_LEN) {
    PR_ERR("Rev Data Too short %zu %d", n, LAN_FRAME_MIN_LEN);
    return -1;
  }
  const uint32_t len = plat::get_be32(buf + 12);
  // Added in 64 bits, as a len near the 32-bit limit would wrap to a small sum and pass.
  if (len < LAN_FRAME_LEN_MIN || static_cast<uint64_t>(len) + 16 > max) {
    PR_ERR("Frame is Too Big To Recv %llu", static_cast<unsigned long long>(len) + 16);
    return -1;
  }
  // A frame shorter than the datagram would leave the CRC to run over stale bytes.
  if (len + 16 != n) {
    PR_ERR("frame len %u does not match the datagram's %zu", len + 16, n);
    return -1;
  }
  if (!crc_ok(buf, len)) {
    PR_ERR("crc check fails, datagram dropped");
    return -1;
  }
  const uint32_t tail = plat::get_be32(buf + len + 12);
  if (tail != LAN_FRAME_TAIL) {
    PR_ERR("check tail fails:0x%x", tail);
    return -1;
  }
  *frame = phone_frame(buf, len);
  return 0;
}

}  // namespace netcfg

// For n = 16 the length field is 28: return code 4, data 16, CRC 4 and tail 4. The CRC covers the
// 36 bytes before it, so it is written after them.
uint8_t* __mlp_gw_send_da(uint32_t fr_num, uint32_t fr_type, uint32_t ret_code, const void* data,
                          uint32_t n, int* frame_len) {
  const uint32_t total = n + LAN_FRAME_DEV_OVERHEAD;
  auto* f = static_cast<uint8_t*>(Malloc(total));
  if (!f) {
    PR_ERR("Malloc Fails %u", total);
    return nullptr;
  }
  plat::put_be32(f, LAN_FRAME_HEAD);
  plat::put_be32(f + 4, fr_num);
  plat::put_be32(f + 8, fr_type);
  plat::put_be32(f + 12, n + 12);
  plat::put_be32(f + 16, ret_code);
  if (n) std::memcpy(f + 20, data, n);
  plat::put_be32(f + 20 + n, hash_crc32(f, 20 + n));
  plat::put_be32(f + 24 + n, LAN_FRAME_TAIL);
  if (frame_len) *frame_len = static_cast<int>(total);
  return f;
}

int encrpt_lan_msg(const uint8_t* data, uint32_t len, uint8_t** out, uint32_t* out_len,
                   const uint8_t key[16]) {
  const int r = aes128_ecb_encode(data, len, out, out_len, key);
  if (r != 0) PR_ERR("aes128_ecb_encode error:%d", r);
  return r;
}

int __lan_parse_data(const uint8_t* data, uint32_t len, const uint8_t key[16], char** out) {
  if (!out) return -2;
  *out = nullptr;
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  const int r = aes128_ecb_decode(data, len, &plain, &plain_len, key);
  if (r != 0) {
    PR_ERR("aes128_ecb_decode error:%d", r);
    return r;
  }
  // The text ends at its last "}": the padding and anything after it go.
  int32_t last = -1;
  // The last brace is taken, not the first, so nested objects stay whole.
  for (uint32_t i = 0; i < plain_len; ++i)
    if (plain[i] == '}') last = static_cast<int32_t>(i);
  if (last < 0) {
    PR_ERR("find last } fails %d", -1);
    aes128_free_data(plain);
    return -1;
  }
  plain[last + 1] = '\0';
  *out = reinterpret_cast<char*>(plain);
  return 0;
}
