// Fuzzes the conversion of a recording's H.264 sample into an Annex B frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/sdcard/sample_annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> out;
  const int r = SdSampleToAnnexB(data + 1, size - 1, data[0] % 5, &out);
  if (r < 0 && !out.empty()) __builtin_trap();
  if (r >= 0 && out.size() < size - 1) __builtin_trap();
  return 0;
}
