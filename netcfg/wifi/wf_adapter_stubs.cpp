// The Wi-Fi adapter is not built yet. Until it is, the gateway answers as a device on its wired
// port (the only network this host has): station mode, connected, no radio to configure; each
// call says once that it is not built. A missing required pointer is -2, as the adapter's.
#include <cstring>

#include "base/log/not_built.h"
#include "netcfg/wifi/wf_adapter.h"

int wf_get_ip(WF_IF_E, WF_IP_INFO_S* ip) {
  PR_NOT_BUILT();
  if (!ip) return -2;
  std::memset(ip, 0, sizeof(*ip));
  return 0;
}
int wf_get_mac(WF_IF_E, uint8_t mac[6]) {
  PR_NOT_BUILT();
  if (!mac) return -2;
  std::memset(mac, 0, 6);
  return 0;
}
int wf_wk_mode_set(WF_WK_MODE_E) {
  PR_NOT_BUILT();
  return 0;
}
int wf_wk_mode_get(WF_WK_MODE_E* mode) {
  PR_NOT_BUILT();
  if (!mode) return -2;
  *mode = WWM_STATION;
  return 0;
}
int wf_station_connect(const char*, const char*) {
  PR_NOT_BUILT();
  return 0;
}
int wf_station_get_conn_ap_rssi(int8_t* rssi) {
  PR_NOT_BUILT();
  if (!rssi) return -2;
  *rssi = 100;
  return 0;
}
int wf_station_stat_get(WF_STATION_STAT_E* stat) {
  PR_NOT_BUILT();
  if (!stat) return -2;
  *stat = WSS_GOT_IP;
  return 0;
}
int wf_ap_start(WF_AP_CFG_S* cfg) {
  PR_NOT_BUILT();
  return cfg ? 0 : -2;
}
int wf_ap_stop(void) {
  PR_NOT_BUILT();
  return 0;
}
int wf_set_country_code(const char*) {
  PR_NOT_BUILT();
  return 0;
}
// No radio to scan, tune or sniff with: sniffer provisioning refuses to start.
int wf_all_ap_scan(WF_AP_INFO_S** ap_ary, uint32_t* num) {
  PR_NOT_BUILT();
  if (!ap_ary || !num) return -2;
  *ap_ary = nullptr;
  *num = 0;
  return -1;
}
int wf_release_ap(WF_AP_INFO_S* ap) {
  PR_NOT_BUILT();
  return ap ? 0 : -2;
}
int wf_set_cur_channel(uint8_t) {
  PR_NOT_BUILT();
  return -1;
}
int wf_get_cur_channel(uint8_t* chan) {
  PR_NOT_BUILT();
  return chan ? -1 : -2;
}
int wf_sniffer_set(int, WF_SNIFFER_CB) {
  PR_NOT_BUILT();
  return -1;
}
int wf_station_disconnect(void) {
  PR_NOT_BUILT();
  return 0;
}
