// STUN message model of the library: records, attributes, encode, check, decode, responses, dump.
#pragma once
#include <cstddef>
#include <cstdint>

#include "p2plib/addr/sockaddr.h"
#include "p2plib/mem/heap.h"

// Also marks binary records that encode may write without a descriptor.
constexpr uint32_t VEXO_P2P_STUN_MAGIC = 0x2112A442;
// Bounds both the attribute array of a message and the list in an unknown-attributes record;
// decode refuses a message with more.
constexpr int VEXO_P2P_STUN_MAX_ATTR = 32;
// Type 2, length 2, magic 4 and transaction id 12 bytes; the length field in the header doesn't
// count these 20.
constexpr int VEXO_P2P_STUN_HDR_LEN = 20;

// Bit flags for check and decode; encode takes no options and refuses a nonzero value.
enum {
  // The packet must be exactly one message. Without this flag bytes may follow it, as when reading
  // from a stream.
  VEXO_P2P_STUN_OPT_DATAGRAM = 1,
  // Makes decode run vexo_p2p_stun_msg_check first, passing the same options on.
  VEXO_P2P_STUN_OPT_CHECK = 2,
  VEXO_P2P_STUN_OPT_NO_FINGERPRINT = 8,
};

enum {
  VEXO_P2P_STUN_BINDING_METHOD = 1,
  VEXO_P2P_STUN_SHARED_SECRET_METHOD = 2,
  VEXO_P2P_STUN_ALLOCATE_METHOD = 3,
  VEXO_P2P_STUN_REFRESH_METHOD = 4,
  VEXO_P2P_STUN_SEND_METHOD = 6,
  VEXO_P2P_STUN_DATA_METHOD = 7,
  VEXO_P2P_STUN_CREATE_PERM_METHOD = 8,
  VEXO_P2P_STUN_CHANNEL_BIND_METHOD = 9,
};

// The class is held in two separate bits of the type, 0x0010 and 0x0100, with the method in the
// bits around them.
enum {
  VEXO_P2P_STUN_REQUEST_CLASS = 0x0000,
  VEXO_P2P_STUN_INDICATION_CLASS = 0x0010,
  VEXO_P2P_STUN_SUCCESS_CLASS = 0x0100,
  VEXO_P2P_STUN_ERROR_CLASS = 0x0110,
};

// Clears the two class bits and leaves the rest in place, so 0x0113 gives 3.
inline uint16_t vexo_p2p_stun_method(uint16_t type) {
  return type & 0xFEEF;
}
inline uint16_t vexo_p2p_stun_class(uint16_t type) {
  return type & 0x0110;
}
inline bool vexo_p2p_stun_is_request(uint16_t type) {
  return vexo_p2p_stun_class(type) == 0;
}
inline bool vexo_p2p_stun_is_indication(uint16_t type) {
  return vexo_p2p_stun_class(type) == 0x0010;
}
// Tests one bit, which success and error responses share.
inline bool vexo_p2p_stun_is_response(uint16_t type) {
  return (type & 0x0100) != 0;
}
inline bool vexo_p2p_stun_is_error_response(uint16_t type) {
  return vexo_p2p_stun_class(type) == 0x0110;
}

// The 0x8000 bit matters to decode: without it, a type that has no descriptor fails the whole
// message; with it, the attribute is kept as binary.
enum {
  VEXO_P2P_STUN_ATTR_MAPPED_ADDR = 0x0001,
  VEXO_P2P_STUN_ATTR_RESPONSE_ADDR = 0x0002,
  VEXO_P2P_STUN_ATTR_CHANGE_REQUEST = 0x0003,
  VEXO_P2P_STUN_ATTR_SOURCE_ADDR = 0x0004,
  VEXO_P2P_STUN_ATTR_CHANGED_ADDR = 0x0005,
  VEXO_P2P_STUN_ATTR_USERNAME = 0x0006,
  VEXO_P2P_STUN_ATTR_PASSWORD = 0x0007,
  VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  VEXO_P2P_STUN_ATTR_ERROR_CODE = 0x0009,
  VEXO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  VEXO_P2P_STUN_ATTR_REFLECTED_FROM = 0x000B,
  VEXO_P2P_STUN_ATTR_CHANNEL_NUMBER = 0x000C,
  VEXO_P2P_STUN_ATTR_LIFETIME = 0x000D,
  VEXO_P2P_STUN_ATTR_MAGIC_COOKIE = 0x000F,
  VEXO_P2P_STUN_ATTR_BANDWIDTH = 0x0010,
  VEXO_P2P_STUN_ATTR_XOR_PEER_ADDR = 0x0012,
  VEXO_P2P_STUN_ATTR_DATA = 0x0013,
  VEXO_P2P_STUN_ATTR_REALM = 0x0014,
  VEXO_P2P_STUN_ATTR_NONCE = 0x0015,
  VEXO_P2P_STUN_ATTR_XOR_RELAYED_ADDR = 0x0016,
  VEXO_P2P_STUN_ATTR_REQ_ADDR_TYPE = 0x0017,
  VEXO_P2P_STUN_ATTR_EVEN_PORT = 0x0018,
  VEXO_P2P_STUN_ATTR_REQ_TRANSPORT = 0x0019,
  VEXO_P2P_STUN_ATTR_DONT_FRAGMENT = 0x001A,
  VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR = 0x0020,
  VEXO_P2P_STUN_ATTR_TIMER_VAL = 0x0021,
  VEXO_P2P_STUN_ATTR_RESERVATION_TOKEN = 0x0022,
  VEXO_P2P_STUN_ATTR_XOR_REFLECTED_FROM = 0x0023,
  VEXO_P2P_STUN_ATTR_PRIORITY = 0x0024,
  VEXO_P2P_STUN_ATTR_USE_CANDIDATE = 0x0025,
  VEXO_P2P_STUN_ATTR_ICMP = 0x0030,
  VEXO_P2P_STUN_ATTR_END_MANDATORY_ATTR = 0x0031,
  VEXO_P2P_STUN_ATTR_START_EXTENDED_ATTR = 0x8021,
  VEXO_P2P_STUN_ATTR_SOFTWARE = 0x8022,
  VEXO_P2P_STUN_ATTR_ALTERNATE_SERVER = 0x8023,
  VEXO_P2P_STUN_ATTR_REFRESH_INTERVAL = 0x8024,
  VEXO_P2P_STUN_ATTR_FINGERPRINT = 0x8028,
  VEXO_P2P_STUN_ATTR_ICE_CONTROLLED = 0x8029,
  VEXO_P2P_STUN_ATTR_ICE_CONTROLLING = 0x802A,
  VEXO_P2P_STUN_ATTR_END_EXTENDED_ATTR = 0x802B,
};

// A byte range: {pointer, capacity} going in, {pointer, length} coming out.
struct vexo_p2p_buf {
  uint8_t* base;
  size_t len;
};

// Common start of the attribute records. Messages hold pointers to it, and the code casts them to
// the full record by type, so hdr must stay the first member of each record.
struct vexo_p2p_stun_attr_hdr {
  uint16_t type;
  uint16_t length;
};

struct vexo_p2p_stun_sockaddr_attr {
  vexo_p2p_stun_attr_hdr hdr;
  uint8_t xor_ed;
  vexo_p2p_sockaddr sockaddr;
};

struct vexo_p2p_stun_uint_attr {
  vexo_p2p_stun_attr_hdr hdr;
  // In host byte order; for CHANNEL_NUMBER the number is in the upper half.
  uint32_t value;
};

struct vexo_p2p_stun_uint64_attr {
  vexo_p2p_stun_attr_hdr hdr;
  uint64_t value;
};

struct vexo_p2p_stun_string_attr {
  vexo_p2p_stun_attr_hdr hdr;
  misc_str_t value;  // NUL-terminated copy
};

struct vexo_p2p_stun_binary_attr {
  vexo_p2p_stun_attr_hdr hdr;
  uint32_t magic;  // VEXO_P2P_STUN_MAGIC when made by add_binary or kept for an unknown type
  // Number of bytes at data; the dump reads this count and not the one in hdr.
  uint32_t length;
  uint8_t* data;
};

struct vexo_p2p_stun_msgint_attr {
  vexo_p2p_stun_attr_hdr hdr;
  // Filled in by encode, so a value set before encoding is replaced.
  uint8_t hmac[20];
};

struct vexo_p2p_stun_errcode_attr {
  vexo_p2p_stun_attr_hdr hdr;
  int err_code;
  misc_str_t reason;
};

struct vexo_p2p_stun_unknown_attr {
  vexo_p2p_stun_attr_hdr hdr;
  uint16_t attr_count;
  uint16_t attrs[VEXO_P2P_STUN_MAX_ATTR];
};

struct vexo_p2p_stun_empty_attr {
  vexo_p2p_stun_attr_hdr hdr;
};

// Owns its attributes: vexo_p2p_stun_msg_destroy frees each one, so an attribute must not be put
// in two messages. Use vexo_p2p_stun_msg_clone for a second message.
struct vexo_p2p_stun_msg {
  uint16_t type;
  // Body length without the 20-byte header; set by decode and by a successful encode, so it is out
  // of date after attributes are added.
  uint16_t length;
  uint32_t magic;
  uint8_t tsx_id[12];
  uint16_t attr_count;
  // The first attr_count entries are in use, in wire order; encode relies on MESSAGE-INTEGRITY and
  // FINGERPRINT coming last.
  vexo_p2p_stun_attr_hdr* attr[VEXO_P2P_STUN_MAX_ATTR];
};

// tsx_id is null or points to 12 writable bytes.
int vexo_p2p_stun_msg_init(vexo_p2p_stun_msg* msg, uint16_t type, uint32_t magic, uint8_t* tsx_id);
int vexo_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id,
                             vexo_p2p_stun_msg** out);
void vexo_p2p_stun_msg_destroy(vexo_p2p_stun_msg* msg);
// For records from the heap, such as those create, clone and decode return; null is accepted.
void vexo_p2p_stun_msg_free(vexo_p2p_stun_msg* msg);
int vexo_p2p_stun_msg_add_attr(vexo_p2p_stun_msg* msg, vexo_p2p_stun_attr_hdr* attr);
int vexo_p2p_stun_msg_add_attr2(vexo_p2p_stun_msg* msg, const vexo_p2p_stun_attr_hdr* attr);
vexo_p2p_stun_attr_hdr* vexo_p2p_stun_attr_clone(const vexo_p2p_stun_attr_hdr* attr);
void vexo_p2p_stun_attr_free(vexo_p2p_stun_attr_hdr* attr);
vexo_p2p_stun_msg* vexo_p2p_stun_msg_clone(const vexo_p2p_stun_msg* msg);
vexo_p2p_stun_attr_hdr* vexo_p2p_stun_msg_find_attr(const vexo_p2p_stun_msg* msg, int type,
                                                    unsigned start);

int vexo_p2p_stun_msg_add_sockaddr_attr(vexo_p2p_stun_msg* msg, int type, int xor_ed,
                                        const vexo_p2p_sockaddr* addr);
int vexo_p2p_stun_msg_add_string_attr(vexo_p2p_stun_msg* msg, int type, const char* value, int len);
int vexo_p2p_stun_msg_add_uint_attr(vexo_p2p_stun_msg* msg, int type, uint32_t value);
int vexo_p2p_stun_msg_add_uint64_attr(vexo_p2p_stun_msg* msg, int type, uint64_t value);
int vexo_p2p_stun_msg_add_msgint_attr(vexo_p2p_stun_msg* msg);
int vexo_p2p_stun_msg_add_errcode_attr(vexo_p2p_stun_msg* msg, int code, const char* reason);
int vexo_p2p_stun_msg_add_unknown_attr(vexo_p2p_stun_msg* msg, unsigned count,
                                       const uint16_t* types);
int vexo_p2p_stun_msg_add_binary_attr(vexo_p2p_stun_msg* msg, int type, const uint8_t* data,
                                      unsigned len);
int vexo_p2p_stun_msg_add_empty_attr(vexo_p2p_stun_msg* msg, int type);
uint64_t vexo_p2p_stun_uint64_attr_value(const vexo_p2p_stun_attr_hdr* attr);

// key is used only if msg has a MESSAGE-INTEGRITY attribute, and then it must not be empty.
int vexo_p2p_stun_msg_encode(vexo_p2p_stun_msg* msg, vexo_p2p_buf* buf, unsigned options,
                             vexo_p2p_buf key);
int vexo_p2p_stun_msg_check(vexo_p2p_buf pkt, unsigned options);
// *parsed is the size of the message with its header, so a caller reading a stream can step to the
// next one; it is 0 on failure.
int vexo_p2p_stun_msg_decode(vexo_p2p_buf pkt, unsigned options, vexo_p2p_stun_msg** out,
                             size_t* parsed, vexo_p2p_stun_msg** err_resp);
// err_code 0 makes a success response and ignores reason; with another code, a null reason selects
// the standard text. The caller frees *out.
int vexo_p2p_stun_msg_create_response(const vexo_p2p_stun_msg* req, int err_code,
                                      const char* reason, vexo_p2p_stun_msg** out);

const char* vexo_p2p_stun_get_method_name(uint16_t type);
const char* vexo_p2p_stun_get_class_name(uint16_t type);
const char* vexo_p2p_stun_get_attr_name(int type);
// Returns null for a code it has no text for.
const char* vexo_p2p_stun_get_err_reason(int code);
int vexo_p2p_stun_msg_dump(const vexo_p2p_stun_msg* msg, char* buf, size_t size, size_t* out_len);
char vexo_p2p_stun_set_padding_char(char c);
