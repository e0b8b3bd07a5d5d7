// The relay's type-length-value messages: big-endian root and 4-byte aligned children, HMAC-signed.
#pragma once
#include <cstddef>
#include <cstdint>

#include <mbedtls/md.h>

enum {
  ROOT_TLV_HANDSHAKE = 0xF400,
  ROOT_TLV_HEARTBEAT = 0xF500,
  ROOT_TLV_DATA = 0xF600,
};
enum {
  TLV_CHILD_PKT_TYPE = 1,
  TLV_CHILD_IV = 2,
  TLV_CHILD_SESSION_ID = 3,
  TLV_CHILD_USERNAME = 4,
  TLV_CHILD_CIPHER = 7,
  TLV_CHILD_SIGNATURE = 8,
};
enum { TLV_KIND_U16 = 0, TLV_KIND_U32 = 1, TLV_KIND_BYTES = 2, TLV_KIND_STRING = 3 };

constexpr int ROOT_TLV_MAX_CHILDREN = 20;
constexpr int ROOT_TLV_HEADER = 4;
constexpr int TLV_SIG_SIZE = 32;  // HMAC-SHA256

struct tlv_child_t {
  uint16_t type;
  uint16_t length;
  const uint8_t*
      value;  // the caller's integer or bytes when encoding; into the received bytes when decoding
  uint32_t kind;
  uint16_t padding;
};

struct root_tlv_t {
  uint16_t type;
  uint16_t length;
  tlv_child_t children[ROOT_TLV_MAX_CHILDREN];
  uint16_t count;
  mbedtls_md_context_t* hmac;
  const mbedtls_md_info_t* md;
  const uint8_t* key;
  size_t key_len;
};

root_tlv_t* root_tlv_create(uint16_t type, mbedtls_md_context_t* hmac, const mbedtls_md_info_t* md,
                            const uint8_t* key, size_t key_len);
void root_tlv_destroy(root_tlv_t* root);
// References value (a host-order uint16_t/uint32_t for the integer kinds); -1 when full or too
// long.
int root_tlv_add_child(root_tlv_t* root, uint16_t type, uint16_t length, const void* value,
                       uint32_t kind);
// Encode at buf[*offset], never past buf[cap); the offset advances past the message. 0 or -1.
int root_tlv_encode(root_tlv_t* root, uint8_t* buf, size_t cap, int* offset);
int root_tlv_encode_signed(root_tlv_t* root, uint8_t* buf, size_t cap, int* offset);
int root_tlv_sign(root_tlv_t* root, const uint8_t* data, size_t len, uint8_t* out);
void root_tlv_get_header(const uint8_t* data, uint16_t* type, uint16_t* length);
// Decode without verifying; children point into data. 0, or -1 for a short or malformed message.
int root_tlv_decode(root_tlv_t* root, const uint8_t* data, size_t len);
// Decode a signed message: the signature child is required and must match. 0 or -1.
int root_tlv_decode_verify(root_tlv_t* root, const uint8_t* data, size_t len);
const tlv_child_t* root_tlv_find(const root_tlv_t* root,
                                 uint16_t type);  // the last child of that type
int tlv_encode_empty(uint16_t type, uint8_t* buf, size_t cap, int* offset);
