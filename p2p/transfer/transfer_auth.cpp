/*
 * Derives the user name and digest a client must present from the login record, then compares both
 * with what the client sent.
 */
#include "p2p/transfer/transfer_auth.h"

#include <cstdio>
#include <cstring>

#include "base/crypto/md5.h"

namespace {

// Compares two fields as strings within n bytes without an early exit on the first difference.
bool same_text(const char* a, const char* b, size_t n) {
  unsigned diff = 0;
  bool ended = false;
  for (size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned>(a[i] ^ b[i]);
    // Bytes behind a NUL shared by both fields do not count. Without such a NUL within n bytes the
    // fields are unequal.
    if (a[i] == '\0' && b[i] == '\0') {
      ended = true;
      break;
    }
  }
  return diff == 0 && ended;
}

}  // namespace

void p2p_login_digest(const P2P_LOGIN_S* login, char out[33]) {
  // The record's fields may fill their arrays, so the extra zero byte gives strlen an end.
  char pwd[sizeof login->passwd + 1] = {};
  char key[sizeof login->localKey + 1] = {};
  memcpy(pwd, login->passwd, sizeof login->passwd);
  memcpy(key, login->localKey, sizeof login->localKey);
  MD5_CTX_S ctx;
  md5_init(&ctx);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(pwd), strlen(pwd));
  md5_update(&ctx, reinterpret_cast<const uint8_t*>("||"), 2);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(key), strlen(key));
  uint8_t d[16];
  md5_final(&ctx, d);
  // Each round's NUL is overwritten by the next pair of digits; the last one lands at out[32].
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
}

int p2p_login_check(const P2P_USER_INFO_S* info, const P2P_LOGIN_S* login) {
  if (!info || !login) return -1;
  char want_user[P2P_USER_NAME_LEN] = {};
  char want_digest[P2P_USER_DIGEST_LEN] = {};
  memcpy(want_user, login->user, sizeof login->user);
  want_user[sizeof login->user - 1] = '\0';
  p2p_login_digest(login, want_digest);
  // Both results are computed before they are combined, so a wrong user name does not skip the
  // digest comparison.
  const bool user_ok = same_text(info->user, want_user, P2P_USER_NAME_LEN);
  const bool digest_ok = same_text(info->passwd, want_digest, P2P_USER_DIGEST_LEN);
  return user_ok && digest_ok ? 0 : -1;
}
