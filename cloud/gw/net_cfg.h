// Network-configuration modes, soft AP, resets, unactivation and log uploads.
#pragma once
#include <cstdint>

typedef enum {
  NW_CFG_NONE = 0,
  NW_CFG_SMART = 1,
  NW_CFG_AP = 2,
  NW_CFG_SMART_DONE = 3,
  NW_CFG_AP_DONE = 4,
  NW_CFG_AIRKISS_DONE = 5,
  NW_CFG_APP_DONE = 6,
} NW_CFG_TP_E;

typedef enum {
  GW_LOCAL_RESET_FACTORY = 0,
  GW_REMOTE_UNACTIVE = 1,
  GW_LOCAL_UNACTIVE = 2,
  GW_REMOTE_RESET_FACTORY = 3,
} GW_RESET_TYPE_E;

int gw_wifi_reset(uint8_t selector);
int gw_unregister(const uint8_t* source);
int gw_unactive(const uint8_t* source);
int gw_upload_log(char* request, uint32_t len);
// Forms the MQTT layer calls with the source as a value and the request as a text.
int gw_unregister(int src);
int gw_unactive(int src);
int gw_upload_log(const char* request);
int iot_wf_gw_unactive_custom_mode(int mode);
int vexo_iot_wf_gw_unactive(void);
// Next nc_tp/md after a reset by the selector (0 smart, 1 AP, 2 other); the pure rule of
// __wf_reset.
int gw_wf_reset_choose(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, uint8_t sel, int remote,
                       uint8_t* nc_tp, uint8_t* md);
// Soft-AP name: override or stored name, else "Lumavista"; "-%02X%02X" from the MAC appended.
int gw_soft_ap_name(const char* name, const uint8_t mac[6], char out[33]);
