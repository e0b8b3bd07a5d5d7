/*
 * Runs the client side of a four-message handshake with a relay and frames the payload that
 * follows it. relay_session_setup derives the keys, relay_session_begin resets the state of one
 * handshake, and the two build functions turn JSON into padded AES-CBC ciphertext inside a signed
 * TLV. Incoming messages pass through relay_session_open and then go to handle_response or
 * handle_complete by packet type. The response leaves server_sig and server_random in the session,
 * and the ack is computed from them, so an ack can be built only after a response was handled.
 * Data messages use the same TLV format but are neither encrypted nor signed here.
 */
#include "p2plib/relay/relay_session.h"

#include <cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/relay/relay_tlv.h"
#include "p2plib/stun/stun_digest.h"

namespace {

// Bounds the ciphertext in both directions. Padding adds at least one byte, so the longest JSON
// body that fits is 2047 bytes.
constexpr size_t kCipherMax = 2048;
constexpr size_t kHexSig = 64;

// The values index the error text tables in handle_response and relay_session_build_ack, so their
// order must match there.
enum HmacStage { HMAC_OK = 0, HMAC_STARTS, HMAC_UPDATE, HMAC_FINISH };

// Lower-case hex HMAC-SHA256 of text keyed with the handshake key; the mbedtls code and the failed
// stage.
int hmac_hex(relay_session_t* rs, const std::string& text, char out[kHexSig + 1],
             HmacStage* stage) {
  uint8_t mac[32];
  // The context is shared with the TLV signing, which uses tlv_key, so the key is set again on
  // every call. Passing all 64 bytes gives the same MAC as the bare credential, because
  // HMAC-SHA256 zero-fills shorter keys to its 64-byte block anyway.
  int r = mbedtls_md_hmac_starts(&rs->hmac, rs->hs_key, sizeof rs->hs_key);
  if (r) {
    *stage = HMAC_STARTS;
    return r;
  }
  if ((r = mbedtls_md_hmac_update(&rs->hmac, reinterpret_cast<const uint8_t*>(text.data()),
                                  text.size())) != 0) {
    *stage = HMAC_UPDATE;
    return r;
  }
  if ((r = mbedtls_md_hmac_finish(&rs->hmac, mac)) != 0) {
    *stage = HMAC_FINISH;
    return r;
  }
  misc_bytes_to_hex(out, kHexSig + 1, mac, sizeof mac, nullptr);
  *stage = HMAC_OK;
  return 0;
}

// Client type 0 puts its own id in devId; any other value swaps the two. Both peers therefore name
// the same pair: type 0 with local "a" and remote "b", and type 1 with local "b" and remote "a",
// each send devId "a" and uId "b".
const char* dev_id(const relay_session_t* rs) {
  return rs->client_type == 0 ? rs->local_id : rs->remote_id;
}
const char* u_id(const relay_session_t* rs) {
  return rs->client_type == 0 ? rs->remote_id : rs->local_id;
}

// The device's request or ack body, members in the relay's order.
char* device_json(const relay_session_t* rs, const char* method, const std::string& authorization,
                  bool with_status) {
  cJSON* o = cJSON_CreateObject();
  if (!o) return nullptr;
  // cJSON prints members in the order they were added, so the order of these calls is the order on
  // the wire.
  cJSON_AddNumberToObject(o, "clientType", rs->client_type);
  cJSON_AddStringToObject(o, "method", method);
  cJSON_AddStringToObject(o, "devId", dev_id(rs));
  cJSON_AddStringToObject(o, "uId", u_id(rs));
  if (with_status) cJSON_AddNumberToObject(o, "statuscode", 200);
  char* text = cJSON_AddStringToObject(o, "authorization", authorization.c_str())
                   ? cJSON_PrintUnformatted(o)
                   : nullptr;
  cJSON_Delete(o);
  // The text comes from cJSON's allocator and belongs to the caller, which must return it with
  // cJSON_free; send_body does that.
  return text;
}

// Copies n bytes that have no terminator of their own and adds one. The caller frees the result;
// nullptr means out of memory.
char* dup_range(const char* s, size_t n) {
  auto* p = static_cast<char*>(malloc(n + 1));
  if (!p) return nullptr;
  std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// Checks the relay's proof and keeps its signature and random for the ack. The refusal codes are
// tested first, so a refusal is logged as such even when it has no authorization. Other codes,
// including a missing one read as 0, are judged by the authorization alone. Besides the RELAY_HS
// values it can return a raw mbedtls error code.
int handle_response(relay_session_t* rs, const char* body) {
  P2P_LOGI("handshake response:[%s]\n", body);
  cJSON* o = cJSON_Parse(body);
  if (!o) {
    P2P_LOGE("parse handshake response JSON failed\n");
    return RELAY_HS_ERROR;
  }
  int result = RELAY_HS_ERROR;
  const cJSON* code = cJSON_GetObjectItem(o, "statuscode");
  const cJSON* auth = cJSON_GetObjectItem(o, "authorization");
  const int status = cJSON_IsNumber(code) ? code->valueint : 0;
  const char* text = cJSON_IsString(auth) ? auth->valuestring : nullptr;
  // The random is searched for from the signature onwards, so it must follow it.
  // "signature=ab12,random=xyz" yields "ab12" and "xyz"; the random runs to the end of the string.
  const char* sig = text ? strstr(text, "signature=") : nullptr;
  const char* rnd = sig ? strstr(sig, ",random=") : nullptr;
  if (status == 400) {
    P2P_LOGE("Bad Request 400\n");
  } else if (status == 1000) {
    P2P_LOGE("session occupied\n");
  } else if (status == 1001) {
    P2P_LOGE("session not exist\n");
  } else if (!auth) {
    P2P_LOGE("not auth in handshake response\n");
  } else if (!text) {
    P2P_LOGE("NULL pointer when parse auth\n");
  } else if (!rnd) {
    P2P_LOGE("no signature or random in handshake response\n");
  } else {
    // The pointers are overwritten just below, so values of an earlier response must be freed
    // first.
    relay_session_clear_server(rs);
    const char* sig_start = sig + strlen("signature=");
    rs->server_sig = dup_range(sig_start, static_cast<size_t>(rnd - sig_start));
    rs->server_random = strdup(rnd + strlen(",random="));
    char expect[kHexSig + 1];
    HmacStage stage;
    // The relay must have signed the random sent in this handshake's request, so a response made
    // for another random does not match.
    const std::string proof = std::string(rs->username) + ":" + rs->session_id + ":" +
                              rs->local_id + ":" + rs->own_random;
    // A failed copy skips the HMAC and leaves stage unset. That is why the out-of-memory branch
    // has to come before the one that reads texts[stage].
    const int r = (rs->server_sig && rs->server_random) ? hmac_hex(rs, proof, expect, &stage) : -1;
    if (!rs->server_sig || !rs->server_random) {
      P2P_LOGE("out of memory for the server signature\n");
    } else if (r) {
      static const char* const texts[] = {"", "hmac starts error when handle handshake response\n",
                                          "hamc update error when handle handshake response\n",
                                          "hmac finish error when handle handshake response\n"};
      P2P_LOGE("%s", texts[stage]);
      // Passes on the mbedtls code, which the caller must not expect to be one of the RELAY_HS
      // values.
      result = r;
    } else if (strlen(rs->server_sig) == kHexSig &&
               vexo_p2p_const_time_cmp(reinterpret_cast<const uint8_t*>(expect),
                                       reinterpret_cast<const uint8_t*>(rs->server_sig),
                                       kHexSig) == 0) {
      P2P_LOGI("relay server proved the session key\n");
      result = RELAY_HS_RESPONSE_OK;
    } else {
      P2P_LOGE("hmac not match when handling handshake response: [%s] != [%s]\n", expect,
               rs->server_sig);
      result = RELAY_HS_PROOF_MISMATCH;
    }
  }
  cJSON_Delete(o);
  return result;
}

// Tells an unusable body from a refusal: bad JSON or a missing member is RELAY_HS_ERROR, while a
// readable body that is not "complete" with 200 is RELAY_HS_COMPLETE_REFUSED.
// relay_sock_on_control fails the handshake at once only for the refusal.
int handle_complete(const char* body) {
  P2P_LOGI("handshake complete:[%s]\n", body);
  cJSON* o = cJSON_Parse(body);
  if (!o) {
    P2P_LOGE("parse handshake complete body JSON failed\n");
    return RELAY_HS_ERROR;
  }
  const cJSON* method = cJSON_GetObjectItem(o, "method");
  const cJSON* code = cJSON_GetObjectItem(o, "statuscode");
  int result;
  if (!method || !code) {
    P2P_LOGE("handshake complete without method or statuscode\n");
    result = RELAY_HS_ERROR;
  } else if (cJSON_IsString(method) && strcmp(method->valuestring, "complete") == 0 &&
             cJSON_IsNumber(code) && code->valueint == 200) {
    P2P_LOGI("relay handshake complete\n");
    result = RELAY_HS_COMPLETE_OK;
  } else {
    result = RELAY_HS_COMPLETE_REFUSED;
  }
  cJSON_Delete(o);
  return result;
}

// Decrypts the cipher child into plain (NUL-terminated, padding removed); false on any fault.
bool decrypt_body(relay_session_t* rs, const tlv_child_t* iv, const tlv_child_t* cipher,
                  uint8_t* plain) {
  // CBC works on whole 16-byte blocks, and the last plaintext byte is read below, so empty and
  // uneven lengths are refused before decrypting.
  if (!iv || iv->length != 16 || !cipher || cipher->length == 0 || cipher->length % 16 != 0 ||
      cipher->length > kCipherMax) {
    P2P_LOGE("cbc decrypt handshake error: %d\n", cipher ? cipher->length : -1);
    return false;
  }
  // mbedtls advances the IV in place, so it works on a copy and the message stays unchanged.
  uint8_t work_iv[16];
  std::memcpy(work_iv, iv->value, 16);
  const int r = mbedtls_aes_crypt_cbc(&rs->dec, MBEDTLS_AES_DECRYPT, cipher->length, work_iv,
                                      cipher->value, plain);
  if (r) {
    P2P_LOGE("cbc decrypt handshake error: %d\n", r);
    return false;
  }
  // The last byte gives the padding length: 48 bytes ending in 5 leave a 43-byte body with the NUL
  // at index 43. Padding that fills the whole message, such as 16 in a single block, would leave
  // an empty body and is refused.
  const int pad = plain[cipher->length - 1];
  if (pad < 1 || pad > 16 || pad >= cipher->length) {
    P2P_LOGE("padding size [%d] error when decrypt\n", pad);
    return false;
  }
  plain[cipher->length - pad] = 0;
  return true;
}

}  // namespace

int relay_session_setup(relay_session_t* rs, const char* credential) {
  if (!rs || !credential) return -1;
  // Overwrites everything, including contexts and server strings, so a session already in use must
  // be released before it is set up again.
  std::memset(rs, 0, sizeof *rs);
  rs->md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_init(&rs->hmac);
  mbedtls_aes_init(&rs->enc);
  mbedtls_aes_init(&rs->dec);
  // Set as soon as the contexts are initialised and before anything can fail, so
  // relay_session_release also frees them after a failed setup.
  rs->ready = 1;
  // The last argument, 1, makes room for the HMAC state that mbedtls_md_hmac_starts needs.
  if (!rs->md || mbedtls_md_setup(&rs->hmac, rs->md, 1) != 0) {
    P2P_LOGE("get info of SHA256 failed\n");
    return -1;
  }
  const size_t n = strlen(credential);
  // The buffers are already zero, so short credentials end in zeros and long ones are cut. A
  // 20-character credential puts its first 16 characters in tlv_key, and all 20 plus 44 zero bytes
  // in hs_key.
  std::memcpy(rs->tlv_key, credential, n < 16 ? n : 16);
  std::memcpy(rs->hs_key, credential, n < 64 ? n : 64);
  // The same 16 bytes serve as AES-128 key and as signing key of the handshake TLV. CBC decryption
  // needs its own key schedule, hence two contexts.
  if (mbedtls_aes_setkey_enc(&rs->enc, rs->tlv_key, 128) != 0 ||
      mbedtls_aes_setkey_dec(&rs->dec, rs->tlv_key, 128) != 0)
    return -1;
  return 0;
}

// Needs a successful setup first, because the server pointers are freed here and must be null or
// valid. Keys and contexts are kept. Identities longer than 127 characters are cut.
void relay_session_begin(relay_session_t* rs, const char* session_id, const char* username,
                         uint32_t client_type, const char* local_id, const char* remote_id) {
  snprintf(rs->session_id, sizeof rs->session_id, "%s", session_id);
  snprintf(rs->username, sizeof rs->username, "%s", username);
  rs->client_type = client_type;
  snprintf(rs->local_id, sizeof rs->local_id, "%s", local_id);
  snprintf(rs->remote_id, sizeof rs->remote_id, "%s", remote_id);
  // Drawn once per handshake and not per message, so whichever copy of a resent request the relay
  // answers, its proof can be checked against the same value.
  misc_random_string(rs->own_random, sizeof rs->own_random);
  relay_session_clear_server(rs);
  rs->response_seen = 0;
  rs->complete_seen = 0;
}

// Can be called repeatedly, since freeing null does nothing. The null pointers also tell
// relay_session_build_ack that there is nothing to acknowledge.
void relay_session_clear_server(relay_session_t* rs) {
  free(rs->server_sig);
  free(rs->server_random);
  rs->server_sig = nullptr;
  rs->server_random = nullptr;
}

void relay_session_release(relay_session_t* rs) {
  // A zeroed session that was never set up has no contexts to free; clearing ready at the end
  // makes a second call do nothing.
  if (!rs || !rs->ready) return;
  relay_session_clear_server(rs);
  mbedtls_md_free(&rs->hmac);
  mbedtls_aes_free(&rs->enc);
  mbedtls_aes_free(&rs->dec);
  // Unlike a plain memset before the memory is given up, this wipe is not dropped by the
  // optimiser.
  mbedtls_platform_zeroize(rs->tlv_key, sizeof rs->tlv_key);
  mbedtls_platform_zeroize(rs->hs_key, sizeof rs->hs_key);
  rs->ready = 0;
}

// Encrypts and encodes the device's request or ack body (freed here).
static int send_body(relay_session_t* rs, uint16_t pkt_type, char* json, const char* what,
                     uint8_t* buf, size_t cap, int* offset) {
  // Takes the null of a failed device_json, so the build functions pass its result on unchecked.
  if (!json) {
    P2P_LOGE("handshake %s JSON to string error\n", what);
    return -1;
  }
  P2P_LOGD("handshake %s:[%s]\n", what, json);
  const int r = relay_session_encrypt_handshake(rs, pkt_type, json, buf, cap, offset);
  cJSON_free(json);
  return r;
}

int relay_session_build_request(relay_session_t* rs, uint8_t* buf, size_t cap, int* offset) {
  char* json = device_json(rs, "request", std::string("random=") + rs->own_random, false);
  return send_body(rs, RELAY_PKT_REQUEST, json, "request", buf, cap, offset);
}

// Changes nothing in the session, so it can be repeated for resends until
// relay_session_clear_server runs.
int relay_session_build_ack(relay_session_t* rs, uint8_t* buf, size_t cap, int* offset) {
  if (!rs->server_sig || !rs->server_random) {
    P2P_LOGE("handshake ack JSON error\n");
    return -1;
  }
  // Same fields as the relay's proof, but with the relay's signature and random in place of the
  // own random, which ties the ack to this response.
  const std::string text = std::string(rs->username) + ":" + rs->session_id + ":" + rs->local_id +
                           ":" + rs->server_sig + ":" + rs->server_random;
  char hex[kHexSig + 1];
  HmacStage stage;
  const int r = hmac_hex(rs, text, hex, &stage);
  if (r) {
    static const char* const texts[] = {"", "hmac starts error when send handshake ack\n",
                                        "hmac update error when send handshake ack\n",
                                        "hmac finish error when send handshake ack\n"};
    P2P_LOGE("%s", texts[stage]);
    return r;
  }
  char* json = device_json(rs, "ack", std::string("signature=") + hex, true);
  return send_body(rs, RELAY_PKT_ACK, json, "ack", buf, cap, offset);
}

int relay_session_encrypt_handshake(relay_session_t* rs, uint16_t pkt_type, const char* json,
                                    uint8_t* buf, size_t cap, int* offset) {
  uint8_t iv[16];
  // A new IV for each message makes a resent body encrypt to different bytes.
  misc_random_bytes(iv, sizeof iv);
  return relay_session_encrypt_handshake_iv(rs, pkt_type, json, iv, buf, cap, offset);
}

int relay_session_encrypt_handshake_iv(relay_session_t* rs, uint16_t pkt_type, const char* json,
                                       const uint8_t* iv, uint8_t* buf, size_t cap, int* offset) {
  const size_t n = strlen(json);
  // Rounds up to the next full block and always adds padding, because decryption takes the last
  // byte as its length. 30 bytes become 32 with two bytes of value 2; 32 bytes become 48 with
  // sixteen bytes of value 16.
  const size_t padded = (n / 16 + 1) * 16;
  if (padded > kCipherMax) {
    P2P_LOGE("cbc enc handshake packet error\n");
    P2P_LOGE("handshake pkt encrypt fail: %d\n", -1);
    return -1;
  }
  uint8_t plain[kCipherMax] = {}, cipher[kCipherMax];
  std::memcpy(plain, json, n);
  std::memset(plain + n, static_cast<int>(padded - n), padded - n);
  // Encryption changes the IV it is given, but the original must go out in the TLV for the
  // receiver to decrypt with.
  uint8_t work_iv[16];
  std::memcpy(work_iv, iv, 16);
  const int r =
      mbedtls_aes_crypt_cbc(&rs->enc, MBEDTLS_AES_ENCRYPT, padded, work_iv, plain, cipher);
  if (r) {
    P2P_LOGE("cbc enc handshake packet error\n");
    P2P_LOGE("handshake pkt encrypt fail: %d\n", r);
    return -1;
  }
  root_tlv_t* root =
      root_tlv_create(ROOT_TLV_HANDSHAKE, &rs->hmac, rs->md, rs->tlv_key, sizeof rs->tlv_key);
  if (!root) {
    P2P_LOGE("create root tlv for handshake fail\n");
    return -1;
  }
  // Stays outside the ciphertext, so relay_session_open can read the type without decrypting.
  root_tlv_add_child(root, TLV_CHILD_PKT_TYPE, 2, &pkt_type, TLV_KIND_U16);
  root_tlv_add_child(root, TLV_CHILD_IV, 16, iv, TLV_KIND_BYTES);
  root_tlv_add_child(root, TLV_CHILD_SESSION_ID, static_cast<uint16_t>(strlen(rs->session_id)),
                     rs->session_id, TLV_KIND_STRING);
  root_tlv_add_child(root, TLV_CHILD_USERNAME, static_cast<uint16_t>(strlen(rs->username)),
                     rs->username, TLV_KIND_STRING);
  root_tlv_add_child(root, TLV_CHILD_CIPHER, static_cast<uint16_t>(padded), cipher, TLV_KIND_BYTES);
  const int e = root_tlv_encode_signed(root, buf, cap, offset);
  root_tlv_destroy(root);
  if (e) {
    P2P_LOGE("root tlv encode fail: %d\n", e);
    return -1;
  }
  return 0;
}

int relay_session_open(relay_session_t* rs, const uint8_t* data, size_t len, uint16_t* pkt_type,
                       uint8_t* body, size_t cap) {
  root_tlv_t root{};
  root.hmac = &rs->hmac;
  root.md = rs->md;
  root.key = rs->tlv_key;
  root.key_len = sizeof rs->tlv_key;
  const tlv_child_t* type = nullptr;
  // The message is verified before its children are looked up, and type is assigned only once the
  // checks to its left have passed.
  if (root_tlv_decode_verify(&root, data, len) != 0 || root.type != ROOT_TLV_HANDSHAKE ||
      !(type = root_tlv_find(&root, TLV_CHILD_PKT_TYPE)) || type->length != 2) {
    P2P_LOGE("decode handshake tlv fail\n");
    return -1;
  }
  *pkt_type = static_cast<uint16_t>((type->value[0] << 8) | type->value[1]);
  const tlv_child_t* cipher = root_tlv_find(&root, TLV_CHILD_CIPHER);
  // The plaintext is as long as the ciphertext, so this keeps it inside body. A missing cipher
  // child passes here and is refused by decrypt_body.
  if (cipher && cipher->length >= cap) {
    P2P_LOGE("cbc decrypt handshake error: %d\n", cipher->length);
    return -1;
  }
  return decrypt_body(rs, root_tlv_find(&root, TLV_CHILD_IV), cipher, body) ? 0 : -1;
}

int relay_session_handle_handshake(relay_session_t* rs, const uint8_t* data, size_t len) {
  // One byte more than kCipherMax, so the longest ciphertext passes the strict size check in
  // relay_session_open.
  uint8_t plain[kCipherMax + 1];
  uint16_t pkt = 0;
  if (relay_session_open(rs, data, len, &pkt, plain, sizeof plain) != 0) return RELAY_HS_ERROR;
  const char* body = reinterpret_cast<const char*>(plain);
  // Each flag is set before its handler runs, so a second message of that type counts as a
  // duplicate even if the first one failed. The order of response and complete is not checked
  // here; relay_sock_on_control does that.
  if (pkt == RELAY_PKT_RESPONSE && !rs->response_seen) {
    rs->response_seen = 1;
    return handle_response(rs, body);
  }
  if (pkt == RELAY_PKT_COMPLETE && !rs->complete_seen) {
    rs->complete_seen = 1;
    return handle_complete(body);
  }
  P2P_LOGW("duplicated handshake pkt [%d] from server\n", pkt);
  return RELAY_HS_DUPLICATE;
}

int relay_session_encode_data(relay_session_t* rs, const uint8_t* dgram, int len, uint8_t* buf,
                              size_t cap, int* offset) {
  (void)rs;
  // RELAY_DATA_MAX is 2048 - 8 = 2040, which leaves 8 bytes of a RELAY_DATA_BUF buffer for the TLV
  // framing.
  if (!dgram || len <= 0 || len > RELAY_DATA_MAX) {
    P2P_LOGE("relay data of %d bytes refused\n", len);
    return -1;
  }
  root_tlv_t root{};
  root.type = ROOT_TLV_DATA;
  root_tlv_add_child(&root, TLV_CHILD_CIPHER, static_cast<uint16_t>(len), dgram, TLV_KIND_BYTES);
  const int e = root_tlv_encode(&root, buf, cap, offset);
  if (e) P2P_LOGE("root tlv encode fail: %d\n", e);
  return e ? -1 : 0;
}

// Returns nullptr and leaves out_len untouched when the message does not decode or has no payload
// child. out_len may be null.
const uint8_t* relay_session_decode_data(relay_session_t* rs, const uint8_t* data, size_t len,
                                         int* out_len) {
  (void)rs;
  root_tlv_t root{};
  const tlv_child_t* c = nullptr;
  if (root_tlv_decode(&root, data, len) != 0 || !(c = root_tlv_find(&root, TLV_CHILD_CIPHER))) {
    P2P_LOGE("decode tcp data tlv fail\n");
    return nullptr;
  }
  if (out_len) *out_len = c->length;
  return c->value;
}
