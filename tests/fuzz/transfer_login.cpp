// The 104-byte login record a client sends first, through the parser and the login check.
#include <cstdint>
#include <cstring>

#include "p2p/transfer/transfer_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  P2P_LOGIN_S login{};
  strcpy(login.user, "admin");
  memcpy(login.passwd, "ad0a1b2c", 8);
  strcpy(login.localKey, "0123456789abcdef");
  P2P_USER_INFO_S info;
  if (p2p_user_info_decode(data, size, &info) != 0) return 0;
  if (strnlen(info.user, sizeof info.user) >= sizeof info.user) __builtin_trap();
  if (strnlen(info.passwd, sizeof info.passwd) >= sizeof info.passwd) __builtin_trap();
  p2p_login_check(&info, &login);
  return 0;
}
