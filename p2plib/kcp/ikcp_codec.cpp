/*
 * Packs and unpacks the segment header field by field at fixed offsets, so struct padding never
 * reaches the wire; neither function checks a length, so p must span 24 bytes.
 */
#include "p2plib/kcp/ikcp_codec.h"

#include "platform/byte_order.h"

void ikcp_encode_hdr(uint8_t* p, const ikcp_wire_hdr& h) {
  plat::put_le32(p, h.conv);
  p[4] = h.cmd;
  p[5] = h.frg;
  p[6] = static_cast<uint8_t>(h.wnd);
  p[7] = static_cast<uint8_t>(h.wnd >> 8);
  plat::put_le32(p + 8, h.ts);
  plat::put_le32(p + 12, h.sn);
  plat::put_le32(p + 16, h.una);
  plat::put_le32(p + 20, h.len);
}

ikcp_wire_hdr ikcp_decode_hdr(const uint8_t* p) {
  ikcp_wire_hdr h;
  h.conv = plat::get_le32(p);
  h.cmd = p[4];
  h.frg = p[5];
  // Low byte first: 0x34 then 0x12 gives 0x1234.
  h.wnd = static_cast<uint16_t>(p[6] | (p[7] << 8));
  h.ts = plat::get_le32(p + 8);
  h.sn = plat::get_le32(p + 12);
  h.una = plat::get_le32(p + 16);
  h.len = plat::get_le32(p + 20);
  return h;
}
