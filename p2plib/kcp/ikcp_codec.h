// The 24-byte little-endian KCP segment header, bytes in and out.
#pragma once
#include <cstdint>

struct ikcp_wire_hdr {
  uint32_t conv;
  uint8_t cmd;
  uint8_t frg;
  uint16_t wnd;
  uint32_t ts, sn, una, len;
};

void ikcp_encode_hdr(uint8_t* p, const ikcp_wire_hdr& h);
ikcp_wire_hdr ikcp_decode_hdr(const uint8_t* p);
