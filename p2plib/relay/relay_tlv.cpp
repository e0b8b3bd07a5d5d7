/*
 * Builds and parses relay messages made of a root header and a flat table of children. For
 * sending, a root is created with its HMAC context and key, children are added as references to
 * the caller's values, and one encode call copies them into the buffer, with or without a closing
 * signature. For receiving, walk refills the same table with pointers into the received bytes, so
 * those must stay in place while the children are read. Signing and verifying both use
 * root_tlv_sign and must cover the same range, up to and including the signature child's header.
 */
#include "p2plib/relay/relay_tlv.h"

#include <cstdlib>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/mem/heap.h"
#include "p2plib/stun/stun_digest.h"
#include "platform/byte_order.h"

namespace {

// A length of 5 gives 4 - 1 = 3; the outer % 4 turns the 4 of an aligned length into 0.
uint16_t padding_of(uint32_t length) {
  return static_cast<uint16_t>((4 - length % 4) % 4);
}

size_t children_size(const root_tlv_t* root) {
  size_t n = 0;
  for (int i = 0; i < root->count; i++)
    n += 4u + root->children[i].length + root->children[i].padding;
  return n;
}

// Integers are read through memcpy because value need not be aligned, and at encode time, so the
// caller's variable has to live until then.
void write_value(uint8_t* p, const tlv_child_t& c) {
  if (c.kind == TLV_KIND_U16) {
    uint16_t v;
    std::memcpy(&v, c.value, 2);
    plat::put_be16(p, v);
  } else if (c.kind == TLV_KIND_U32) {
    uint32_t v;
    std::memcpy(&v, c.value, 4);
    plat::put_be16(p, static_cast<uint16_t>(v >> 16));
    plat::put_be16(p + 2, static_cast<uint16_t>(v));
  } else if (c.length) {
    std::memcpy(p, c.value, c.length);
  }
}

// Writes root header and children at start; the root length covers extra bytes that follow.
int encode_body(root_tlv_t* root, uint8_t* buf, size_t cap, int* offset, size_t extra,
                uint8_t** end) {
  if (!root || !buf || !offset || *offset < 0) return -1;
  const size_t body = children_size(root);
  const size_t start = static_cast<size_t>(*offset);
  // Checked before the first byte is written, extra included: the root length is a 16-bit field,
  // and the signature must fit behind the children.
  if (body + extra > 0xFFFF || start + ROOT_TLV_HEADER + body + extra > cap) return -1;
  uint8_t* p = buf + start;
  plat::put_be16(p, root->type);
  root->length = static_cast<uint16_t>(body + extra);
  plat::put_be16(p + 2, root->length);
  p += ROOT_TLV_HEADER;
  for (int i = 0; i < root->count; i++) {
    const tlv_child_t& c = root->children[i];
    plat::put_be16(p, c.type);
    plat::put_be16(p + 2, c.length);
    write_value(p + 4, c);
    // Padding is part of the signed bytes, so it gets a fixed value instead of what the buffer
    // held.
    std::memset(p + 4 + c.length, 0, c.padding);
    p += 4 + c.length + c.padding;
  }
  *end = p;
  return 0;
}

// Walks the children of one message; with verify, a signature child is required and checked.
int walk(root_tlv_t* root, const uint8_t* data, size_t len, bool verify) {
  root->count = 0;
  if (!data || len < ROOT_TLV_HEADER) {
    P2P_LOGE("not enough for root TL (4 bytes)\n");
    return -1;
  }
  root->type = plat::get_be16(data);
  root->length = plat::get_be16(data + 2);
  const size_t end = ROOT_TLV_HEADER + static_cast<size_t>(root->length);
  // Bytes beyond the root length are ignored, so data may hold more than this message.
  if (end > len) {
    P2P_LOGE("root TLV length %u runs past %zu received bytes\n", root->length, len);
    return -1;
  }
  size_t at = ROOT_TLV_HEADER;
  while (at < end) {
    if (end - at < 4) {
      P2P_LOGE("truncated TLV child header\n");
      return -1;
    }
    const uint16_t type = plat::get_be16(data + at);
    const uint16_t length = plat::get_be16(data + at + 2);
    if (verify && type == TLV_CHILD_SIGNATURE) {
      uint8_t sig[TLV_SIG_SIZE];
      if (length != TLV_SIG_SIZE || end - at - 4 < TLV_SIG_SIZE) {
        P2P_LOGE("short signature child\n");
        P2P_LOGE("verify sig failed\n");
        return -1;
      }
      // Covers the message from its first byte through this child's 4-byte header. With one 8-byte
      // child before it, at is 4 + 12 = 16 and 20 bytes are signed, the same range
      // root_tlv_encode_signed uses.
      if (root_tlv_sign(root, data, at + 4, sig) != 0) {
        P2P_LOGE("calculate sig failed\n");
        P2P_LOGE("verify sig failed\n");
        return -1;
      }
      if (vexo_p2p_const_time_cmp(sig, data + at + 4, TLV_SIG_SIZE) != 0) {
        P2P_LOGE("sig not match\n");
        P2P_LOGE("verify sig failed\n");
        return -1;
      }
      // The walk ends at the signature, so the child table holds just the children it covers.
      return 0;
    }
    const uint16_t pad = padding_of(length);
    // Comparing with the bytes left avoids reading past the end; the padding must be there too,
    // even after the last child.
    if (end - at - 4 < static_cast<size_t>(length) + pad) {
      P2P_LOGE("TLV child %u of length %u runs past the message\n", type, length);
      return -1;
    }
    if (root->count >= ROOT_TLV_MAX_CHILDREN) {
      P2P_LOGE("too many TLV children\n");
      return -1;
    }
    // Integers stay big-endian in the message; the reader has to convert them.
    root->children[root->count++] = tlv_child_t{type, length, data + at + 4, TLV_KIND_BYTES, pad};
    at += 4u + length + pad;
  }
  if (verify) {
    // A handshake message without a signature could be forged by anyone on the path.
    P2P_LOGE("handshake TLV without signature\n");
    P2P_LOGE("verify sig failed\n");
    return -1;
  }
  return 0;
}

}  // namespace

root_tlv_t* root_tlv_create(uint16_t type, mbedtls_md_context_t* hmac, const mbedtls_md_info_t* md,
                            const uint8_t* key, size_t key_len) {
  auto* root = static_cast<root_tlv_t*>(misc_zalloc(sizeof(root_tlv_t)));
  if (!root) {
    P2P_LOGE("zmalloc root_tlv_t failed\n");
    return nullptr;
  }
  root->type = type;
  root->hmac = hmac;
  root->md = md;
  root->key = key;
  root->key_len = key_len;
  return root;
}

void root_tlv_destroy(root_tlv_t* root) {
  free(root);
}

int root_tlv_add_child(root_tlv_t* root, uint16_t type, uint16_t length, const void* value,
                       uint32_t kind) {
  if (!root || root->count >= ROOT_TLV_MAX_CHILDREN || (length && !value)) return -1;
  // Integer kinds fix their own length, whatever the caller passed.
  if (kind == TLV_KIND_U16) length = 2;
  if (kind == TLV_KIND_U32) length = 4;
  root->children[root->count++] =
      tlv_child_t{type, length, static_cast<const uint8_t*>(value), kind, padding_of(length)};
  return 0;
}

int root_tlv_encode(root_tlv_t* root, uint8_t* buf, size_t cap, int* offset) {
  uint8_t* end = nullptr;
  if (encode_body(root, buf, cap, offset, 0, &end) != 0) return -1;
  *offset = static_cast<int>(end - buf);
  return 0;
}

int root_tlv_encode_signed(root_tlv_t* root, uint8_t* buf, size_t cap, int* offset) {
  uint8_t* end = nullptr;
  const size_t sig_child = 4 + TLV_SIG_SIZE;  // 32 bytes need no padding
  if (encode_body(root, buf, cap, offset, sig_child, &end) != 0) return -1;
  // The signature child's header goes in first because the signature covers it. offset still marks
  // the start of the message and moves only on success.
  plat::put_be16(end, TLV_CHILD_SIGNATURE);
  plat::put_be16(end + 2, TLV_SIG_SIZE);
  uint8_t* start = buf + *offset;
  if (root_tlv_sign(root, start, static_cast<size_t>(end + 4 - start), end + 4) != 0) {
    P2P_LOGE("calculate sig failed\n");
    return -1;
  }
  *offset = static_cast<int>(end + 4 + TLV_SIG_SIZE - buf);
  return 0;
}

int root_tlv_sign(root_tlv_t* root, const uint8_t* data, size_t len, uint8_t* out) {
  if (!root || !root->hmac || !root->key) return -1;
  // Restarting with the key lets one HMAC context serve message after message; out needs room for
  // TLV_SIG_SIZE bytes.
  int r = mbedtls_md_hmac_starts(root->hmac, root->key, root->key_len);
  if (r) {
    P2P_LOGE("sign hmac start failed: %d\n", r);
    return -1;
  }
  if ((r = mbedtls_md_hmac_update(root->hmac, data, len)) != 0) {
    P2P_LOGE("sign hmac update failed: %d\n", r);
    return -1;
  }
  if ((r = mbedtls_md_hmac_finish(root->hmac, out)) != 0) {
    P2P_LOGE("sign hmac finish failed: %d\n", r);
    return -1;
  }
  return 0;
}

// Checks no length: the caller must hold at least ROOT_TLV_HEADER bytes, as drain makes sure in
// the TCP half.
void root_tlv_get_header(const uint8_t* data, uint16_t* type, uint16_t* length) {
  if (type) *type = plat::get_be16(data);
  if (length) *length = plat::get_be16(data + 2);
}

int root_tlv_decode(root_tlv_t* root, const uint8_t* data, size_t len) {
  return root ? walk(root, data, len, false) : -1;
}

int root_tlv_decode_verify(root_tlv_t* root, const uint8_t* data, size_t len) {
  return root ? walk(root, data, len, true) : -1;
}

const tlv_child_t* root_tlv_find(const root_tlv_t* root, uint16_t type) {
  const tlv_child_t* found = nullptr;
  for (int i = 0; root && i < root->count; i++)
    if (root->children[i].type == type) found = &root->children[i];
  return found;
}

int tlv_encode_empty(uint16_t type, uint8_t* buf, size_t cap, int* offset) {
  if (!buf || !offset || *offset < 0 || static_cast<size_t>(*offset) + ROOT_TLV_HEADER > cap)
    return -1;
  plat::put_be16(buf + *offset, type);
  plat::put_be16(buf + *offset + 2, 0);
  *offset += ROOT_TLV_HEADER;
  return 0;
}
