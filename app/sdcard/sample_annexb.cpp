/*
 * Rewrites a length-prefixed sample with start codes in one pass, appending as it goes and cutting
 * the output back if a later length proves wrong.
 */
#include "app/sdcard/sample_annexb.h"

namespace {
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
}  // namespace

int SdSampleToAnnexB(const uint8_t* sample, size_t size, unsigned length_size,
                     std::vector<uint8_t>* out) {
  if (!sample || !out || length_size < 1 || length_size > 4) return -1;
  const size_t before = out->size();
  int first_slice = 0;
  size_t at = 0;
  bool bad = false;
  while (at < size) {
    if (size - at < length_size) {
      bad = true;
      break;
    }
    size_t len = 0;
    for (unsigned i = 0; i < length_size; ++i) len = len << 8 | sample[at + i];
    at += length_size;
    // Comparing with the bytes left, rather than adding len to at, cannot wrap around.
    if (len == 0 || len > size - at) {
      bad = true;
      break;
    }
    // The low five bits of the first byte: 0x65 gives 5.
    const int type = sample[at] & 0x1F;
    if (first_slice == 0 && type >= 1 && type <= 5) first_slice = type;
    out->insert(out->end(), kStartCode, kStartCode + sizeof kStartCode);
    out->insert(out->end(), sample + at, sample + at + len);
    at += len;
  }
  if (bad || out->size() == before) {
    out->resize(before);
    return -1;
  }
  return first_slice;
}
