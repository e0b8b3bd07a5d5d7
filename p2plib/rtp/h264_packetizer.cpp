/*
 * Splits an H.264 buffer at its start codes and writes each NAL unit into pool packets linked to
 * the caller's chain. The main loop finds a unit, picks the single-packet or the fragmented form
 * by size, and goes on where that unit stopped. Packets are linked before they are filled, so
 * after a failure the chain's owner can free them all.
 */
#include "p2plib/rtp/h264_packetizer.h"

#include <cstring>

#include "p2plib/base/log.h"

namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr int kRetransBudget = 3;

// At least three bytes must remain, so the test never reads past end.
const uint8_t* find_start_code(const uint8_t* p, const uint8_t* end) {
  for (; end - p >= 3; p++)
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  return nullptr;
}

// A fresh packet from the pool, linked at the chain's tail; null when the pool is empty.
rtc_packet_t* take_packet(vexo_p2p_memory_pool_t* pool, rtc_link_t* chain, int payload_len) {
  void* block = vexo_p2p_memory_pool_allocate(pool);
  if (!block) return nullptr;
  auto* pkt = static_cast<rtc_packet_t*>(block);
  // A pool block may have been used before, so the old record is wiped; the bytes behind it are
  // left as they are.
  std::memset(pkt, 0, sizeof *pkt);
  pkt->capacity = pool->block_size;
  pkt->rtp_hdr_len = 12;
  pkt->extra_len = 0;
  pkt->payload_len = payload_len;
  pkt->total_len = 12 + payload_len;
  pkt->retrans_budget = kRetransBudget;
  rtc_link_init(&pkt->link);
  rtc_link_append(chain, &pkt->link);
  return pkt;
}

}  // namespace

// The unit's first byte goes to header and is not part of start to stop. For 00 00 00 01 67 AA 00
// 00 00 01 68 the first call gives header 67 and the one byte AA, and stops at offset 6.
int h264_find_next_nal_unit(const uint8_t* p, const uint8_t* end, const uint8_t** start,
                            const uint8_t** stop, uint8_t* header) {
  const uint8_t* sc = find_start_code(p, end);
  if (!sc) {
    P2P_LOGW("find next nal unit failed: can find nal start\n");
    return -1;
  }
  const uint8_t* hdr = sc + 3;
  if (hdr >= end) {
    P2P_LOGW("find next nal unit failed: can find nal header\n");
    return -1;
  }
  *header = *hdr;
  *start = hdr + 1;
  const uint8_t* q = find_start_code(*start, end);
  if (!q) {
    *stop = end;
  } else if (q > *start && q[-1] == 0) {
    *stop = q - 1;  // the leading zero of a four-byte start code
  } else {
    *stop = q;
  }
  return 0;
}

// The payload is an aggregation header, a 16-bit size, the unit's header and its body. The size
// counts that header: n = 300 gives 301, sent as 01 2D.
int h264_packetize_nal_stapa(const uint8_t* payload, int n, uint8_t header, rtc_link_t* chain,
                             vexo_p2p_memory_pool_t* pool) {
  rtc_packet_t* pkt = take_packet(pool, chain, n + 4);
  if (!pkt) {
    P2P_LOGE("packetize nal stapa failed: allocate memory\n");
    return -1;
  }
  if (pkt->capacity < RTC_PACKET_HEAD + n + 4) return -1;
  uint8_t* out = rtc_packet_payload(pkt);
  out[0] = static_cast<uint8_t>((header & 0xE0) | kStapA);
  out[1] = static_cast<uint8_t>((n + 1) >> 8);
  out[2] = static_cast<uint8_t>(n + 1);
  out[3] = header;
  if (n) std::memcpy(out + 4, payload, static_cast<size_t>(n));
  P2P_LOGT("stapa rtp payload: %02hhx %02hhx %02hhx %02hhx...[%d]\n", out[0], out[1], out[2],
           out[3], n + 4);
  return 1;
}

int h264_packetize_nal_fua(const uint8_t* payload, int n, uint8_t header, rtc_link_t* chain,
                           vexo_p2p_memory_pool_t* pool) {
  // Rounds up: 3000 bytes make 3 fragments of 1190, 1190 and 620.
  const int k = n / H264_MAX_RTP_PAYLOAD + (n % H264_MAX_RTP_PAYLOAD ? 1 : 0);
  for (int i = 0; i < k; i++) {
    const int size = i == k - 1 ? n - H264_MAX_RTP_PAYLOAD * (k - 1) : H264_MAX_RTP_PAYLOAD;
    rtc_packet_t* pkt = take_packet(pool, chain, size + 2);
    if (!pkt) {
      P2P_LOGE("packetize nal fua failed: allocate memory\n");
      return -1;
    }
    if (pkt->capacity < RTC_PACKET_HEAD + size + 2) return -1;
    uint8_t* out = rtc_packet_payload(pkt);
    out[0] = static_cast<uint8_t>((header & 0xE0) | kFuA);
    // The unit's own header byte is not sent; the receiver rebuilds it from these two. Header 65
    // hex gives 7C first, then 85 on the first fragment, 05 in between and 45 on the last.
    out[1] = static_cast<uint8_t>((header & 0x1F) | (i == 0 ? 0x80 : 0) | (i == k - 1 ? 0x40 : 0));
    std::memcpy(out + 2, payload + static_cast<size_t>(i) * H264_MAX_RTP_PAYLOAD,
                static_cast<size_t>(size));
  }
  return k;
}

int h264_packetize_nal(const uint8_t* payload, int n, uint8_t header, rtc_link_t* chain,
                       vexo_p2p_memory_pool_t* pool) {
  P2P_LOGT("h264 packetize nal: %p:%d\n", static_cast<const void*>(payload), n);
  // More than 1190 bytes means at least two fragments, so the start and end bits never meet in
  // one.
  if (n > H264_MAX_RTP_PAYLOAD) return h264_packetize_nal_fua(payload, n, header, chain, pool);
  return h264_packetize_nal_stapa(payload, n, header, chain, pool);
}

int vexo_p2p_h264_packetize(const uint8_t* data, int len, rtc_link_t* chain,
                            vexo_p2p_memory_pool_t* pool) {
  if (!data || len <= 0 || !chain || !pool) return -1;
  const uint8_t* p = data;
  const uint8_t* end = data + len;
  int total = 0;
  while (p < end) {
    const uint8_t *start, *stop;
    uint8_t header;
    if (h264_find_next_nal_unit(p, end, &start, &stop, &header) != 0) {
      P2P_LOGE("h264 packetize failed: find next nal unit failed\n");
      return -1;
    }
    const int made = h264_packetize_nal(start, static_cast<int>(stop - start), header, chain, pool);
    if (made < 0) {
      P2P_LOGE("h264 packetize failed: packetize nal failed\n");
      return -1;
    }
    total += made;
    // stop lies beyond p, so the loop always advances.
    p = stop;
  }
  return total;
}
