// The application's Wi-Fi layer that the SDK's Wi-Fi adapter calls, one operation each.
#pragma once

#include <cstdint>

#include "base/wifi/wf_types.h"

extern "C" {

// Each returns 0 on success, -2 for a missing argument, -1 when an outside command fails.
int hwl_wf_all_ap_scan(WF_AP_INFO_S** ap_ary, uint32_t* num);
int hwl_wf_assign_ap_scan(const char* ssid, WF_AP_INFO_S** ap);
int hwl_wf_release_ap(WF_AP_INFO_S* ap);
int hwl_wf_set_cur_channel(uint8_t chan);
int hwl_wf_get_cur_channel(uint8_t* chan);
int hwl_wf_sniffer_set(int en, WF_SNIFFER_CB cb);
int hwl_wf_get_ip(WF_IF_E wf, WF_IP_INFO_S* ip);
int hwl_wf_get_mac(WF_IF_E wf, uint8_t mac[6]);
int hwl_wf_set_mac(WF_IF_E wf, const uint8_t mac[6]);
int hwl_wf_wk_mode_set(WF_WK_MODE_E mode);
int hwl_wf_wk_mode_get(WF_WK_MODE_E* mode);
// WF_ERR_PASSWD_WRONG as well, when the router refused the passphrase.
int hwl_wf_station_connect(const char* ssid, const char* passwd);
int hwl_wf_station_disconnect(void);
int hwl_wf_station_get_conn_ap_rssi(int8_t* rssi);
int hwl_wf_station_stat_get(WF_STATION_STAT_E* stat);
int hwl_wf_ap_start(WF_AP_CFG_S* cfg);
int hwl_wf_ap_stop(void);
int hwl_wf_set_country_code(const char* p_country_code);

}  // extern "C"
