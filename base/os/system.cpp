// System adapter hooks of the SDK side: start-up and reset hooks, the system heap, identity texts.
#include "base/os/system.h"

#include <stdlib.h>

namespace {
// No serial number is ever stored on this device.
char g_serial_no[32] = "";
}  // namespace

extern "C" int32_t uni_system_init(void) {
  return 0;
}

extern "C" int32_t uni_system_reset(int32_t reason) {
  return reason;
}

extern "C" void* SysMalloc(size_t size) {
  return malloc(size);
}

extern "C" void SysFree(void* ptr) {
  free(ptr);
}

extern "C" const char* uni_get_serial_no(void) {
  return g_serial_no[0] ? g_serial_no : nullptr;
}

extern "C" const char* uni_get_reset_reason(void) {
  return "do't support get reset reason";
}
