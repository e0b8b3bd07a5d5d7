// Activation and token binding: token take-over, URL, register and activation steps, activated
// handler.
#pragma once
#include <cstdint>

#include "cloud/hooks/netcfg_hooks.h"

struct cJSON;

int gw_user_token_bind(const char* token);
int __gw_nw_cfg_fin_proc(uint8_t kind, const WF_NW_CFG_INFO_S* info);
void __nw_cfg_fin_cb(int type, WF_NW_CFG_INFO_S* info);
int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token);
int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);
int gw_modify_wifi_cfg(const char* ssid, const char* passwd);
int set_gw_active(uint8_t stat);
int gw_load_sum_time_zone_tbl(const char* json);
int __qz_httpc_err_proc(const struct cJSON* reply);
// Test hook: the retry counters of the steps start again from zero.
void gw_actv_reset_counters(void);
