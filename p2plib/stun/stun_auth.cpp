/*
 * Checks the credentials of a received STUN message, using the parsed form to find attributes and
 * the raw packet to recompute the HMAC. A request needs MESSAGE-INTEGRITY and a matching USERNAME
 * before its digest is compared; a response needs only the digest. Zero means a match, 400 and 401
 * are STUN error codes, and other values are library errors.
 */
#include "p2plib/stun/stun_auth.h"

#include <cstring>

#include "p2plib/base/codes.h"
#include "p2plib/base/log.h"
#include "p2plib/stun/stun_attr_desc.h"
#include "p2plib/stun/stun_digest.h"
#include "p2plib/stun/stun_errors.h"
#include "platform/byte_order.h"

namespace {

// HMAC over the header (length covering MESSAGE-INTEGRITY) and the bytes before it; 0 when it
// matches.
int verify_integrity(vexo_p2p_buf pkt, const vexo_p2p_stun_msgint_attr* mi, const uint8_t* key,
                     int key_len) {
  if (pkt.len < 20) return VEXO_P2P_EINSTUNMSGLEN;
  const size_t hl = plat::get_be16(pkt.base + 2);
  if (hl + 20 > pkt.len) return VEXO_P2P_EINSTUNMSGLEN;
  // Find MESSAGE-INTEGRITY in the received bytes.
  size_t off = 20;
  // hl leaves out the 20-byte header, so hl + 20 is the end of the message.
  while (off + 4 <= hl + 20) {
    const uint16_t type = plat::get_be16(pkt.base + off);
    if (type == VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY) break;
    off += 4 + stun_pad4(plat::get_be16(pkt.base + off + 2));
  }
  // Also taken when the loop found nothing, since off + 4 is then already past the end.
  if (off + 24 > hl + 20) return 401;
  uint8_t hdr[20];
  memcpy(hdr, pkt.base, 20);
  // The digest is defined over a length that ends with MESSAGE-INTEGRITY, so attributes after it,
  // such as FINGERPRINT, must not count. At offset 28 this gives 28 - 20 + 24 = 32.
  plat::put_be16(hdr + 2, static_cast<uint16_t>(off - 20 + 24));
  vexo_p2p_hmac_sha1_ctx ctx;
  vexo_p2p_hmac_sha1_init(&ctx, key, static_cast<uint16_t>(key_len));
  vexo_p2p_hmac_sha1_update(&ctx, hdr, 20);
  vexo_p2p_hmac_sha1_update(&ctx, pkt.base + 20, off - 20);
  uint8_t digest[20];
  if (vexo_p2p_hmac_sha1_final(&ctx, digest) != 0) return P2P_ENOMEM;
  return vexo_p2p_const_time_cmp(digest, mi->hmac, 20) == 0 ? 0 : 401;
}

}  // namespace

int vexo_p2p_stun_authenticate_request(vexo_p2p_buf pkt, const vexo_p2p_stun_msg* msg,
                                       const char* username, const uint8_t* key, int key_len) {
  if (!pkt.base || !msg || !username || (!key && key_len)) return P2P_EINVAL;
  const auto* mi = reinterpret_cast<const vexo_p2p_stun_msgint_attr*>(
      vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));
  if (msg->attr_count == 0 || !mi) {
    P2P_LOGE("no msg integrity\n");
    return 400;
  }
  const auto* user = reinterpret_cast<const vexo_p2p_stun_string_attr*>(
      vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_USERNAME, 0));
  if (!user) {
    P2P_LOGE("no username\n");
    return 400;
  }
  const size_t ulen = strlen(username);
  // Lengths must match first, or memcmp could read past the shorter name.
  if (static_cast<size_t>(user->value.len) != ulen ||
      (ulen && memcmp(user->value.ptr, username, ulen) != 0))
    return 401;
  return verify_integrity(pkt, mi, key, key_len);
}

int vexo_p2p_stun_authenticate_response(vexo_p2p_buf pkt, const vexo_p2p_stun_msg* msg,
                                        const uint8_t* key, int key_len) {
  if (!pkt.base || !msg || (!key && key_len)) return P2P_EINVAL;
  const auto* mi = reinterpret_cast<const vexo_p2p_stun_msgint_attr*>(
      vexo_p2p_stun_msg_find_attr(msg, VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));
  if (!mi) return 401;
  // MESSAGE-INTEGRITY alone takes 24 bytes: a 4-byte header and a 20-byte digest.
  if (msg->length < 24) return VEXO_P2P_EINSTUNMSGLEN;
  return verify_integrity(pkt, mi, key, key_len);
}
