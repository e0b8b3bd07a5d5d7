/*
 * Recognises RTCP packets, checks and splits them, expands NACK feedback into sequence numbers and
 * writes RTCP headers. The payload found by rtcp_parse_packet begins with the SSRC fields that
 * rtcp_parse_nack expects. No state is kept between calls.
 */
#include "p2plib/rtp/rtcp.h"

#include <cstdlib>

#include "p2plib/base/log.h"
#include "platform/byte_order.h"

namespace {

constexpr int kRtcpVersion = 2;
constexpr int kNackLostPerItem = 17;  // the PID and the 16 bits of its mask

}  // namespace

// RTP carries version 2 as well, so the second byte decides: RTP payload type 96 with the marker
// bit reads 224 and is refused.
int rtc_is_rtcp(const void* pkt, int len) {
  const auto* p = static_cast<const uint8_t*>(pkt);
  if (!p || len < 4 || (p[0] >> 6) != 2) return 0;
  const uint8_t pt = p[1];
  return (pt == 192 || pt == 195 || (pt >= 200 && pt <= 207)) ? 1 : 0;
}

int rtcp_parse_packet(const void* pkt, int len, rtcp_header_t* hdr, rtcp_payload_t* payload,
                      uint32_t* padding) {
  const auto* p = static_cast<const uint8_t*>(pkt);
  if (!p || len < 4) {
    P2P_LOGW("Too little data for RTCP\n");
    return -1;
  }
  rtcp_header_t h{static_cast<uint8_t>(p[0] >> 6), static_cast<uint8_t>((p[0] >> 5) & 1),
                  static_cast<uint8_t>(p[0] & 0x1F), p[1], plat::get_be16(p + 2)};
  if (h.version != kRtcpVersion) {
    P2P_LOGW("Invalid RTCP header: Version must be %d\n", kRtcpVersion);
    return -1;
  }
  // The length field counts 32-bit words after the first: 7 means 28 bytes here and 32 in total.
  uint32_t plen = uint32_t{h.length} * 4;
  if (static_cast<uint32_t>(len) < plen + 4) {
    P2P_LOGW(
        "Buffer too small (%d bytes) to fit an rtcp packet with a header and payload %u bytes.\n",
        len, plen);
    return -1;
  }
  uint32_t pad = 0;
  if (h.padding) {
    if (h.length == 0) {
      P2P_LOGW("Invalid RTCP header: Padding bit set but 0 payload size specified.\n");
      return -1;
    }
    // The last byte holds the padding count, itself included. The return value still covers the
    // padding, so it leads to the next packet of a compound.
    pad = p[plen + 4 - 1];
    if (pad == 0 || pad > plen) {
      P2P_LOGW("Invalid RTCP header: padding bytes (%u), while packet payload size is %u bytes.\n",
               pad, plen);
      return -1;
    }
    plen -= pad;
  }
  if (hdr) *hdr = h;
  if (payload) *payload = rtcp_payload_t{p + 4, plen};
  if (padding) *padding = pad;
  return static_cast<int>(4 + plen + pad);
}

// On success with a list given, the caller frees the array. PID 100 with mask 0005 hex yields 100,
// 101 and 103.
int rtcp_parse_nack(const void* payload, int len, rtcp_ssrc_pair_t* ssrcs, uint16_t** list) {
  const auto* p = static_cast<const uint8_t*>(payload);
  if (list) *list = nullptr;
  if (!p || len < 12) {
    P2P_LOGW("Payload length %u is too small for a Nack.\n",
             static_cast<unsigned>(len < 0 ? 0 : len));
    return -1;
  }
  if (ssrcs) *ssrcs = rtcp_ssrc_pair_t{plat::get_be32(p), plat::get_be32(p + 4)};
  const int items = (len - 8) / 4;
  auto* lost = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * kNackLostPerItem * items));
  if (!lost) return -1;
  int n = 0;
  auto add = [&](uint16_t seq) {
    for (int i = 0; i < n; i++)
      if (lost[i] == seq) return;
    lost[n++] = seq;
    P2P_LOGT("lost packet seq=%u\n", seq);
  };
  for (int i = 0; i < items; i++) {
    const uint8_t* item = p + 8 + 4 * i;
    const uint16_t pid = plat::get_be16(item);
    const uint16_t blp = plat::get_be16(item + 2);
    add(pid);
    for (int b = 0; b < 16; b++)
      if (blp & (1u << b)) add(static_cast<uint16_t>(pid + 1 + b));
  }
  if (list) {
    *list = lost;
  } else {
    std::free(lost);
  }
  return n;
}

// len_bytes excludes these four bytes and should be a multiple of 4: 12 is written as 3.
int rtcp_build_header(void* buf, int count, int type, int len_bytes) {
  auto* p = static_cast<uint8_t*>(buf);
  p[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
  p[1] = static_cast<uint8_t>(type);
  const int words = len_bytes / 4;
  p[2] = static_cast<uint8_t>(words >> 8);
  p[3] = static_cast<uint8_t>(words);
  return 4;
}
