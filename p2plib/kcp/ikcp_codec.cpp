#include "p2plib/kcp/ikcp_codec.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void ikcp_encode_hdr(uint8_t* p, const ikcp_wire_hdr& h) {
  put32(p, h.conv);
  p[4] = h.cmd;
  p[5] = h.frg;
  p[6] = static_cast<uint8_t>(h.wnd);
  p[7] = static_cast<uint8_t>(h.wnd >> 8);
  put32(p + 8, h.ts);
  put32(p + 12, h.sn);
  put32(p + 16, h.una);
  put32(p + 20, h.len);
}

ikcp_wire_hdr ikcp_decode_hdr(const uint8_t* p) {
  ikcp_wire_hdr h;
  h.conv = get32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = static_cast<uint16_t>(p[6] | (p[7] << 8));
  h.ts = get32(p + 8);
  h.sn = get32(p + 12);
  h.una = get32(p + 16);
  h.len = get32(p + 20);
  return h;
}
