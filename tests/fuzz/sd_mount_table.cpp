// Fuzzes the mount table's parser with the text of "/proc/mounts".
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/sdcard/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SD_MOUNT_ENTRY_S e;
  if (SdParseMountTable(reinterpret_cast<const char*>(data), size, &e) == 0) {
    if (e.state != 1 && e.state != 2) __builtin_trap();
    if (strnlen(e.device, sizeof e.device) == sizeof e.device) __builtin_trap();
  }
  return 0;
}
