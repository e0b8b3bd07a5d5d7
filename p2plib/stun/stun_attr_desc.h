// Attribute descriptor rows shared by the STUN message model, codec and dump.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2plib/stun/stun_msg.h"
#include "platform/byte_order.h"

enum stun_attr_kind {
  K_NONE,
  K_ADDR,
  K_XADDR,
  K_UINT,
  K_UINT64,
  K_STRING,
  K_BINARY,
  K_MSGINT,
  K_ERRCODE,
  K_UNKNOWN,
  K_EMPTY
};

// Decoder: value bytes of the attribute (len from the wire), the message's magic and id for XOR.
typedef int (*stun_attr_decoder)(uint16_t type, const uint8_t* value, unsigned len,
                                 const uint8_t* tsx_id, vexo_p2p_stun_attr_hdr** out);
// Encoder: writes header and value at buf with room bytes left; *written gets the bytes used.
typedef int (*stun_attr_encoder)(const vexo_p2p_stun_attr_hdr* a, uint32_t msg_magic,
                                 const uint8_t* tsx_id, uint8_t* buf, size_t room, size_t* written);
typedef vexo_p2p_stun_attr_hdr* (*stun_attr_cloner)(const vexo_p2p_stun_attr_hdr* a);
typedef void (*stun_attr_destroyer)(vexo_p2p_stun_attr_hdr* a);

struct stun_attr_desc {
  const char* name;
  stun_attr_kind kind;
  stun_attr_decoder decode;
  stun_attr_encoder encode;
  stun_attr_cloner clone;
  stun_attr_destroyer destroy;
};

// The row of a known type, else null.
const stun_attr_desc* find_attr_desc(int type);
// The binary coders used for attributes of unknown types that are kept.
extern const stun_attr_desc stun_binary_desc;

inline unsigned stun_pad4(unsigned n) {
  return (n + 3) & ~3u;
}
