// Handlers of the camera's MQTT protocols (300 to 312) and the hooks they hand the fields to.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "cloud/hooks/camera_hooks.h"  // IPC_MOTO_MSG_CB

extern "C" {

// A Wi-Fi migration request; texts NUL-padded.
typedef struct {
  char devId[26];
  char ssid[33];
  char pwd[129];
  char tId[33];
  char iv[17];
} WIFI_MIGRATE_S;
static_assert(sizeof(WIFI_MIGRATE_S) == 238);

// Request kinds of the Wi-Fi migration hook.
typedef enum {
  E_WIFI_MIGRATE_INFO = 0,
  E_WIFI_MIGRATE_CONNECT = 1,
  E_WIFI_MIGRATE_LIST = 2,
} WIFI_MIGRATE_REQ_E;

typedef void (*IPC_ECHO_SHOW_CB)(const char* rtsp_url);
typedef void (*IPC_CHROMECAST_CB)(const char* rtmp_url);
// Cloud storage order (protocol 300): action and store mode.
typedef void (*IPC_CLOUD_STORAGE_ORDER_CB)(const char* action, const char* mode);
// Cloud storage event (protocol 307): action, duration in seconds, "ext" as compact JSON.
typedef void (*IPC_CLOUD_STORAGE_EVENT_CB)(const char* action, int duration, const char* ext);
// Doorbell status (protocol 308): event text and the "data" object as compact JSON.
typedef int (*IPC_DOORBELL_STATUS_CB)(const char* event, const char* data);
// Signaling (protocol 302): device id, the "data" object as compact JSON and its length.
typedef int (*IPC_RTC_MSG_CB)(const char* dev_id, const char* msg, uint32_t len);
// AI detect storage (protocol 300 "ai"/"aiAbort"): action and mode.
typedef void (*IPC_AI_DETECT_STORAGE_CB)(const char* action, const char* mode);
// Local AI data sync (protocol 304): action and "faceIds" as formatted JSON or NULL; the hook
// owns the text and frees it with cJSON_free.
typedef void (*IPC_LOCAL_AI_DATA_SYNC_CB)(const char* action, char* face_ids);
typedef void (*IPC_WIFI_MIGRATE_CB)(WIFI_MIGRATE_REQ_E kind, WIFI_MIGRATE_S info);

// Registers the handlers of protocols 301, 300, 307, 304, 308, 302, 312 in that order; 0 (a
// failed registration is logged and the others still run).
int iot_register_extra_mqt_cb(void);

// Hook setters: each stores one function in its slot (NULL empties it); a later call replaces it.
void vexo_ipc_set_echo_show_cb(IPC_ECHO_SHOW_CB cb);
void vexo_ipc_set_cloud_storage_order_cb(IPC_CLOUD_STORAGE_ORDER_CB cb);
void vexo_ipc_set_cloud_storage_event_cb(IPC_CLOUD_STORAGE_EVENT_CB cb);
void vexo_ipc_set_chromecast_cb(IPC_CHROMECAST_CB cb);
void vexo_ipc_set_doorbell_status_cb(IPC_DOORBELL_STATUS_CB cb);
void vexo_ipc_set_rtc_msg_cb(IPC_RTC_MSG_CB cb);
void vexo_ipc_set_ai_detect_storage_cb(IPC_AI_DETECT_STORAGE_CB cb);
void vexo_ipc_set_local_ai_data_sync_cb(IPC_LOCAL_AI_DATA_SYNC_CB cb);
void vexo_ipc_set_wifi_migrate_cb(IPC_WIFI_MIGRATE_CB cb);
void vexo_ipc_set_moto_msg_cb(IPC_MOTO_MSG_CB cb);

// The handlers, each taking the whole decoded message (member names matched without regard to
// case). 0, or -2 for a missing member (-1 for 302 and 312 without a message or "data"), -2005
// for 307 without its hook.
int vexo_ipc_3rd_party_streaming_parse(cJSON* root_json);
int vexo_ipc_cloud_storage_order_request_parse(cJSON* root_json);
int vexo_ipc_cloud_storage_event_request_parse(cJSON* root_json);
int vexo_ipc_local_ai_data_sync_parse(cJSON* root_json);
int vexo_ipc_doorbell_status_parse(cJSON* root_json);
int vexo_ipc_rtc_msg_parse(cJSON* root_json);
int vexo_ipc_moto_msg_parse(cJSON* root_json);
// Not registered with the MQTT layer.
int vexo_ipc_wifi_migrate_parse(cJSON* root_json);

}  // extern "C"
