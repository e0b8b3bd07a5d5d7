// DTLS-SRTP of WebRTC sessions: the device's DTLS client, the peer certificate's fingerprint check,
// SRTP keying.
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/rtc/rtc_internal.h"

namespace {

constexpr int kDtlsMtu = 1200;
// The exported block is 2 * (16 + 14) = 60 bytes, the size of srtp_export; one key with its salt
// fills the 30 bytes of srtp_out_key or srtp_in_key.
constexpr size_t kKeyLen = 16, kSaltLen = 14;
// UNSET ends the list. mbedTLS keeps the pointer and not a copy, so the array must outlive the
// configs that use it.
const mbedtls_ssl_srtp_profile kProfiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80,
                                              MBEDTLS_TLS_SRTP_UNSET};

struct MdName {
  const char* name;
  mbedtls_md_type_t type;
};
// Hash names accepted in a remote fingerprint; a name not listed here fails the certificate check.
constexpr MdName kMds[] = {{"sha-1", MBEDTLS_MD_SHA1},
                           {"sha-224", MBEDTLS_MD_SHA224},
                           {"sha-256", MBEDTLS_MD_SHA256},
                           {"sha-384", MBEDTLS_MD_SHA384},
                           {"sha-512", MBEDTLS_MD_SHA512}};

// Reports the whole length as sent even without an ICE agent or when the send fails, so a lost
// flight looks like network loss and is left to DTLS retransmission.
int rtc_dtls_send_cb(void* ctx, const unsigned char* buf, size_t len) {
  auto* s = static_cast<rtc_session_t*>(ctx);
  if (s->ice) vexo_p2p_ice_send(s->ice, buf, len);
  return static_cast<int>(len);
}

// Feeds mbedTLS from dtls_q. A return of 0 with n unchanged is taken as an empty queue and becomes
// WANT_READ, which rtc_dtls_step reports as pending.
int rtc_dtls_recv_cb(void* ctx, unsigned char* buf, size_t len) {
  auto* s = static_cast<rtc_session_t*>(ctx);
  int n = static_cast<int>(len);
  int topic = 0;
  const int r = msg_queue_try_pop(s->dtls_q, &topic, buf, &n);
  if (r < 0) return MBEDTLS_ERR_SSL_CONN_EOF;
  if (r == 0 && n == static_cast<int>(len)) return MBEDTLS_ERR_SSL_WANT_READ;
  return n;
}

// Keeps the randoms and the master secret, from which the SRTP keys are derived (RFC 5764).
int on_export_keys(void* p, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
                   const unsigned char client_random[32], const unsigned char server_random[32],
                   mbedtls_tls_prf_types prf) {
  auto* s = static_cast<rtc_session_t*>(p);
  unsigned char randoms[64];
  memcpy(randoms, client_random, 32);
  memcpy(randoms + 32, server_random, 32);
  s->srtp_exported =
      mbedtls_ssl_tls_prf(prf, ms, 48, "EXTRACTOR-dtls_srtp", randoms, sizeof randoms,
                          s->srtp_export, sizeof s->srtp_export) == 0;
  return 0;
}

// Records the refusal in the session too, because with optional verification the flags alone do
// not stop the handshake; rtc_dtls_step reads cert_check.
void fail_check(rtc_session_t* s, uint32_t* flags) {
  rtc_session_set_reason(s, RTC_CLOSE_FINGERPRINT);
  s->cert_check = -1;
  *flags |= MBEDTLS_X509_BADCERT_OTHER;
}

}  // namespace

// Returns 0 on every path, since a non-zero value would abort the handshake inside mbedTLS; the
// verdict travels through cert_check and the flags.
int rtc_dtls_verify_cb(void* data, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* s = static_cast<rtc_session_t*>(data);
  if (!s) {
    P2P_LOGE("on dtls verify cert failed: invalid user data\n");
    *flags |= MBEDTLS_X509_BADCERT_OTHER;
    return 0;
  }
  // No CA stands behind a WebRTC identity: the fingerprint from the description is the check.
  *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
  // Depth 0 is the peer's own certificate; issuers above it leave cert_check untouched.
  if (depth != 0) return 0;
  char md_name[16] = {}, hex[256] = {};
  // The widths leave room for the terminator in both buffers. hex only shows that a second word
  // exists; the comparison below uses the whole fingerprint text.
  if (sscanf(s->remote.fingerprint, "%15s %255s", md_name, hex) != 2) {
    P2P_LOGE("on dtls verify cert failed: invalid remote fingerprint\n");
    fail_check(s, flags);
    return 0;
  }
  const MdName* md = nullptr;
  for (const auto& m : kMds)
    if (misc_strncasecmp(md_name, m.name, sizeof md_name) == 0) md = &m;
  // 64 bytes hold the largest listed digest, SHA-512.
  unsigned char digest[64];
  char computed[256];
  const mbedtls_md_info_t* info = md ? mbedtls_md_info_from_type(md->type) : nullptr;
  if (!info || mbedtls_md(info, crt->raw.p, crt->raw.len, digest) != 0) {
    P2P_LOGE("on dtls verify cert failed: calculate cert fingerprint, md type: %s\n", md_name);
    fail_check(s, flags);
    return 0;
  }
  // For sha-256 the name and space take 8 characters, so the hex digits start at computed + 8.
  const int name_len = snprintf(computed, sizeof computed, "%s ", md->name);
  misc_bytes_to_hex(computed + name_len, sizeof computed - static_cast<size_t>(name_len), digest,
                    mbedtls_md_get_size(info), ":");
  // The text must match in full, with a single space after the hash name, but the case of the name
  // and hex digits is free.
  if (strlen(computed) == strlen(s->remote.fingerprint) &&
      misc_strncasecmp(computed, s->remote.fingerprint, sizeof computed) == 0) {
    P2P_LOGI("on dtls verify cert success\n");
    // A matching fingerprint outweighs the other X.509 complaints, such as an expired date, so the
    // flags are cleared as well.
    s->cert_check = 1;
    *flags = 0;
    return 0;
  }
  P2P_LOGE("on dtls verify cert failed: invalid md value\n");
  P2P_LOGE("dtls_cert_fingerprint: %s\n", computed);
  P2P_LOGE("sdp_cert_fingerprint: %s\n", s->remote.fingerprint);
  fail_check(s, flags);
  return 0;
}

int rtc_dtls_init(rtc_session_t* s) {
  rtc_ctx_t* ctx = s->ctx;
  s->cert = static_cast<misc_dtls_identity*>(calloc(1, sizeof(misc_dtls_identity)));
  if (!s->cert) return -1;
  int topic = 0, n = sizeof(misc_dtls_identity);
  // An identity taken from the pool also becomes the context's current one, which later sessions
  // reuse when the pool yields none.
  if (msg_queue_try_pop(ctx->cert_pool, &topic, s->cert, &n) > 0 &&
      n == sizeof(misc_dtls_identity)) {
    memcpy(ctx->current_cert, s->cert, sizeof *s->cert);
  } else {
    memcpy(s->cert, ctx->current_cert, sizeof *s->cert);
  }
  // The description must carry the fingerprint of the certificate presented in the handshake, so
  // both come from s->cert.
  sdp_set_fingerprint(&s->local, s->cert->fingerprint);
  mbedtls_ssl_init(&s->ssl);
  mbedtls_ssl_config_init(&s->conf);
  mbedtls_x509_crt_init(&s->crt);
  mbedtls_pk_init(&s->pk);
  // Set once all four objects are initialised and before anything that can fail, so that
  // rtc_dtls_free releases them after a partial setup.
  s->dtls_setup = true;
  s->dtls_q = s->dtls_q ? s->dtls_q : msg_queue_create();
  const auto* cert = reinterpret_cast<const unsigned char*>(s->cert->cert);
  const auto* key = reinterpret_cast<const unsigned char*>(s->cert->key);
  // For PEM text mbedTLS wants the terminating NUL counted in the length, hence the + 1.
  if (mbedtls_x509_crt_parse(&s->crt, cert, strnlen(s->cert->cert, sizeof s->cert->cert) + 1) !=
          0 ||
      mbedtls_pk_parse_key(&s->pk, key, strnlen(s->cert->key, sizeof s->cert->key) + 1, nullptr,
                           0) != 0)
    return -1;
  // The role follows who opened the session, and rtc_srtp_init picks its keys by the same
  // req.incoming; the two must stay in step.
  const int endpoint = s->req.incoming ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER;
  if (mbedtls_ssl_config_defaults(&s->conf, endpoint, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return -1;
  mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &ctx->drbg);
  // Optional verification lets the handshake finish with a certificate no CA vouches for, leaving
  // the decision to the callback and rtc_dtls_step.
  mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_conf_verify(&s->conf, rtc_dtls_verify_cb, s);
  // Null callbacks turn off the cookie exchange; the defaults of a DTLS server config would fail
  // the handshake instead.
  if (endpoint == MBEDTLS_SSL_IS_SERVER)
    mbedtls_ssl_conf_dtls_cookies(&s->conf, nullptr, nullptr, nullptr);
  if (mbedtls_ssl_conf_own_cert(&s->conf, &s->crt, &s->pk) != 0 ||
      mbedtls_ssl_conf_dtls_srtp_protection_profiles(&s->conf, kProfiles) != 0)
    return -1;
  mbedtls_ssl_conf_srtp_mki_value_supported(&s->conf, MBEDTLS_SSL_DTLS_SRTP_MKI_UNSUPPORTED);
  // Must be installed before the handshake, as the master secret is handed out only while it runs.
  mbedtls_ssl_conf_export_keys_ext_cb(&s->conf, on_export_keys, s);
  if (mbedtls_ssl_setup(&s->ssl, &s->conf) != 0) return -1;
  mbedtls_ssl_set_timer_cb(&s->ssl, &s->dtls_timer, mbedtls_timing_set_delay,
                           mbedtls_timing_get_delay);
  mbedtls_ssl_set_bio(&s->ssl, s, rtc_dtls_send_cb, rtc_dtls_recv_cb, nullptr);
  mbedtls_ssl_set_mtu(&s->ssl, kDtlsMtu);
  return 0;
}

// Advances the handshake as far as the queued datagrams allow, so it is called repeatedly while it
// returns 0. Callers must stop after 1, because another call would create the SRTP contexts again.
int rtc_dtls_step(rtc_session_t* s) {
  if (!s->dtls_setup) return -1;
  const int r = mbedtls_ssl_handshake(&s->ssl);
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  if (r != 0) {
    P2P_LOGE("dtls handshake failed, ret = 0x%02x\n", -r);
    return -1;
  }
  // Also catches a peer that sent no certificate: the callback never ran and cert_check is still
  // 0.
  if (s->cert_check != 1) {
    P2P_LOGE("rtc session %d: peer certificate not accepted\n", s->handle);
    return -1;
  }
  mbedtls_dtls_srtp_info info;
  mbedtls_ssl_get_dtls_srtp_negotiation_result(&s->ssl, &info);
  if (info.chosen_dtls_srtp_profile != MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80 ||
      !s->srtp_exported) {
    P2P_LOGE("rtc session %d: no srtp profile negotiated\n", s->handle);
    return -1;
  }
  return rtc_srtp_init(s) == 0 ? 1 : -1;
}

int rtc_srtp_init(rtc_session_t* s) {
  // client key | server key | client salt | server salt; the device is the DTLS client, so it
  // sends with the client's key and salt.
  const uint8_t* m = s->srtp_export;
  // The exported block is laid out by DTLS role, so as server the device sends with the server's
  // key and salt and receives with the client's.
  const bool client = s->req.incoming != 0;
  // Offsets are 0 and 16 for the keys, 32 and 46 for the salts.
  const uint8_t *ck = m, *sk = m + kKeyLen, *cs = m + 2 * kKeyLen, *ss = m + 2 * kKeyLen + kSaltLen;
  memcpy(s->srtp_out_key, client ? ck : sk, kKeyLen);
  memcpy(s->srtp_out_key + kKeyLen, client ? cs : ss, kSaltLen);
  memcpy(s->srtp_in_key, client ? sk : ck, kKeyLen);
  memcpy(s->srtp_in_key + kKeyLen, client ? ss : cs, kSaltLen);
  srtp_policy_t& in = s->in_policy;
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&in.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&in.rtcp);
  // The peer's SSRCs need not be known: one policy covers every inbound stream.
  in.ssrc.type = ssrc_any_inbound;
  in.key = s->srtp_in_key;
  in.window_size = 128;
  in.allow_repeat_tx = 0;
  in.next = nullptr;
  const uint32_t ssrcs[3] = {rtc_local_ssrc(s, RTC_SSRC_AUDIO), rtc_local_ssrc(s, RTC_SSRC_VIDEO),
                             rtc_local_ssrc(s, RTC_SSRC_RTX)};
  // Outbound streams are named one by one, and the policies are chained through next so that a
  // single srtp_create from out_policy[0] takes in all three.
  for (int i = 0; i < 3; i++) {
    srtp_policy_t& o = s->out_policy[i];
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&o.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&o.rtcp);
    o.ssrc.type = ssrc_specific;
    o.ssrc.value = ssrcs[i];
    o.key = s->srtp_out_key;
    o.window_size = 128;
    o.allow_repeat_tx = 0;
    o.next = i < 2 ? &s->out_policy[i + 1] : nullptr;
  }
  srtp_err_status_t r = srtp_create(&s->srtp_in, &in);
  if (r == srtp_err_status_ok) r = srtp_create(&s->srtp_out, &s->out_policy[0]);
  if (r != srtp_err_status_ok) {
    P2P_LOGE("srtp_create failed, res = %d\n", static_cast<int>(r));
    return -1;
  }
  s->srtp_created = true;
  // The RTP sessions use the same SSRCs as the outbound policies; srtp_out has no policy for a
  // packet with another one.
  vexo_p2p_rtp_session_init(&s->rtp_audio, s->local.audio.codec.pt, ssrcs[0]);
  vexo_p2p_rtp_session_init(&s->rtp_video, s->local.video.codec.pt, ssrcs[1]);
  vexo_p2p_rtp_session_init(&s->rtp_rtx, s->local.video.rtx_pt, ssrcs[2]);
  return 0;
}

// Works after a partial setup and when called twice, because each flag guards its objects and is
// then cleared. The SSL context goes before the config, certificate and key it refers to.
void rtc_dtls_free(rtc_session_t* s) {
  if (s->dtls_setup) {
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->conf);
    mbedtls_x509_crt_free(&s->crt);
    mbedtls_pk_free(&s->pk);
    s->dtls_setup = false;
  }
  if (s->srtp_created) {
    srtp_dealloc(s->srtp_in);
    srtp_dealloc(s->srtp_out);
    s->srtp_created = false;
  }
  free(s->cert);
  s->cert = nullptr;
}
