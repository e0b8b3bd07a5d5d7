// Firmware upgrade records: an offer, its message and callbacks, and the firmware type mapping
// between the device and the cloud.
#pragma once
#include <cstdint>

typedef struct {
  uint8_t tp;  // local firmware type
  char fw_url[256];
  char fw_md5[33];  // left empty in this system
  char sw_ver[21];
  uint32_t file_size;
  char fw_hmac[65];  // 64 upper-case hex digits
} FW_UG_S;

// Data of msg_get_upgrd_if and of the silent check; callbacks receive a pointer to it.
typedef struct {
  FW_UG_S ug;
  uint8_t tp;       // cloud firmware type
  char dev_id[26];  // empty for the device itself
} GW_UG_MSG_S;

// Consumes one piece; *remain_len gets the bytes left unconsumed; non-zero aborts.
typedef int (*GET_FILE_DATA_CB)(const FW_UG_S* fw, uint32_t total_len, uint32_t offset,
                                const uint8_t* data, uint32_t len, uint32_t* remain_len,
                                void* pri_data);
// result: 0 success, -1 digest mismatch, else the download's error code.
typedef void (*UPGRADE_NOTIFY_CB)(const FW_UG_S* fw, int download_result, void* pri_data);
typedef void (*GW_PRE_UG_CB)(int* handled, const FW_UG_S* fw);

int get_cloud_fw_tp(uint8_t local_tp);
int get_local_fw_tp(uint8_t cloud_tp);
// Download progress in percent (0..98), offset of total; the formula avoids 32-bit overflow.
uint32_t gw_upgrade_percent(uint32_t offset, uint32_t total);
