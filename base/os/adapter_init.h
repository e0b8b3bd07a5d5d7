// Base start-up of the SDK side: system hook, log manager, DNS cache, memory pool, JSON hooks,
// time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs the steps in order and returns the first non-zero result, else uni_time_init's.
int32_t adapter_platform_init(void);
// Points the JSON library at Malloc and Free, once per process (later calls do nothing). The
// program calls it before its first thread, so that no JSON object made before the SDK starts is
// released by another allocator.
void adapter_json_hooks_init(void);

#ifdef __cplusplus
}
#endif
