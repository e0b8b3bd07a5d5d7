// The SDK's firmware upgrade entries for the camera side: the download and its progress report.
#pragma once

#include <cstdint>

#include "cloud/gw/upgrade.h"

// Starts the gateway's own firmware download (no sub-device); chunks go to get_file_cb, the end to
// upgrd_nofity_cb. 0; -2 missing offer or callback; -1 while a download runs; else the start's
// error.
int vexo_iot_gw_upgrade_start(const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                              UPGRADE_NOTIFY_CB upgrd_nofity_cb, void* pri_data, int report,
                              uint32_t buf_size);
// The version of firmware type 0..4 after an upgrade, uploaded when activated (gw_update_version).
int vexo_iot_gw_update_version(uint8_t type, const char* ver);
// Publishes the download progress (MQTT protocol 16) for the device type 0..4 of the device id
// (NULL or empty: the gateway). 0; -2 above 100; -916 offline; -3 no memory.
int vexo_iot_dev_upgd_progress_rept(uint32_t percent, const char* dev_id, uint8_t dev_type);
