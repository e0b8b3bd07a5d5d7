// Frames from the cloud media gateway: head checks, command and audio frame splitting, the
// signature check over what was split, and the server's authorization text.
#include <cstdint>
#include <cstring>
#include <string>

#include "p2p/streamer/gw_stream_codec.h"

using namespace gw::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GwsHead h;
  if (gws_head_decode(data, size, &h) != 0) return 0;
  if (gws_check_head(h) != 0) return 0;
  // A head that passed never announces more than the receive buffer holds.
  if (h.length > kGwsMaxBodyLen) __builtin_trap();
  GwsFrameView f;
  if (gws_frame_decode(data, size, &f) == 0 && f.sig) {
    if (f.cipherLen % 16 || f.cipher + f.cipherLen + kGwsSigLen != data + size) __builtin_trap();
    uint8_t sig[kGwsSigLen];
    gws_sign("0123456789abcdef", f.cipher - f.signedLen, f.signedLen, f.cipher + f.cipherLen - 16,
             sig);
  }
  const std::string text(reinterpret_cast<const char*>(data) + kGwsHeadLen, size - kGwsHeadLen);
  char sig[65], rnd[65];
  if (gws_split_authinfo(text.c_str(), sig, rnd) == 0 && (strlen(sig) > 64 || strlen(rnd) > 64))
    __builtin_trap();
  return 0;
}
