/*
 * Converts STUN attributes between wire bytes and heap-allocated structs, and attaches those
 * structs to a message. Two tables map an attribute type to a row of decode, encode, clone and
 * destroy functions, and find_attr_desc picks the row; types without a row can be kept as binary.
 * Freeing and cloning use the same lookup, so hdr.type must keep matching the struct that was
 * allocated. The typed add functions build a struct and hand it to add_or_free, which stores it in
 * the message or releases it. The padding character is the only mutable state shared between
 * calls.
 */
#include <cstdlib>
#include <cstring>

#include "p2plib/base/codes.h"
#include "p2plib/stun/stun_attr_desc.h"
#include "p2plib/stun/stun_errors.h"
#include "platform/byte_order.h"

namespace {

// Filler that enc_string writes after a value to reach a 4-byte boundary. The other padding
// encoders write zeros whatever this is set to.
char g_padding_char = 0;

// ---- decoders -------------------------------------------------------------------------

template <typename T>
T* new_attr(uint16_t type, unsigned len) {
  // Zeroed memory matters: pointers and lengths inside T start out empty, so a destroyer can run
  // on an attribute whose optional parts were never filled in.
  auto* a = static_cast<T*>(misc_zalloc(sizeof(T)));
  if (a) {
    a->hdr.type = type;
    a->hdr.length = static_cast<uint16_t>(len);
  }
  return a;
}

// Shared by the plain and XOR address decoders; x says whether masking must be undone. The checks
// run before the allocation, so a rejected value leaves nothing to free. tsx is read only for an
// XOR-ed IPv6 address and must then hold 12 bytes.
int decode_addr_common(uint16_t type, const uint8_t* v, unsigned len, const uint8_t* tsx, bool x,
                       vexo_p2p_stun_attr_hdr** out) {
  if (len < 4) return VEXO_P2P_ESTUNINATTRLEN;
  const uint8_t fam = v[1];
  if (fam != 1 && fam != 2) return VEXO_P2P_EINVAF;
  // Four fixed bytes plus the address: 4 + 4 = 8 for IPv4 and 4 + 16 = 20 for IPv6. Trailing bytes
  // are not accepted.
  if ((fam == 1 && len != 8) || (fam == 2 && len != 20)) return VEXO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<vexo_p2p_stun_sockaddr_attr>(type, len);
  if (!a) return P2P_ENOMEM;
  a->xor_ed = x;
  uint16_t port = plat::get_be16(v + 2);
  uint8_t ip[16];
  memcpy(ip, v + 4, fam == 1 ? 4 : 16);
  if (x) {
    uint8_t cookie[4];
    plat::put_be32(cookie, VEXO_P2P_STUN_MAGIC);
    // port is in host order here, so it is XOR-ed as a number with the upper half of the cookie:
    // 0x3326 from the wire becomes 0x1234.
    port ^= 0x2112;
    for (int i = 0; i < 4; i++) ip[i] ^= cookie[i];
    // The cookie covers only the first 4 of the 16 IPv6 bytes; the other 12 are masked with the
    // transaction id.
    if (fam == 2)
      for (int i = 0; i < 12; i++) ip[4 + i] ^= tsx[i];
  }
  if (fam == 1) {
    a->sockaddr.family = VEXO_P2P_AF_INET;
    a->sockaddr.addr.ipv4.sin_family = AF_INET;
    a->sockaddr.addr.ipv4.sin_port = htons(port);
    memcpy(&a->sockaddr.addr.ipv4.sin_addr, ip, 4);
  } else {
    a->sockaddr.family = VEXO_P2P_AF_INET6;
    a->sockaddr.addr.ipv6.sin6_family = AF_INET6;
    a->sockaddr.addr.ipv6.sin6_port = htons(port);
    memcpy(&a->sockaddr.addr.ipv6.sin6_addr, ip, 16);
  }
  *out = &a->hdr;
  return 0;
}

int dec_addr(uint16_t t, const uint8_t* v, unsigned len, const uint8_t* tsx,
             vexo_p2p_stun_attr_hdr** out) {
  return decode_addr_common(t, v, len, tsx, false, out);
}
int dec_xaddr(uint16_t t, const uint8_t* v, unsigned len, const uint8_t* tsx,
              vexo_p2p_stun_attr_hdr** out) {
  return decode_addr_common(t, v, len, tsx, true, out);
}

int dec_uint(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
             vexo_p2p_stun_attr_hdr** out) {
  if (len != 4) return VEXO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<vexo_p2p_stun_uint_attr>(t, len);
  if (!a) return P2P_ENOMEM;
  // Kept as one host-order number, so packed fields are left to the reader: REQUESTED-TRANSPORT
  // for UDP (17) arrives as 0x11000000, with the protocol in the top byte.
  a->value = plat::get_be32(v);
  *out = &a->hdr;
  return 0;
}

int dec_uint64(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
               vexo_p2p_stun_attr_hdr** out) {
  if (len != 8) return VEXO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<vexo_p2p_stun_uint64_attr>(t, len);
  if (!a) return P2P_ENOMEM;
  // High word first: 00 00 00 01 00 00 00 02 becomes 0x0000000100000002. The cast has to come
  // before the shift, because a 32-bit value cannot be shifted by 32.
  a->value = (uint64_t(plat::get_be32(v)) << 32) | plat::get_be32(v + 4);
  *out = &a->hdr;
  return 0;
}

int dec_string(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
               vexo_p2p_stun_attr_hdr** out) {
  auto* a = new_attr<vexo_p2p_stun_string_attr>(t, len);
  if (!a) return P2P_ENOMEM;
  misc_memdup(&a->value, v, static_cast<int>(len));
  // A null ptr counts as out of memory only when there were bytes to copy; a zero-length string is
  // a valid attribute.
  if (len && !a->value.ptr) {
    free(a);
    return P2P_ENOMEM;
  }
  *out = &a->hdr;
  return 0;
}

// Builds a binary attribute with its own copy of v, which may be null when len is 0. marker is
// stored in a->magic: dec_binary passes 0, while dec_unknown_binary and the public add function
// pass the STUN magic, which vexo_p2p_stun_attr_clone requires before it copies a type that has no
// table row.
int binary_make(uint16_t t, const uint8_t* v, unsigned len, uint32_t marker,
                vexo_p2p_stun_attr_hdr** out) {
  auto* a = new_attr<vexo_p2p_stun_binary_attr>(t, len);
  if (!a) return P2P_ENOMEM;
  a->magic = marker;
  a->length = len;
  if (len) {
    a->data = static_cast<uint8_t*>(malloc(len));
    if (!a->data) {
      free(a);
      return P2P_ENOMEM;
    }
    memcpy(a->data, v, len);
  }
  *out = &a->hdr;
  return 0;
}

int dec_binary(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
               vexo_p2p_stun_attr_hdr** out) {
  return binary_make(t, v, len, 0, out);
}
int dec_unknown_binary(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
                       vexo_p2p_stun_attr_hdr** out) {
  return binary_make(t, v, len, VEXO_P2P_STUN_MAGIC, out);
}

int dec_msgint(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
               vexo_p2p_stun_attr_hdr** out) {
  // An HMAC-SHA1 digest is exactly 20 bytes. It is only stored here, since checking it takes the
  // key and the raw packet.
  if (len != 20) return VEXO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<vexo_p2p_stun_msgint_attr>(t, len);
  if (!a) return P2P_ENOMEM;
  memcpy(a->hmac, v, 20);
  *out = &a->hdr;
  return 0;
}

int dec_errcode(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
                vexo_p2p_stun_attr_hdr** out) {
  if (len < 4) return VEXO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<vexo_p2p_stun_errcode_attr>(t, len);
  if (!a) return P2P_ENOMEM;
  // The low three bits of the third byte are the hundreds and the fourth byte is the rest, so 4
  // and 20 give 420.
  a->err_code = (v[2] & 0x07) * 100 + v[3];
  misc_memdup(&a->reason, v + 4, static_cast<int>(len - 4));
  *out = &a->hdr;
  return 0;
}

int dec_unknown(uint16_t t, const uint8_t* v, unsigned len, const uint8_t*,
                vexo_p2p_stun_attr_hdr** out) {
  // Two bytes per listed type. An odd last byte is dropped, so a len of 5 gives a count of 2.
  const unsigned count = len / 2;
  if (count > VEXO_P2P_STUN_MAX_ATTR) return P2P_ETOOMANY;
  auto* a = new_attr<vexo_p2p_stun_unknown_attr>(t, len);
  if (!a) return P2P_ENOMEM;
  a->attr_count = static_cast<uint16_t>(count);
  for (unsigned i = 0; i < count; i++) a->attrs[i] = plat::get_be16(v + 2 * i);
  *out = &a->hdr;
  return 0;
}

int dec_empty(uint16_t t, const uint8_t*, unsigned len, const uint8_t*,
              vexo_p2p_stun_attr_hdr** out) {
  if (len != 0) return VEXO_P2P_ESTUNINATTRLEN;
  auto* a = new_attr<vexo_p2p_stun_empty_attr>(t, 0);
  if (!a) return P2P_ENOMEM;
  *out = &a->hdr;
  return 0;
}

// ---- encoders -------------------------------------------------------------------------

void put_hdr(uint8_t* buf, uint16_t type, uint16_t len) {
  plat::put_be16(buf, type);
  plat::put_be16(buf + 2, len);
}

// Serves both the ADDR and XADDR rows: a->xor_ed, not the attribute type, decides whether port and
// address are masked. Whoever fills the struct must set the flag to suit the type.
int enc_addr(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t* tsx, uint8_t* buf,
             size_t room, size_t* w) {
  const auto* a = reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(h);
  const bool v4 = a->sockaddr.family == VEXO_P2P_AF_INET;
  if (!v4 && a->sockaddr.family != VEXO_P2P_AF_INET6) return VEXO_P2P_EINVAF;
  const size_t alen = v4 ? 4 : 16;
  if (room < 8 + alen) return P2P_ETOOSMALL;
  put_hdr(buf, h->type, static_cast<uint16_t>(4 + alen));
  buf[4] = 0;
  buf[5] = v4 ? 1 : 2;
  uint16_t port = vexo_p2p_sockaddr_get_port(&a->sockaddr);
  uint8_t* ip = buf + 8;
  memcpy(ip,
         v4 ? static_cast<const void*>(&a->sockaddr.addr.ipv4.sin_addr)
            : static_cast<const void*>(&a->sockaddr.addr.ipv6.sin6_addr),
         alen);
  if (a->xor_ed) {
    // The cookie is fixed here even for messages that carry another magic.
    uint8_t cookie[4];
    plat::put_be32(cookie, VEXO_P2P_STUN_MAGIC);
    // Only the local port and the address copy in buf are masked, so the struct keeps the real
    // address. Port 0x1234 becomes 0x3326.
    port ^= 0x2112;
    for (int i = 0; i < 4; i++) ip[i] ^= cookie[i];
    if (!v4)
      for (int i = 0; i < 12; i++) ip[4 + i] ^= tsx[i];
  }
  plat::put_be16(buf + 6, port);
  *w = 8 + alen;
  return 0;
}

int enc_uint(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t*, uint8_t* buf, size_t room,
             size_t* w) {
  if (room < 8) return P2P_ETOOSMALL;
  put_hdr(buf, h->type, 4);
  plat::put_be32(buf + 4, reinterpret_cast<const vexo_p2p_stun_uint_attr*>(h)->value);
  *w = 8;
  return 0;
}

int enc_uint64(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t*, uint8_t* buf, size_t room,
               size_t* w) {
  if (room < 12) return P2P_ETOOSMALL;
  const uint64_t v = reinterpret_cast<const vexo_p2p_stun_uint64_attr*>(h)->value;
  put_hdr(buf, h->type, 8);
  plat::put_be32(buf + 4, static_cast<uint32_t>(v >> 32));
  plat::put_be32(buf + 8, static_cast<uint32_t>(v));
  *w = 12;
  return 0;
}

int enc_string(const vexo_p2p_stun_attr_hdr* h, uint32_t magic, const uint8_t*, uint8_t* buf,
               size_t room, size_t* w) {
  const auto* a = reinterpret_cast<const vexo_p2p_stun_string_attr*>(h);
  const unsigned len = static_cast<unsigned>(a->value.len);
  const unsigned padded = stun_pad4(len);
  // padded is the larger of the two lengths that may go into the 16-bit header, so it is the one
  // tested: a len of 65533 pads to 65536 and is refused.
  if (room < 4 + padded || padded > 0xFFFF) return P2P_ETOOSMALL;
  // RFC 3489 peers and SOFTWARE get the padded length in the header, as peers have always seen it.
  const bool exact = magic == VEXO_P2P_STUN_MAGIC && h->type != VEXO_P2P_STUN_ATTR_SOFTWARE;
  // For a 5-byte value this writes 5 when exact and 8 otherwise; the attribute takes 4 + 8 = 12
  // bytes either way.
  put_hdr(buf, h->type, static_cast<uint16_t>(exact ? len : padded));
  if (len) memcpy(buf + 4, a->value.ptr, len);
  // Where the header carries the padded length, these filler bytes count as part of the value the
  // peer reads.
  memset(buf + 4 + len, g_padding_char, padded - len);
  *w = 4 + padded;
  return 0;
}

int enc_binary(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t*, uint8_t* buf, size_t room,
               size_t* w) {
  const auto* a = reinterpret_cast<const vexo_p2p_stun_binary_attr*>(h);
  const unsigned padded = stun_pad4(a->length);
  if (room < 4 + padded || a->length > 0xFFFF) return P2P_ETOOSMALL;
  put_hdr(buf, h->type, static_cast<uint16_t>(a->length));
  if (a->length) memcpy(buf + 4, a->data, a->length);
  memset(buf + 4 + a->length, 0, padded - a->length);  // no stale bytes on the wire
  *w = 4 + padded;
  return 0;
}

int enc_msgint(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t*, uint8_t* buf, size_t room,
               size_t* w) {
  if (room < 24) return P2P_ETOOSMALL;
  put_hdr(buf, h->type, 20);
  // Writes whatever digest the struct holds, so the real one has to be in hmac beforehand or be
  // put into the buffer afterwards.
  memcpy(buf + 4, reinterpret_cast<const vexo_p2p_stun_msgint_attr*>(h)->hmac, 20);
  *w = 24;
  return 0;
}

int enc_errcode(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t*, uint8_t* buf,
                size_t room, size_t* w) {
  const auto* a = reinterpret_cast<const vexo_p2p_stun_errcode_attr*>(h);
  const unsigned rlen = static_cast<unsigned>(a->reason.len);
  const unsigned padded = stun_pad4(rlen);
  if (room < 8 + padded || rlen + 4 > 0xFFFF) return P2P_ETOOSMALL;
  put_hdr(buf, h->type, static_cast<uint16_t>(rlen + 4));
  buf[4] = buf[5] = 0;
  // Splits the code the way dec_errcode joins it: 420 becomes 4 and 20.
  buf[6] = static_cast<uint8_t>(a->err_code / 100);
  buf[7] = static_cast<uint8_t>(a->err_code % 100);
  if (rlen) memcpy(buf + 8, a->reason.ptr, rlen);
  memset(buf + 8 + rlen, 0, padded - rlen);
  *w = 8 + padded;
  return 0;
}

int enc_unknown(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t*, uint8_t* buf,
                size_t room, size_t* w) {
  const auto* a = reinterpret_cast<const vexo_p2p_stun_unknown_attr*>(h);
  const unsigned vlen = 2u * a->attr_count;
  // Three types make 6 value bytes, padded to 8: the header says 6 and 12 bytes are written in
  // total.
  const unsigned padded = stun_pad4(vlen);
  if (room < 4 + padded) return P2P_ETOOSMALL;
  put_hdr(buf, h->type, static_cast<uint16_t>(vlen));
  for (unsigned i = 0; i < a->attr_count; i++) plat::put_be16(buf + 4 + 2 * i, a->attrs[i]);
  memset(buf + 4 + vlen, 0, padded - vlen);
  *w = 4 + padded;
  return 0;
}

int enc_empty(const vexo_p2p_stun_attr_hdr* h, uint32_t, const uint8_t*, uint8_t* buf, size_t room,
              size_t* w) {
  if (room < 4) return P2P_ETOOSMALL;
  put_hdr(buf, h->type, 0);
  *w = 4;
  return 0;
}

// ---- cloners and destroyers -------------------------------------------------------------

template <typename T>
vexo_p2p_stun_attr_hdr* clone_plain(const vexo_p2p_stun_attr_hdr* h) {
  // A byte copy is enough only while T owns no separate memory; a struct that gains an owned
  // pointer needs its own cloner and destroyer. h must point at a whole T, since sizeof(T) bytes
  // are read from it.
  auto* a = static_cast<T*>(misc_zalloc(sizeof(T)));
  if (a) memcpy(a, h, sizeof(T));
  return a ? &a->hdr : nullptr;
}

vexo_p2p_stun_attr_hdr* clone_string(const vexo_p2p_stun_attr_hdr* h) {
  const auto* s = reinterpret_cast<const vexo_p2p_stun_string_attr*>(h);
  auto* a = static_cast<vexo_p2p_stun_string_attr*>(misc_zalloc(sizeof(vexo_p2p_stun_string_attr)));
  if (!a) return nullptr;
  a->hdr = s->hdr;
  misc_memdup(&a->value, s->value.ptr, s->value.len);
  if (s->value.len && !a->value.ptr) {
    free(a);
    return nullptr;
  }
  return &a->hdr;
}

vexo_p2p_stun_attr_hdr* clone_binary(const vexo_p2p_stun_attr_hdr* h) {
  const auto* b = reinterpret_cast<const vexo_p2p_stun_binary_attr*>(h);
  vexo_p2p_stun_attr_hdr* out = nullptr;
  // The marker is carried over, so the copy of an attribute with no table row can itself be
  // cloned.
  if (binary_make(h->type, b->data, b->length, b->magic, &out) != 0) return nullptr;
  out->length = h->length;
  return out;
}

vexo_p2p_stun_attr_hdr* clone_errcode(const vexo_p2p_stun_attr_hdr* h) {
  const auto* e = reinterpret_cast<const vexo_p2p_stun_errcode_attr*>(h);
  auto* a =
      static_cast<vexo_p2p_stun_errcode_attr*>(misc_zalloc(sizeof(vexo_p2p_stun_errcode_attr)));
  if (!a) return nullptr;
  a->hdr = e->hdr;
  a->err_code = e->err_code;
  misc_memdup(&a->reason, e->reason.ptr, e->reason.len);
  return &a->hdr;
}

void destroy_string(vexo_p2p_stun_attr_hdr* h) {
  misc_str_free(reinterpret_cast<vexo_p2p_stun_string_attr*>(h)->value);
  free(h);
}
void destroy_binary(vexo_p2p_stun_attr_hdr* h) {
  free(reinterpret_cast<vexo_p2p_stun_binary_attr*>(h)->data);
  free(h);
}
void destroy_errcode(vexo_p2p_stun_attr_hdr* h) {
  misc_str_free(reinterpret_cast<vexo_p2p_stun_errcode_attr*>(h)->reason);
  free(h);
}

// ---- descriptor tables --------------------------------------------------------------------

#define ADDR(n) \
  { n, K_ADDR, dec_addr, enc_addr, clone_plain<vexo_p2p_stun_sockaddr_attr>, nullptr }
#define XADDR(n) \
  { n, K_XADDR, dec_xaddr, enc_addr, clone_plain<vexo_p2p_stun_sockaddr_attr>, nullptr }
#define UINT(n) \
  { n, K_UINT, dec_uint, enc_uint, clone_plain<vexo_p2p_stun_uint_attr>, nullptr }
#define UINT64(n) \
  { n, K_UINT64, dec_uint64, enc_uint64, clone_plain<vexo_p2p_stun_uint64_attr>, nullptr }
// Strings, binaries and error codes own a second allocation, so their rows name a destroyer. A
// null destroyer tells vexo_p2p_stun_attr_free that free alone will do.
#define STRING(n) \
  { n, K_STRING, dec_string, enc_string, clone_string, destroy_string }
#define BINARY(n) \
  { n, K_BINARY, dec_binary, enc_binary, clone_binary, destroy_binary }
#define MSGINT(n) \
  { n, K_MSGINT, dec_msgint, enc_msgint, clone_plain<vexo_p2p_stun_msgint_attr>, nullptr }
#define ERRCODE(n) \
  { n, K_ERRCODE, dec_errcode, enc_errcode, clone_errcode, destroy_errcode }
#define UNKNOWN(n) \
  { n, K_UNKNOWN, dec_unknown, enc_unknown, clone_plain<vexo_p2p_stun_unknown_attr>, nullptr }
#define EMPTY(n) \
  { n, K_EMPTY, dec_empty, enc_empty, clone_plain<vexo_p2p_stun_empty_attr>, nullptr }
// Fills a gap so that later rows keep their index. The null decode is what makes find_attr_desc
// report the type as unknown.
#define NONE \
  { nullptr, K_NONE, nullptr, nullptr, nullptr, nullptr }

// Indexed directly by attribute type, so the filler rows without a number count too: removing one
// would give the types after it the wrong coders.
constexpr stun_attr_desc mandatory_attr_desc[] = {
    /* 0x0000 */ NONE,
    /* 0x0001 */ ADDR("MAPPED-ADDRESS"),
    /* 0x0002 */ ADDR("RESPONSE-ADDRESS"),
    /* 0x0003 */ UINT("CHANGE-REQUEST"),
    /* 0x0004 */ ADDR("SOURCE-ADDRESS"),
    /* 0x0005 */ ADDR("CHANGED-ADDRESS"),
    /* 0x0006 */ STRING("USERNAME"),
    /* 0x0007 */ STRING("PASSWORD"),
    /* 0x0008 */ MSGINT("MESSAGE-INTEGRITY"),
    /* 0x0009 */ ERRCODE("ERROR-CODE"),
    /* 0x000A */ UNKNOWN("UNKNOWN-ATTRIBUTES"),
    /* 0x000B */ ADDR("REFLECTED-FROM"),
    /* 0x000C */ UINT("CHANNEL-NUMBER"),
    /* 0x000D */ UINT("LIFETIME"),
    /* 0x000E */ NONE,
    /* 0x000F */ UINT("MAGIC-COOKIE"),
    /* 0x0010 */ UINT("BANDWIDTH"),
    /* 0x0011 */ NONE,
    /* 0x0012 */ XADDR("XOR-PEER-ADDRESS"),
    /* 0x0013 */ BINARY("DATA"),
    /* 0x0014 */ STRING("REALM"),
    /* 0x0015 */ STRING("NONCE"),
    /* 0x0016 */ XADDR("XOR-RELAYED-ADDRESS"),
    /* 0x0017 */ UINT("REQUESTED-ADDRESS-FAMILY"),
    /* 0x0018 */ UINT("EVEN-PORT"),
    /* 0x0019 */ UINT("REQUESTED-TRANSPORT"),
    /* 0x001A */ EMPTY("DONT-FRAGMENT"),
    /* 0x001B */ NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 0x0020 */ XADDR("XOR-MAPPED-ADDRESS"),
    /* 0x0021 */ UINT("TIMER-VAL"),
    /* 0x0022 */ UINT64("RESERVATION-TOKEN"),
    /* 0x0023 */ XADDR("XOR-REFLECTED-FROM"),
    /* 0x0024 */ UINT("PRIORITY"),
    /* 0x0025 */ EMPTY("USE-CANDIDATE"),
    /* 0x0026 */ NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 0x0030 */ UINT("ICMP"),
    /* 0x0031 */ NONE,
};
// The extra one is the closing NONE row, which sits at the end index itself.
static_assert(sizeof mandatory_attr_desc / sizeof mandatory_attr_desc[0] ==
              VEXO_P2P_STUN_ATTR_END_MANDATORY_ATTR + 1);

// Indexed by type minus the start of the range: 0x8028 - 0x8021 = 7, the FINGERPRINT row.
constexpr stun_attr_desc extended_attr_desc[] = {
    /* 0x8021 */ NONE,
    /* 0x8022 */ STRING("SOFTWARE"),
    /* 0x8023 */ ADDR("ALTERNATE-SERVER"),
    /* 0x8024 */ UINT("REFRESH-INTERVAL"),
    /* 0x8025 */ NONE,
    NONE,
    NONE,
    /* 0x8028 */ UINT("FINGERPRINT"),
    /* 0x8029 */ UINT64("ICE-CONTROLLED"),
    /* 0x802A */ UINT64("ICE-CONTROLLING"),
};
static_assert(sizeof extended_attr_desc / sizeof extended_attr_desc[0] ==
              VEXO_P2P_STUN_ATTR_END_EXTENDED_ATTR - VEXO_P2P_STUN_ATTR_START_EXTENDED_ATTR);

static_assert(mandatory_attr_desc[VEXO_P2P_STUN_ATTR_END_MANDATORY_ATTR].decode == nullptr);
// The size check would miss a row added in one place and dropped in another; this ties one row to
// its constant.
static_assert(mandatory_attr_desc[VEXO_P2P_STUN_ATTR_USE_CANDIDATE].decode == dec_empty);

}  // namespace

// Fallback row for types the tables do not know; its decoder marks the attribute with the STUN
// magic. The extern declaration in the header gives this const external linkage, which it would
// not have by default.
const stun_attr_desc stun_binary_desc = {"???",      K_BINARY,     dec_unknown_binary,
                                         enc_binary, clone_binary, destroy_binary};

const stun_attr_desc* find_attr_desc(int type) {
  const stun_attr_desc* d = nullptr;
  if (type >= 0 && type < VEXO_P2P_STUN_ATTR_END_MANDATORY_ATTR)
    d = &mandatory_attr_desc[type];
  else if (type >= VEXO_P2P_STUN_ATTR_START_EXTENDED_ATTR &&
           type < VEXO_P2P_STUN_ATTR_END_EXTENDED_ATTR)
    d = &extended_attr_desc[type - VEXO_P2P_STUN_ATTR_START_EXTENDED_ATTR];
  // A type within range can still be a gap, and callers get the same null for it as for a type out
  // of range.
  return (d && d->decode) ? d : nullptr;
}

// ---- model API -------------------------------------------------------------------------

char vexo_p2p_stun_set_padding_char(char c) {
  // The setting is global and affects strings encoded from now on in any message. Returning the
  // old value lets a caller restore it.
  const char old = g_padding_char;
  g_padding_char = c;
  return old;
}

const char* vexo_p2p_stun_get_attr_name(int type) {
  const stun_attr_desc* d = find_attr_desc(type);
  return d ? d->name : "???";
}

void vexo_p2p_stun_attr_free(vexo_p2p_stun_attr_hdr* a) {
  if (!a) return;
  // The type alone decides how the memory is released, so overwriting it with a type of another
  // kind would leak the value or free a wrong pointer.
  const stun_attr_desc* d = find_attr_desc(a->type);
  if (!d) d = &stun_binary_desc;  // an unknown type is kept as binary
  if (d->destroy)
    d->destroy(a);
  else
    free(a);
}

vexo_p2p_stun_attr_hdr* vexo_p2p_stun_attr_clone(const vexo_p2p_stun_attr_hdr* a) {
  if (!a) return nullptr;
  const stun_attr_desc* d = find_attr_desc(a->type);
  if (d) return d->clone(a);
  // With no row, the marker set by binary_make is the only evidence that this is a binary
  // attribute. Without it the result is null, which vexo_p2p_stun_msg_add_attr2 reports as out of
  // memory.
  const auto* b = reinterpret_cast<const vexo_p2p_stun_binary_attr*>(a);
  if (b->magic == VEXO_P2P_STUN_MAGIC) return clone_binary(a);
  return nullptr;
}

// On success the message keeps the pointer itself, not a copy. On an error the attribute still
// belongs to the caller, who has to free it. Duplicate types are accepted and stay in the order
// added.
int vexo_p2p_stun_msg_add_attr(vexo_p2p_stun_msg* msg, vexo_p2p_stun_attr_hdr* attr) {
  if (!msg || !attr) return VEXO_P2P_EINSTUNMSG;
  if (msg->attr_count >= VEXO_P2P_STUN_MAX_ATTR) return P2P_ETOOMANY;
  msg->attr[msg->attr_count++] = attr;
  return 0;
}

// Stores a clone, so attr stays with the caller whatever the result.
int vexo_p2p_stun_msg_add_attr2(vexo_p2p_stun_msg* msg, const vexo_p2p_stun_attr_hdr* attr) {
  if (!msg || !attr) return VEXO_P2P_EINSTUNMSG;
  if (msg->attr_count >= VEXO_P2P_STUN_MAX_ATTR) return P2P_ETOOMANY;
  vexo_p2p_stun_attr_hdr* c = vexo_p2p_stun_attr_clone(attr);
  if (!c) return P2P_ENOMEM;
  msg->attr[msg->attr_count++] = c;
  return 0;
}

// Returns the first match at or after index start, still owned by the message. A start past the
// end gives null, and a later duplicate is found by starting beyond the earlier match.
vexo_p2p_stun_attr_hdr* vexo_p2p_stun_msg_find_attr(const vexo_p2p_stun_msg* msg, int type,
                                                    unsigned start) {
  if (!msg) return nullptr;
  for (unsigned i = start; i < msg->attr_count; i++)
    if (msg->attr[i]->type == type) return msg->attr[i];
  return nullptr;
}

namespace {
// Last step of the typed add functions, which takes over a whether or not it can be stored. A null
// a means the allocation failed and becomes P2P_ENOMEM, so callers need no check of their own; if
// the message is full, the attribute is freed here.
int add_or_free(vexo_p2p_stun_msg* msg, vexo_p2p_stun_attr_hdr* a) {
  if (!a) return P2P_ENOMEM;
  const int r = vexo_p2p_stun_msg_add_attr(msg, a);
  if (r) vexo_p2p_stun_attr_free(a);
  return r;
}
}  // namespace

int vexo_p2p_stun_msg_add_sockaddr_attr(vexo_p2p_stun_msg* msg, int type, int xor_ed,
                                        const vexo_p2p_sockaddr* addr) {
  if (!msg || !addr) return VEXO_P2P_EINSTUNMSG;
  auto* a = new_attr<vexo_p2p_stun_sockaddr_attr>(static_cast<uint16_t>(type), 0);
  if (a) {
    a->xor_ed = xor_ed ? 1 : 0;
    vexo_p2p_sockaddr_copy(&a->sockaddr, addr);
    // The value length enc_addr will produce: four fixed bytes plus 16 or 4 address bytes.
    a->hdr.length = addr->family == VEXO_P2P_AF_INET6 ? 20 : 8;
  }
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

int vexo_p2p_stun_msg_add_string_attr(vexo_p2p_stun_msg* msg, int type, const char* value,
                                      int len) {
  if (!msg) return VEXO_P2P_EINSTUNMSG;
  auto* a = new_attr<vexo_p2p_stun_string_attr>(static_cast<uint16_t>(type), 0);
  if (a) {
    // A null value is taken as an empty string, whatever len says.
    misc_memdup(&a->value, value, value ? len : 0);
    a->hdr.length = static_cast<uint16_t>(a->value.len);
    // a is reset so that add_or_free reports out of memory instead of storing a freed pointer.
    if (value && len > 0 && !a->value.ptr) {
      free(a);
      a = nullptr;
    }
  }
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

int vexo_p2p_stun_msg_add_uint_attr(vexo_p2p_stun_msg* msg, int type, uint32_t value) {
  if (!msg) return VEXO_P2P_EINSTUNMSG;
  auto* a = new_attr<vexo_p2p_stun_uint_attr>(static_cast<uint16_t>(type), 4);
  if (a) a->value = value;
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

int vexo_p2p_stun_msg_add_uint64_attr(vexo_p2p_stun_msg* msg, int type, uint64_t value) {
  if (!msg) return VEXO_P2P_EINSTUNMSG;
  auto* a = new_attr<vexo_p2p_stun_uint64_attr>(static_cast<uint16_t>(type), 8);
  if (a) a->value = value;
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

// Adds a placeholder whose hmac is still zero from new_attr: the digest covers the message bytes
// in front of it, so it cannot be computed before those are encoded.
int vexo_p2p_stun_msg_add_msgint_attr(vexo_p2p_stun_msg* msg) {
  if (!msg) return VEXO_P2P_EINSTUNMSG;
  auto* a = new_attr<vexo_p2p_stun_msgint_attr>(VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 20);
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

int vexo_p2p_stun_msg_add_errcode_attr(vexo_p2p_stun_msg* msg, int code, const char* reason) {
  if (!msg) return VEXO_P2P_EINSTUNMSG;
  auto* a = new_attr<vexo_p2p_stun_errcode_attr>(VEXO_P2P_STUN_ATTR_ERROR_CODE, 4);
  if (a) {
    a->err_code = code;
    if (reason) misc_memdup(&a->reason, reason, static_cast<int>(strlen(reason)));
    // With a null reason the length stays 4; a 9-character text gives 13.
    a->hdr.length = static_cast<uint16_t>(4 + a->reason.len);
  }
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

int vexo_p2p_stun_msg_add_unknown_attr(vexo_p2p_stun_msg* msg, unsigned count,
                                       const uint16_t* types) {
  if (!msg || (count && !types)) return VEXO_P2P_EINSTUNMSG;
  if (count > 31) return P2P_EINVAL;
  auto* a = new_attr<vexo_p2p_stun_unknown_attr>(VEXO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 2 * count);
  if (a) {
    a->attr_count = static_cast<uint16_t>(count);
    for (unsigned i = 0; i < count; i++) a->attrs[i] = types[i];
  }
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

// Copies data, so the caller's buffer need not outlive the call. The STUN magic marker lets the
// attribute be cloned even when type has no table row.
int vexo_p2p_stun_msg_add_binary_attr(vexo_p2p_stun_msg* msg, int type, const uint8_t* data,
                                      unsigned len) {
  if (!msg || (len && !data)) return VEXO_P2P_EINSTUNMSG;
  vexo_p2p_stun_attr_hdr* a = nullptr;
  if (binary_make(static_cast<uint16_t>(type), data, len, VEXO_P2P_STUN_MAGIC, &a) != 0)
    return P2P_ENOMEM;
  return add_or_free(msg, a);
}

int vexo_p2p_stun_msg_add_empty_attr(vexo_p2p_stun_msg* msg, int type) {
  if (!msg) return VEXO_P2P_EINSTUNMSG;
  auto* a = new_attr<vexo_p2p_stun_empty_attr>(static_cast<uint16_t>(type), 0);
  return add_or_free(msg, a ? &a->hdr : nullptr);
}

// Returns 0 for null or for a length other than 8. A stored 0 looks the same, so the result does
// not tell whether the attribute was present.
uint64_t vexo_p2p_stun_uint64_attr_value(const vexo_p2p_stun_attr_hdr* attr) {
  if (!attr || attr->length != 8) return 0;
  return reinterpret_cast<const vexo_p2p_stun_uint64_attr*>(attr)->value;
}
