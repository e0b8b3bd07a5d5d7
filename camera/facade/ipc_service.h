// Time, upgrade, low-power and provisioning helpers of the camera SDK's facade.
#pragma once

#include <cstdint>

#include "cloud/gw/upgrade.h"  // FW_UG_S, the firmware offer

extern "C" {

// Per chunk of the download: (offer, total length, offset, data, length, remaining out, user);
// a non-zero result aborts the download.
typedef int (*IPC_UPGRADE_DATA_CB)(const FW_UG_S* fw, uint32_t total_len, uint32_t offset,
                                   const uint8_t* data, uint32_t len, uint32_t* remain_len,
                                   void* pri_data);
// Once at the end: (offer, result 0 success, user).
typedef void (*IPC_UPGRADE_FINISH_CB)(const FW_UG_S* fw, int download_result, void* pri_data);

// Cloud time and zone offset; 0 when both are known, after one forced sync when needed.
int vexo_ipc_get_service_time_force(int32_t* time_utc, int32_t* time_zone);
// 0 and *is_dls 1 inside daylight-saving time, else 0; -2 for no out pointer.
int vexo_ipc_check_in_dls(uint32_t time_utc, int32_t* is_dls);

int vexo_ipc_upgrade_start(const FW_UG_S* fw, IPC_UPGRADE_DATA_CB get_file_cb,
                           IPC_UPGRADE_FINISH_CB upgrd_nofity_cb, void* pri_data);
// 0, or -1 above 100; throttled within the same or next second.
int vexo_ipc_upgrade_progress_report(uint32_t percent);

int vexo_ipc_book_wakeup_topic(void);
// Fills the 9-byte wake-up packet; 0 on success.
int vexo_ipc_get_wakeup_data(uint8_t* wakeup_data_arr, uint32_t* p_len);
// The MQTT socket, -1 when not connected.
int vexo_ipc_get_mqtt_socket_fd(void);

// Provisioning from a scanned QR-code text (JSON "s", "p", "t"); source must be 0.
// 0; -2 other source; -802 unparsable; -803 missing keys.
int vexo_ipc_direct_connect(const char* p_str, int source);

}  // extern "C"
