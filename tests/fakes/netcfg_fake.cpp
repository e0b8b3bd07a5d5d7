// Weak, recording stand-ins for the Wi-Fi adapter until its real definitions land.
#include <cstring>

#include "fake_calls.h"
#include "netcfg/wifi/wf_adapter.h"

#define WEAK extern "C" __attribute__((weak))

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt,
        std::vector<std::string> texts = {}) {
  fake_calls().record(name, std::move(args), std::move(texts));
  return fake_calls().result(name, dflt);
}
}  // namespace

// Wi-Fi adapter: -2 for a missing required pointer, as the real adapter.
WEAK int wf_all_ap_scan(WF_AP_INFO_S** ap_ary, uint32_t* num) {
  if (!ap_ary || !num) return rec("wf_all_ap_scan", {}, -2);
  *ap_ary = nullptr;
  *num = 0;
  return rec("wf_all_ap_scan", {}, 0);
}
WEAK int wf_assign_ap_scan(const char* ssid, WF_AP_INFO_S** ap) {
  if (!ssid || !ap) return rec("wf_assign_ap_scan", {}, -2);
  *ap = nullptr;
  return rec("wf_assign_ap_scan", {}, 0, {ssid});
}
WEAK int wf_release_ap(WF_AP_INFO_S* ap) {
  return rec("wf_release_ap", {fake_ptr(ap)}, ap ? 0 : -2);
}
WEAK int wf_set_cur_channel(uint8_t chan) {
  return rec("wf_set_cur_channel", {chan}, 0);
}
WEAK int wf_get_cur_channel(uint8_t* chan) {
  if (!chan) return rec("wf_get_cur_channel", {}, -2);
  *chan = 1;
  return rec("wf_get_cur_channel", {}, 0);
}
WEAK int wf_sniffer_set(int en, WF_SNIFFER_CB cb) {
  return rec("wf_sniffer_set", {en, fake_ptr(reinterpret_cast<void*>(cb))}, 0);
}
WEAK int wf_get_ip(WF_IF_E wf, WF_IP_INFO_S* ip) {
  if (!ip) return rec("wf_get_ip", {wf}, -2);
  std::memset(ip, 0, sizeof(*ip));
  return rec("wf_get_ip", {wf}, 0);
}
WEAK int wf_get_mac(WF_IF_E wf, uint8_t mac[6]) {
  if (!mac) return rec("wf_get_mac", {wf}, -2);
  std::memset(mac, 0, 6);
  return rec("wf_get_mac", {wf}, 0);
}
WEAK int wf_set_mac(WF_IF_E wf, const uint8_t mac[6]) {
  return rec("wf_set_mac", {wf}, mac ? 0 : -2);
}
WEAK int wf_wk_mode_set(WF_WK_MODE_E mode) {
  return rec("wf_wk_mode_set", {mode}, 0);
}
WEAK int wf_wk_mode_get(WF_WK_MODE_E* mode) {
  if (!mode) return rec("wf_wk_mode_get", {}, -2);
  *mode = WWM_STATION;
  return rec("wf_wk_mode_get", {}, 0);
}
WEAK int wf_station_connect(const char* ssid, const char* passwd) {
  // The password is a secret: only whether one was given is recorded.
  return rec("wf_station_connect", {passwd != nullptr && passwd[0] != '\0'}, 0, {fake_text(ssid)});
}
WEAK int wf_station_disconnect(void) {
  return rec("wf_station_disconnect", {}, 0);
}
WEAK int wf_station_get_conn_ap_rssi(int8_t* rssi) {
  if (!rssi) return rec("wf_station_get_conn_ap_rssi", {}, -2);
  *rssi = 100;
  return rec("wf_station_get_conn_ap_rssi", {}, 0);
}
WEAK int wf_station_stat_get(WF_STATION_STAT_E* stat) {
  if (!stat) return rec("wf_station_stat_get", {}, -2);
  *stat = WSS_GOT_IP;
  return rec("wf_station_stat_get", {}, 0);
}
WEAK int wf_ap_start(WF_AP_CFG_S* cfg) {
  if (!cfg) return rec("wf_ap_start", {}, -2);
  return rec("wf_ap_start", {cfg->chan, static_cast<std::int64_t>(cfg->md)}, 0, {cfg->ssid});
}
WEAK int wf_ap_stop(void) {
  return rec("wf_ap_stop", {}, 0);
}
WEAK int wf_set_country_code(const char* cc) {
  return rec("wf_set_country_code", {}, 0, {fake_text(cc)});
}
