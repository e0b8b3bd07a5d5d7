// Fuzz target: the demo video feeder's frame finder walking a whole H.264 file.
#include <cstddef>
#include <cstdint>

#include "app/cloud/cloud_demo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t from = 0, start = 0, len = 0;
  int is_i = 0;
  while (VEXO_APP_Find_Frame(data, size, from, &start, &len, &is_i) == 0) {
    if (start < from || len == 0 || start + len > size)
      __builtin_trap();  // frames move forward, inside the file
    from = start + len;
  }
  return 0;
}
