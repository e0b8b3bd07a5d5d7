// Fuzz target: the parser of an SD event's ".info" file.
#include <cstddef>
#include <cstdint>

#include "camera/stream_storage/ss_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > camera::ss::kInfoReadMax) size = camera::ss::kInfoReadMax;  // what a reader takes
  camera::ss::SsInfo info;
  const int rc = camera::ss::info_parse(reinterpret_cast<const char*>(data), size, &info);
  if (rc != 0 && (info.version != 1 || info.event_type != 0 || info.codec != 2)) __builtin_trap();
  return 0;
}
