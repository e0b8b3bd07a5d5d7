// Fuzz target: STUN check and decode of any datagram, then encode the result and decode it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/stun/stun_auth.h"
#include "p2plib/stun/stun_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    p2p_log_set_quiet(1);
    return true;
  }();
  (void)quiet;
  // The decoder gets exactly the bytes of the datagram, so any read past them is caught.
  auto* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(copy, data, size);
  vexo_p2p_buf pkt{copy, size};
  vexo_p2p_stun_msg_check(pkt, VEXO_P2P_STUN_OPT_DATAGRAM);
  vexo_p2p_stun_msg *msg = nullptr, *err = nullptr;
  if (vexo_p2p_stun_msg_decode(pkt, 0, &msg, nullptr, &err) == 0) {
    static const uint8_t key[] = "fuzz-key";
    vexo_p2p_stun_authenticate_request(pkt, msg, "a:b", key, 8);
    vexo_p2p_stun_authenticate_response(pkt, msg, key, 8);
    char text[2048];
    size_t n;
    vexo_p2p_stun_msg_dump(msg, text, sizeof text, &n);
    static uint8_t out[65600];
    vexo_p2p_buf ob{out, sizeof out};
    if (vexo_p2p_stun_msg_encode(msg, &ob, 0, {const_cast<uint8_t*>(key), 8}) == 0) {
      vexo_p2p_stun_msg* again = nullptr;
      // What we encode must decode again, its length and any FINGERPRINT consistent.
      if (vexo_p2p_stun_msg_decode({out, ob.len}, 0, &again, nullptr, nullptr) != 0 ||
          (out[0] <= 1 && vexo_p2p_stun_msg_check({out, ob.len}, VEXO_P2P_STUN_OPT_DATAGRAM) != 0))
        abort();
      vexo_p2p_stun_msg_free(again);
    }
    vexo_p2p_stun_msg* clone = vexo_p2p_stun_msg_clone(msg);
    vexo_p2p_stun_msg_free(clone);
  }
  vexo_p2p_stun_msg_free(msg);
  vexo_p2p_stun_msg_free(err);
  free(copy);
  return 0;
}
