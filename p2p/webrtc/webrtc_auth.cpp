// The signed-request check: Base64(HMAC-SHA256) of a text under a key, compared in constant time.
#include <mbedtls/base64.h>
#include <mbedtls/md.h>

#include <cstdio>
#include <cstring>

#include "base/log/log.h"
#include "p2p/webrtc/webrtc_bridge.h"

int vexo_ipc_hmac_sha256(const char* msg, const char* key, uint8_t out[32]) {
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int r = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (r != 0) {
    printf("mbedtls_md_setup returned -0x%04x\n", static_cast<unsigned>(-r));
    mbedtls_md_free(&md);
    return -1;
  }
  r = mbedtls_md_hmac_starts(&md, reinterpret_cast<const unsigned char*>(key), strlen(key));
  if (r == 0)
    r = mbedtls_md_hmac_update(&md, reinterpret_cast<const unsigned char*>(msg), strlen(msg));
  if (r == 0) r = mbedtls_md_hmac_finish(&md, out);
  mbedtls_md_free(&md);
  return r == 0 ? 0 : -1;
}

int vexo_p2p_rtc_auth_check(const char* key, const char* msg, const char* sig, int len) {
  if (!key || !msg || !sig || len < 0) return -1;
  uint8_t mac[32];
  if (vexo_ipc_hmac_sha256(msg, key, mac) != 0) return -1;
  unsigned char b64[45] = {};
  size_t n = 0;
  if (mbedtls_base64_encode(b64, sizeof b64, &n, mac, sizeof mac) != 0) return -1;
  int ret = -1;
  if (static_cast<size_t>(len) == n) {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
      diff |= static_cast<unsigned char>(b64[i] ^ static_cast<unsigned char>(sig[i]));
    ret = diff == 0 ? 0 : -1;
  }
  // The computed proof is never shown: it would be a valid signature for anyone reading the log.
  PR_DEBUG("ret: %d (signature of %d bytes)", ret, len);
  return ret;
}
