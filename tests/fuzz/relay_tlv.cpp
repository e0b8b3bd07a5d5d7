// Relay messages from the wire: root TLV decoding with and without the signature, data messages,
// the handshake handler, and (sealed with the right key, so the body parsers are reached) arbitrary
// handshake bodies.
#include <cstdint>
#include <cstring>
#include <string>

#include "p2plib/base/log.h"
#include "p2plib/relay/relay_session.h"
#include "p2plib/relay/relay_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static relay_session_t* rs = [] {
    p2p_log_set_quiet(1);
    auto* s = new relay_session_t;
    relay_session_setup(s, "fuzz-credential");
    return s;
  }();
  relay_session_begin(rs, "sid", "user", 0, "dev", "app");

  root_tlv_t root{};
  root.hmac = &rs->hmac;
  root.md = rs->md;
  root.key = rs->tlv_key;
  root.key_len = sizeof rs->tlv_key;
  root_tlv_decode(&root, data, size);
  root_tlv_decode_verify(&root, data, size);
  int n = 0;
  relay_session_decode_data(rs, data, size, &n);
  relay_session_handle_handshake(rs, data, size);

  if (size >= 1 && size < 1500) {
    // First byte: packet type; the rest: the body the relay would have encrypted.
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    uint8_t msg[RELAY_DATA_BUF];
    int off = 0;
    static const uint8_t iv[16] = {7};
    if (relay_session_encrypt_handshake_iv(rs, data[0] & 3, body.c_str(), iv, msg, sizeof msg,
                                           &off) == 0) {
      relay_session_handle_handshake(rs, msg, static_cast<size_t>(off));
      uint8_t ack[RELAY_HANDSHAKE_BUF];
      int aoff = 0;
      relay_session_build_ack(rs, ack, sizeof ack, &aoff);
    }
  }
  return 0;
}
