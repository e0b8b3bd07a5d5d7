// Fuzzes the prompt files' ADTS framing and the AAC decode that follows it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/audio/audio_internal.h"

// The first frame must lie whole in the input because the decoder is set up from it; the loop then
// steps by each header's declared length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7 || size > 65536) return 0;
  uint32_t first = AdtsFrameLength(data);
  if (first == 0 || first > size) return 0;
  if (AACSyncDecoderInit(data, first) != 0) return 0;
  static int16_t pcm[4096];
  size_t pos = 0;
  for (int frames = 0; pos + 7 <= size && frames < 64; ++frames) {
    uint32_t len = AdtsFrameLength(data + pos);
    // A zero length would leave pos where it is, so it ends the walk.
    if (len == 0 || pos + len > size) break;
    uint32_t bytes = 0;
    AACSyncDecode(data + pos, len, pcm, &bytes);
    pos += len;
  }
  AACSyncDecoderClose();
  return 0;
}
