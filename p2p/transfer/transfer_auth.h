// The client's login check: user "admin" and the MD5 digest of password "||" local key.
#pragma once

#include "p2p/transfer/p2p_credentials.h"
#include "p2p/transfer/transfer_wire.h"

extern "C" {

// The expected digest: 32 lower-case hex digits and a NUL.
void p2p_login_digest(const P2P_LOGIN_S* login, char out[33]);
// 0 when user and digest match the login record (compared in constant time), else -1.
int p2p_login_check(const P2P_USER_INFO_S* info, const P2P_LOGIN_S* login);

}  // extern "C"
