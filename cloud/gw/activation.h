// Activation and token binding: token take-over, URL, register and activation steps, activated handler.
#pragma once
#include <cstdint>

struct cJSON;

typedef struct {
    char ssid[33];
    uint8_t ssid_len;
    char passwd[65];
    uint8_t passwd_len;
    char token[17];
    uint8_t token_len;
} WF_NW_CFG_INFO_S;

int gw_user_token_bind(const char* token);
int __gw_nw_cfg_fin_proc(uint8_t kind, const WF_NW_CFG_INFO_S* info);
void __nw_cfg_fin_cb(int type, const WF_NW_CFG_INFO_S* info);
int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token);
int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token);
int gw_modify_wifi_cfg(const char* ssid, const char* passwd);
int set_gw_active(uint8_t stat);
int gw_load_sum_time_zone_tbl(const char* json);
int __qz_httpc_err_proc(const struct cJSON* reply);
// Registers the step handlers' bodies; called by gw_cntl_success_proc.
void gw_actv_steps_bind(void);
