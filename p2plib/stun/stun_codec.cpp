// Encode, check and decode of STUN messages, and the responses made from requests.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/stun/stun_attr_desc.h"
#include "p2plib/stun/stun_digest.h"
#include "p2plib/stun/stun_errors.h"
#include "platform/byte_order.h"

namespace {

// XORed into the CRC-32 by both encode and check, so both ends must use the same value.
constexpr uint32_t kFingerprintXor = 0x5354554E;

// Zero means not seeded yet; make_tsx_id then swaps in a random nonzero start.
std::atomic<uint32_t> g_tsx_counter{0};

// Joins a 4-byte tag, 4 random bytes and a 4-byte counter, so ids made in one process differ by
// the counter, until it wraps, even if the random words match.
void make_tsx_id(uint8_t id[12]) {
  memcpy(id, "OXEV", 4);
  const uint32_t r = misc_random_u32();
  memcpy(id + 4, &r, 4);  // host byte order
  uint32_t c = g_tsx_counter.load();
  // Several threads may find the counter unseeded. One exchange succeeds; a loser gets the current
  // nonzero value loaded into c and leaves the loop. A seed of 0 becomes 1, since 0 would read as
  // unseeded.
  while (c == 0) {
    const uint32_t seed = misc_random_u32();
    if (g_tsx_counter.compare_exchange_strong(c, seed ? seed : 1)) break;
  }
  // Takes a value of its own for each caller; the c left by the loop may be the same in two
  // threads.
  c = g_tsx_counter.fetch_add(1);
  memcpy(id + 8, &c, 4);
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Builds the 400/420/500 response a failed decode hands back for requests.
void make_error_response(const vexo_p2p_stun_msg* req, int code, const char* reason,
                         vexo_p2p_stun_msg** out, const uint16_t* unknown_type = nullptr) {
  // Indications and responses get no answer. If the response can't be built, *out stays null as
  // decode set it, and decode still returns its own status.
  if (!out || !vexo_p2p_stun_is_request(req->type)) return;
  vexo_p2p_stun_msg* resp = nullptr;
  if (vexo_p2p_stun_msg_create_response(req, code, reason, &resp) != 0) return;
  if (unknown_type) vexo_p2p_stun_msg_add_unknown_attr(resp, 1, unknown_type);
  *out = resp;
}

}  // namespace

// tsx_id works both ways: a nonzero id is copied in, while an all-zero one is overwritten with the
// id generated here, so the caller learns it. Attribute pointers already in msg are wiped, not
// freed, so a used record needs vexo_p2p_stun_msg_destroy first.
int vexo_p2p_stun_msg_init(vexo_p2p_stun_msg* msg, uint16_t type, uint32_t magic, uint8_t* tsx_id) {
  if (!msg || type == 0) return VEXO_P2P_EINSTUNMSG;
  memset(msg, 0, sizeof *msg);
  msg->type = type;
  msg->magic = magic;
  if (tsx_id && !all_zero(tsx_id, 12)) {
    memcpy(msg->tsx_id, tsx_id, 12);
  } else {
    make_tsx_id(msg->tsx_id);
    if (tsx_id) memcpy(tsx_id, msg->tsx_id, 12);
  }
  return 0;
}

int vexo_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id,
                             vexo_p2p_stun_msg** out) {
  if (!out || type == 0) return VEXO_P2P_EINSTUNMSG;
  auto* m = static_cast<vexo_p2p_stun_msg*>(misc_zalloc(sizeof(vexo_p2p_stun_msg)));
  if (!m) return P2P_ENOMEM;
  vexo_p2p_stun_msg_init(m, type, magic, tsx_id);
  *out = m;
  return 0;
}

// Frees the attributes but not the record itself, which suits records in the caller's own storage.
// The zeroed attr_count makes a second call do nothing.
void vexo_p2p_stun_msg_destroy(vexo_p2p_stun_msg* msg) {
  if (!msg) return;
  for (unsigned i = 0; i < msg->attr_count; i++) vexo_p2p_stun_attr_free(msg->attr[i]);
  memset(msg, 0, sizeof *msg);
}

void vexo_p2p_stun_msg_free(vexo_p2p_stun_msg* msg) {
  if (!msg) return;
  vexo_p2p_stun_msg_destroy(msg);
  free(msg);
}

vexo_p2p_stun_msg* vexo_p2p_stun_msg_clone(const vexo_p2p_stun_msg* msg) {
  if (!msg) return nullptr;
  auto* m = static_cast<vexo_p2p_stun_msg*>(misc_zalloc(sizeof(vexo_p2p_stun_msg)));
  if (!m) return nullptr;
  m->type = msg->type;
  m->length = msg->length;
  m->magic = msg->magic;
  memcpy(m->tsx_id, msg->tsx_id, 12);
  // attr_count advances only for clones that were made, so the array has no null entries for
  // encode to dereference.
  for (unsigned i = 0; i < msg->attr_count; i++)
    if (vexo_p2p_stun_attr_hdr* a = vexo_p2p_stun_attr_clone(msg->attr[i]))
      m->attr[m->attr_count++] = a;
  return m;
}

// Writes header and attributes, then MESSAGE-INTEGRITY and FINGERPRINT, each computed over the
// bytes before it. It also updates msg: its length, the stored HMAC and the fingerprint value.
// buf->len turns from capacity into message length on success only; after an error the buffer may
// hold part of a message.
int vexo_p2p_stun_msg_encode(vexo_p2p_stun_msg* msg, vexo_p2p_buf* buf, unsigned options,
                             vexo_p2p_buf key) {
  if (!msg || !buf || !buf->base || buf->len == 0 || options != 0) return P2P_EINVAL;
  if (buf->len <= 19) return P2P_ETOOSMALL;
  uint8_t* out = buf->base;
  const size_t cap = buf->len;
  plat::put_be16(out, msg->type);
  plat::put_be16(out + 2, 0);
  plat::put_be32(out + 4, msg->magic);
  memcpy(out + 8, msg->tsx_id, 12);
  size_t pos = 20;
  unsigned i = 0;
  for (; i < msg->attr_count; i++) {
    const vexo_p2p_stun_attr_hdr* a = msg->attr[i];
    if (a->type == VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY ||
        a->type == VEXO_P2P_STUN_ATTR_FINGERPRINT)
      break;
    const stun_attr_desc* d = find_attr_desc(a->type);
    if (!d) {
      // A type without a descriptor can be written only from a binary record, which this magic
      // marks; stun_binary_desc would misread another record layout.
      if (reinterpret_cast<const vexo_p2p_stun_binary_attr*>(a)->magic != VEXO_P2P_STUN_MAGIC)
        return P2P_EFAIL;
      d = &stun_binary_desc;
    }
    size_t w = 0;
    const int r = d->encode(a, msg->magic, msg->tsx_id, out + pos, cap - pos, &w);
    if (r) return r;
    pos += w;
  }
  vexo_p2p_stun_uint_attr* fp = nullptr;
  if (i < msg->attr_count && msg->attr[i]->type == VEXO_P2P_STUN_ATTR_FINGERPRINT) {
    if (i + 1 < msg->attr_count) return VEXO_P2P_ESTUNFINGERPOS;
    fp = reinterpret_cast<vexo_p2p_stun_uint_attr*>(msg->attr[i]);
  } else if (i < msg->attr_count) {
    auto* mi = reinterpret_cast<vexo_p2p_stun_msgint_attr*>(msg->attr[i]);
    for (unsigned k = i + 1; k < msg->attr_count; k++) {
      if (msg->attr[k]->type == VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY)
        return VEXO_P2P_ESTUNMSGINTPOS;
      if (msg->attr[k]->type == VEXO_P2P_STUN_ATTR_FINGERPRINT) {
        if (k + 1 != msg->attr_count) return VEXO_P2P_ESTUNFINGERPOS;
        fp = reinterpret_cast<vexo_p2p_stun_uint_attr*>(msg->attr[k]);
      }
    }
    // The length the HMAC sees covers MESSAGE-INTEGRITY but not a FINGERPRINT after it.
    plat::put_be16(out + 2, static_cast<uint16_t>(pos - 20 + 24));
    if (!key.base || key.len == 0) return P2P_ENOTPOSSIBLE;
    if (cap - pos < 24) return P2P_ETOOSMALL;
    if (vexo_p2p_hmac_sha1(key.base, key.len, out, pos, mi->hmac) != 0) return P2P_ENOMEM;
    plat::put_be16(out + pos, VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY);
    plat::put_be16(out + pos + 2, 20);
    memcpy(out + pos + 4, mi->hmac, 20);
    pos += 24;
  }
  // With 8 bytes of attributes the HMAC covers 28 bytes under a length of 32. MESSAGE-INTEGRITY
  // then moves pos to 52, the CRC covers those 52 bytes under a length of 40, and the message ends
  // at 60.
  plat::put_be16(out + 2, static_cast<uint16_t>(pos - 20));
  if (fp) {
    if (cap - pos < 8) return P2P_ETOOSMALL;
    // The length must count FINGERPRINT before the CRC runs, because check computes it over the
    // header as received.
    plat::put_be16(out + 2, static_cast<uint16_t>(pos - 20 + 8));
    fp->value = vexo_p2p_crc32(out, pos) ^ kFingerprintXor;
    plat::put_be16(out + pos, VEXO_P2P_STUN_ATTR_FINGERPRINT);
    plat::put_be16(out + pos + 2, 4);
    plat::put_be32(out + pos + 4, fp->value);
    pos += 8;
  }
  msg->length = static_cast<uint16_t>(pos - 20);
  buf->len = pos;
  return 0;
}

int vexo_p2p_stun_msg_check(vexo_p2p_buf pkt, unsigned options) {
  if (!pkt.base) return VEXO_P2P_EINSTUNMSG;
  if (pkt.len <= 19) return VEXO_P2P_EINSTUNMSGLEN;
  const uint8_t* p = pkt.base;
  // The methods and class bits in stun_msg.h reach 0x0119 at most, so the first byte is 0 or 1.
  if (p[0] > 1) return VEXO_P2P_EINSTUNMSGTYPE;
  const size_t hl = plat::get_be16(p + 2);
  if (hl + 20 > pkt.len) return VEXO_P2P_EINSTUNMSGLEN;
  if ((options & VEXO_P2P_STUN_OPT_DATAGRAM) && hl + 20 != pkt.len) return VEXO_P2P_EINSTUNMSGLEN;
  if (hl % 4) return VEXO_P2P_EINSTUNMSGLEN;
  // Without the magic cookie no FINGERPRINT is looked for; the type and length tests above are
  // enough to pass.
  if (plat::get_be32(p + 4) != VEXO_P2P_STUN_MAGIC) return 0;
  if (options & VEXO_P2P_STUN_OPT_NO_FINGERPRINT) return 0;
  // A FINGERPRINT can only be the last attribute of a body that has room for it; walking the
  // attributes keeps bytes inside a value (peer data) from being taken for one.
  size_t last = 0;
  for (size_t off = 20; off + 4 <= hl + 20;) {
    last = off;
    off += 4 + stun_pad4(plat::get_be16(p + off + 2));
  }
  // FINGERPRINT takes 8 bytes, so it starts at 20 + hl - 8 = hl + 12, which is also the number of
  // bytes its CRC covers. With hl = 8 that is offset 20, right after the header.
  if (hl >= 8 && last == hl + 12 && plat::get_be16(p + hl + 12) == VEXO_P2P_STUN_ATTR_FINGERPRINT) {
    if (plat::get_be16(p + hl + 14) != 4) return VEXO_P2P_ESTUNINATTRLEN;
    const uint32_t want = vexo_p2p_crc32(p, hl + 12) ^ kFingerprintXor;
    if (plat::get_be32(p + hl + 16) != want) {
      P2P_LOGE("fingerprint err\n");
      return VEXO_P2P_ESTUNFINGERPRINT;
    }
  }
  return 0;
}

// The caller frees *out and *err_resp with vexo_p2p_stun_msg_free. On failure *out stays null, and
// *err_resp may hold a response ready to send if the packet was a request.
int vexo_p2p_stun_msg_decode(vexo_p2p_buf pkt, unsigned options, vexo_p2p_stun_msg** out,
                             size_t* parsed, vexo_p2p_stun_msg** err_resp) {
  if (!pkt.base || !out) return VEXO_P2P_EINSTUNMSG;
  *out = nullptr;
  if (parsed) *parsed = 0;
  if (err_resp) *err_resp = nullptr;
  if (options & VEXO_P2P_STUN_OPT_CHECK) {
    const int r = vexo_p2p_stun_msg_check(pkt, options);
    if (r) return r;
  }
  // Without VEXO_P2P_STUN_OPT_CHECK nothing has tested the size yet, so the header must be known
  // to fit before it is read.
  if (pkt.len < 20) return VEXO_P2P_EINSTUNMSGLEN;
  const uint8_t* p = pkt.base;
  auto* msg = static_cast<vexo_p2p_stun_msg*>(misc_zalloc(sizeof(vexo_p2p_stun_msg)));
  if (!msg) return P2P_ENOMEM;
  msg->type = plat::get_be16(p);
  msg->length = plat::get_be16(p + 2);
  msg->magic = plat::get_be32(p + 4);
  memcpy(msg->tsx_id, p + 8, 12);
  if (size_t(msg->length) + 20 > pkt.len) {
    vexo_p2p_stun_msg_free(msg);
    return VEXO_P2P_EINSTUNMSGLEN;
  }
  const uint8_t* body = p + 20;
  size_t left = msg->length;
  int status = 0;
  while (left >= 4) {
    const uint16_t type = plat::get_be16(body);
    const unsigned len = plat::get_be16(body + 2);
    const unsigned padded = stun_pad4(len);
    // Tests the padded size, which is what body and left move by below; a value of 5 bytes needs 4
    // + 8 = 12 bytes, and left would wrap if fewer remained.
    if (size_t(padded) + 4 > left) {
      char reason[96];
      snprintf(reason, sizeof reason, "Attribute %s has invalid length",
               vexo_p2p_stun_get_attr_name(type));
      P2P_LOGE("Error decoding message: %.*s\n", static_cast<int>(strlen(reason)), reason);
      make_error_response(msg, 400, reason, err_resp);
      status = VEXO_P2P_ESTUNINATTRLEN;
      break;
    }
    const stun_attr_desc* d = find_attr_desc(type);
    // A type below 0x8000 must be understood, so one without a descriptor ends the decode and is
    // named in the 420 response. From 0x8000 up it is kept as a binary attribute.
    if (!d && type < 0x8000) {
      make_error_response(msg, 420, nullptr, err_resp, &type);
      status = 420;
      break;
    }
    if (!d) d = &stun_binary_desc;
    if (msg->attr_count >= VEXO_P2P_STUN_MAX_ATTR) {
      make_error_response(msg, 500, nullptr, err_resp);
      status = VEXO_P2P_ESTUNTOOMANYATTR;
      break;
    }
    vexo_p2p_stun_attr_hdr* a = nullptr;
    const int r = d->decode(type, body + 4, len, msg->tsx_id, &a);
    if (r) {
      char etext[80], reason[200];
      vexo_p2p_strerror(r, etext, sizeof etext);
      snprintf(reason, sizeof reason, "%s in %s", etext, vexo_p2p_stun_get_attr_name(type));
      reason[79] = 0;  // reasons are cut to 79 characters
      make_error_response(msg, 400, reason, err_resp);
      P2P_LOGE("Error parsing VEXO_P2P_STUN attribute %s: %s\n", vexo_p2p_stun_get_attr_name(type),
               etext);
      status = r;
      break;
    }
    msg->attr[msg->attr_count++] = a;
    body += 4 + padded;
    left -= 4 + padded;
  }
  // One to three bytes can't hold an attribute header. This happens when the length is no multiple
  // of 4 and the check was not asked for: a length of 6 with one empty attribute leaves 2.
  if (!status && left > 0) {
    P2P_LOGE("Error decoding VEXO_P2P_STUN message: unparsed trailing %d bytes\n",
             static_cast<int>(left));
    status = VEXO_P2P_EINSTUNMSGLEN;
  }
  if (status) {
    // Releases the attributes decoded so far too, as attr_count already counts them.
    vexo_p2p_stun_msg_free(msg);
    return status;
  }
  *out = msg;
  if (parsed) *parsed = size_t(msg->length) + 20;
  return 0;
}

int vexo_p2p_stun_msg_create_response(const vexo_p2p_stun_msg* req, int err_code,
                                      const char* reason, vexo_p2p_stun_msg** out) {
  if (!out || !req) return VEXO_P2P_EINSTUNMSG;
  if (!vexo_p2p_stun_is_request(req->type)) return VEXO_P2P_EINSTUNMSGTYPE;
  // A request has both class bits clear, so OR is enough: Allocate, 0x0003, becomes 0x0103 on
  // success and 0x0113 on error.
  const uint16_t type = static_cast<uint16_t>(req->type | (err_code ? 0x0110 : 0x0100));
  vexo_p2p_stun_msg* m = nullptr;
  uint8_t id[12];
  // vexo_p2p_stun_msg_create overwrites an all-zero id with a generated one, so it gets a copy and
  // req stays unchanged.
  memcpy(id, req->tsx_id, 12);
  int r = vexo_p2p_stun_msg_create(type, req->magic, id, &m);
  if (r) return r;
  memcpy(m->tsx_id, req->tsx_id, 12);  // an all-zero id stays as the request had it
  if (err_code) {
    char text[81];
    if (!reason) reason = vexo_p2p_stun_get_err_reason(err_code);
    if (!reason) {
      snprintf(text, sizeof text, "Unknown error %d", err_code);
      reason = text;
    }
    r = vexo_p2p_stun_msg_add_errcode_attr(m, err_code, reason);
    if (r) {
      vexo_p2p_stun_msg_free(m);
      return r;
    }
  }
  *out = m;
  return 0;
}
