// System adapter hooks of the SDK side: start-up and reset hooks, the system heap, identity texts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Start-up hook; does nothing, 0.
int32_t uni_system_init(void);
// Device reset hook of the factory-reset and unbind paths; does nothing, returns its argument.
int32_t uni_system_reset(int32_t reason);
// The system heap: the fall-back heap of Malloc.
void* SysMalloc(size_t size);
void SysFree(void* ptr);
// The adapter's serial number text; none is ever stored, so NULL.
const char* uni_get_serial_no(void);
// "do't support get reset reason".
const char* uni_get_reset_reason(void);

#ifdef __cplusplus
}
#endif
