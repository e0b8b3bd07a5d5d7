// Firmware upgrade: offers from the cloud, the download thread and the versions upload.
#pragma once
#include <cstdint>

#include "cloud/records/upgrade_types.h"

int gw_get_upgrd_if(GW_UG_MSG_S* msg);
int gw_upgrade_start(const char* dev_id, const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                     void* pri_data, UPGRADE_NOTIFY_CB upgrd_nofity_cb, int report,
                     uint32_t buf_size);
int gw_update_version(uint8_t type, const char* ver);
int gw_reg_pre_ug_cb(GW_PRE_UG_CB cb);
