// Talk-back frames: the 32-byte header, its codes converted for the application, and the
// length rule that ends talk-back instead of overrunning the receive buffer.
#include <cstdint>

#include "p2p/transfer/media_codes.h"
#include "p2p/transfer/transfer_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  while (size >= P2P_SPEAKER_HEAD_LEN) {
    P2P_SPEAKER_HEAD_S h;
    if (p2p_speaker_head_decode(data, size, &h) != 0) __builtin_trap();
    p2p_audio_codec_from_wire(h.codec);
    p2p_sample_from_wire(h.sample);
    p2p_databits_from_wire(h.databits);
    p2p_channel_from_wire(h.channel);
    data += P2P_SPEAKER_HEAD_LEN;
    size -= P2P_SPEAKER_HEAD_LEN;
    if (h.magic != P2P_MAGIC || h.len > P2P_SPEAKER_MAX_DATA || h.len > size) break;
    data += h.len;
    size -= h.len;
  }
  return 0;
}
