// Result codes shared by every module of the peer-to-peer library.
#pragma once

enum {
  P2P_OK = 0,
  P2P_EFAIL = 1000,     // failure or wrong state
  P2P_ENOMEM = 1001,    // out of memory or missing callback
  P2P_EINVAL = 1004,    // bad argument or not found
  P2P_ETOOMANY = 1010,  // too many
  P2P_ENOTPOSSIBLE = 1013,
  P2P_ETOOSMALL = 1019,  // buffer too small
};
