// The SDK's Wi-Fi adapter: argument checks and the work-mode mutex over the application's
// Wi-Fi layer, one hwl_wf_ call per operation.
#pragma once

#include <cstdint>

#include "base/wifi/wf_types.h"

extern "C" {

// All return 0 or a negative code; -2 for a required pointer that is NULL; otherwise the
// Wi-Fi layer's result unchanged.
int wf_all_ap_scan(WF_AP_INFO_S** ap_ary, uint32_t* num);
int wf_assign_ap_scan(const char* ssid, WF_AP_INFO_S** ap);  // leaves and restores the mode
int wf_release_ap(WF_AP_INFO_S* ap);
int wf_set_cur_channel(uint8_t chan);
int wf_get_cur_channel(uint8_t* chan);
int wf_sniffer_set(int en, WF_SNIFFER_CB cb);
int wf_get_ip(WF_IF_E wf, WF_IP_INFO_S* ip);
int wf_get_mac(WF_IF_E wf, uint8_t mac[6]);
int wf_set_mac(WF_IF_E wf, const uint8_t mac[6]);
int wf_wk_mode_set(WF_WK_MODE_E mode);
int wf_wk_mode_get(WF_WK_MODE_E* mode);
// 0; WF_ERR_AP_NOT_FOUND, WF_ERR_PASSWD_WRONG (base/wifi/wf_types.h); another negative code on
// failure.
int wf_station_connect(const char* ssid, const char* passwd);
int wf_station_disconnect(void);
int wf_station_get_conn_ap_rssi(int8_t* rssi);
int wf_station_stat_get(WF_STATION_STAT_E* stat);
int wf_ap_start(WF_AP_CFG_S* cfg);
int wf_ap_stop(void);
int wf_set_country_code(const char* p_country_code);  // "CN", "US", "JP" or "EU"

}  // extern "C"
