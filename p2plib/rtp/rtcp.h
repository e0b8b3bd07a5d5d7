// RTCP recognition, common-header validation and generic NACK expansion (RFC 3550, RFC 4585).
#pragma once
#include <cstdint>

struct rtcp_header_t {
  uint8_t version;
  uint8_t padding;
  uint8_t count;
  uint8_t type;
  uint16_t length;  // in 32-bit words, host order
};

struct rtcp_payload_t {
  const uint8_t* data;
  uint32_t len;
};

struct rtcp_ssrc_pair_t {
  uint32_t sender;
  uint32_t media;
};

int rtc_is_rtcp(const void* pkt, int len);
// Total packet length (4 + payload + padding), or -1.
int rtcp_parse_packet(const void* pkt, int len, rtcp_header_t* hdr, rtcp_payload_t* payload,
                      uint32_t* padding);
// Number of lost sequence numbers; *list is allocated for the caller (free()), null when none.
int rtcp_parse_nack(const void* payload, int len, rtcp_ssrc_pair_t* ssrcs, uint16_t** list);
int rtcp_build_header(void* buf, int count, int type, int len_bytes);
