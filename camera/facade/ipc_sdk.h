// The camera SDK's facade for the application: start-up record, start-up and data-point reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cloud/gw/upgrade.h"

extern "C" {

// Records of the cloud connection handed to the application's callbacks (defined there).
struct RECV_OBJ_DP_S;
struct RECV_RAW_DP_S;
struct DP_QRY_S;

// The slots the facade hands on to the cloud connection's device callbacks, typed as those are.
typedef void (*IPC_DEV_OBJ_DP_CB)(const struct RECV_OBJ_DP_S* dp);
typedef void (*IPC_DEV_RAW_DP_CB)(const struct RECV_RAW_DP_S* dp);
typedef void (*IPC_DEV_DP_QUERY_CB)(const struct DP_QRY_S* query);
typedef void (*IPC_STATUS_CB)(uint8_t status);  // device status, and the network status every 5 s
typedef void (*IPC_GW_UG_CB)(const FW_UG_S* fw);
typedef int (*IPC_GW_RESET_CB)(int type);
typedef void (*IPC_GW_RESTART_REQ_CB)(void);

// Start-up record, copied whole by vexo_ipc_init_sdk. On the 32-bit device it is 260 bytes
// (224 bytes of text, nine 32-bit slots); here the slots are pointer-sized (natural layout).
// Text fields are NUL-terminated within their width.
typedef struct IPC_SDK_INIT_PARAM_S {
  char storage_path[65];
  char product_key[17];
  char uuid[26];
  char auth_key[59];
  char firmware_version[21];
  char app_name[36];  // "vexo_ipc"; not read by the SDK
  IPC_DEV_OBJ_DP_CB dev_obj_dp_cb;
  IPC_DEV_RAW_DP_CB dev_raw_dp_cb;  // may be NULL
  IPC_DEV_DP_QUERY_CB dev_dp_query_cb;
  IPC_STATUS_CB status_cb;
  IPC_GW_UG_CB gw_ug_cb;
  IPC_GW_RESET_CB gw_reset_cb;
  IPC_GW_RESTART_REQ_CB gw_restart_req_cb;  // not called by the SDK
  uint32_t reserved[2];                     // zero
} IPC_SDK_INIT_PARAM_S;

static_assert(offsetof(IPC_SDK_INIT_PARAM_S, product_key) == 65);
static_assert(offsetof(IPC_SDK_INIT_PARAM_S, uuid) == 82);
static_assert(offsetof(IPC_SDK_INIT_PARAM_S, auth_key) == 108);
static_assert(offsetof(IPC_SDK_INIT_PARAM_S, firmware_version) == 167);
static_assert(offsetof(IPC_SDK_INIT_PARAM_S, app_name) == 188);
static_assert(offsetof(IPC_SDK_INIT_PARAM_S, dev_obj_dp_cb) == 224, "text fields take 224 bytes");

typedef enum {
  WIFI_INIT_AUTO = 0,
  WIFI_INIT_AP = 1,
  WIFI_INIT_DEBUG = 2,
} WIFI_INIT_MODE_E;

// Data-point types (DP_PROP_TP_E of the cloud connection): 0 bool, 1 value, 2 string, 3 enum,
// 4 bitmap.

// The SDK information text, printed by the application at start; never fails.
const char* vexo_ipc_get_sdk_version_string(void);
// Copies the record and initialises the cloud connection. 0; -2 no record; the cloud's error.
int vexo_ipc_init_sdk(const IPC_SDK_INIT_PARAM_S* param);
// 0; -2 mode outside 0..2; the failing step's code. token is used in WIFI_INIT_DEBUG only.
int vexo_ipc_start_sdk(WIFI_INIT_MODE_E mode, const char* token);
// Sets the log threshold (0 errors only .. 5); the path is not used.
int vexo_ipc_set_log_level(int level, const char* path);
// Reports one data point (force-send on). bool/value/bitmap read an int32 at value, enum a
// decimal text, string the text itself. -1 no value, a count above 1 (one data point is built)
// or a type outside 0..4.
int vexo_ipc_dp_report(const char* dev_id, uint8_t dp_id, int type, void* value, uint32_t cnt);
// The same with force-send off: a value equal to the last report is not sent again.
int vexo_ipc_dp_report_async(const char* dev_id, uint8_t dp_id, int type, void* value,
                             uint32_t cnt);
// Synchronous report; the result of the cloud's synchronous report.
int vexo_ipc_dp_report_sync(const char* dev_id, uint8_t dp_id, int type, void* value, uint32_t cnt,
                            uint32_t timeout);
int vexo_ipc_dp_report_raw_sync(const char* dev_id, uint8_t dp_id, const uint8_t* data,
                                uint32_t len, uint32_t timeout);
// Copies the device id without a NUL and sets *len to its length. -2 missing or short buffer.
int vexo_ipc_get_device_id(char* buf, int* len);
// Level, an extra log file (may be NULL) and millisecond time stamps. 0 or the first error.
int vexo_ipc_log_setting(int level, FILE* file, int ms);

}  // extern "C"
