// Cloud storage: records the main stream into slices and uploads them to the object store.
#pragma once

#include <cstdint>

#include "camera/av_info/av_info.h"

extern "C" {

// The application's hooks, four pointer-sized slots in this order. Only init is called.
typedef struct CLOUD_STORAGE_OPS_S {
  int (*init)(void);
  int (*encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                 const uint8_t* key,
                 const uint8_t* iv);  // stored, never called
  void* reserved;                     // not read
  int (*uninit)(void);                // stored, never called
} CLOUD_STORAGE_OPS_S;

// Starts the "cloud_storage" thread. 0; -2 NULL argument or main bit rate above 2048; -1 already
// started or thread not created; -3 no memory; -302 thread attributes failed.
int vexo_ipc_cloud_storage_init(IPC_AV_INFO_S* av_info, CLOUD_STORAGE_OPS_S* ops);

}  // extern "C"
