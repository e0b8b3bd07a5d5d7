// Cloud storage: records the main stream into encrypted slices, uploads them to the object store
// in groups the cloud is told about, and follows the cloud's storage orders and events.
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

typedef enum {
  E_CLOUD_STORE_ALL = 0,
  E_CLOUD_STORE_EVENT = 1,
  E_CLOUD_STORE_NONE = 2,
} CLOUD_STORE_TYPE_E;

// Event status of the event operations.
typedef enum {
  E_CLOUD_EVENT_FREE = 0,
  E_CLOUD_EVENT_RUNNING = 1,
  E_CLOUD_EVENT_PENDING = 2,
  E_CLOUD_EVENT_NOT_INITED = 3,
} CLOUD_EVENT_STATUS_E;

// Where the event triggers of the cloud take their picture (the application's snapshot).
typedef void (*CLOUD_STORAGE_SNAPSHOT_CB)(char* buf, int32_t* len);
void vexo_ipc_cloud_storage_set_snapshot_cb(CLOUD_STORAGE_SNAPSHOT_CB cb);

// Starts the "cloud_storage" thread. 0; -2 NULL argument or main bit rate above 2048; -1 already
// started or thread not created; -3 no memory; -302 thread attributes failed.
int vexo_ipc_cloud_storage_init(IPC_AV_INFO_S* av_info, CLOUD_STORAGE_OPS_S* ops);
// Stops the thread; an open group is uploaded and closed first.
void vexo_ipc_cloud_storage_uninit(void);
// The recorder thread ("cloud_storage", 1 MiB stack) that init starts; runs until uninit.
void* __thread_cloud_storage(void* arg);
void vexo_ipc_cloud_storage_pause(void);
void vexo_ipc_cloud_storage_resume(void);
void vexo_ipc_cloud_storage_set_audio_stat(int on);
// 0; -2 negative or longer than the ring buffer allows (its seconds - 2); -1 not inited or no
// ring buffer.
int vexo_ipc_cloud_storage_set_pre_record_time(int secs);
CLOUD_STORE_TYPE_E vexo_ipc_cloud_storage_get_store_type(void);

// Events: the id or -1.
int vexo_ipc_cloud_storage_event_add(const char* snapshot, uint32_t size, uint32_t type,
                                     uint32_t duration);
int vexo_ipc_cloud_storage_event_start(const char* snapshot, uint32_t size, uint32_t type);
int vexo_ipc_cloud_storage_event_stop(void);
int vexo_ipc_cloud_storage_event_delete(int id);
int vexo_ipc_cloud_storage_event_notify(int id, uint32_t type);
int vexo_ipc_cloud_storage_set_event_type(int id, uint32_t type);
int vexo_ipc_cloud_storage_get_event_status(uint32_t type);
int vexo_ipc_cloud_storage_get_event_status_by_id(int id);

}  // extern "C"
