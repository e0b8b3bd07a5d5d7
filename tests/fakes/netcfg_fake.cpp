// Weak, recording stand-ins for provisioning and LAN control until their real definitions land.
#include <cstring>

#include "fake_calls.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/lan/lan_ap_cfg.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg/qrcode/qrcode_img.h"
#include "netcfg/sniffer/nw_cfg.h"
#include "netcfg/thing_config/thing_config.h"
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

// Sniffer provisioning and AirKiss.
WEAK int wf_nw_cfg_start(WF_NW_CFG_FIN_CB cb) {
  return rec("wf_nw_cfg_start", {fake_ptr(reinterpret_cast<void*>(cb))}, cb ? 0 : -2);
}
WEAK void wf_nw_cfg_stop(void) {
  fake_calls().record("wf_nw_cfg_stop");
}
WEAK int ak_bc_get_random(void) {
  return rec("ak_bc_get_random", {}, -1);
}

// LAN control and access-point provisioning.
WEAK int lan_pro_cntl_init(int mode) {
  return rec("lan_pro_cntl_init", {mode}, 0);
}
WEAK int lan_get_valid_socket_num(void) {
  return rec("lan_get_valid_socket_num", {}, 0);
}
// As the real one: with no LAN client (the default, -940) the reference is not taken and the
// caller drops it; when a test sets 0 the stand-in takes the reference and drops it, as the LAN
// sender does once it has sent the report.
WEAK int lan_dp_sata_report(RFC_DATA_S* report, int len) {
  int r = rec("lan_dp_sata_report", {fake_ptr(report), len}, LAN_NO_CLIENT);
  if (r == 0 && report) put_rfc_data(report);
  return r;
}
WEAK int lan_ap_nw_cfg_start(LAN_AP_NW_CFG_FIN_CB cb) {
  return rec("lan_ap_nw_cfg_start", {fake_ptr(reinterpret_cast<void*>(cb))}, cb ? 0 : -3);
}
WEAK void lan_ap_nw_cfg_stop(void) {
  fake_calls().record("lan_ap_nw_cfg_stop");
}
WEAK int lan_set_disc_skip(int flag) {
  return rec("lan_set_disc_skip", {flag}, 0);
}

WEAK int thing_config_mqc_handle(cJSON* root) {
  rec("thing_config_mqc_handle", {fake_ptr(root)}, 0);
  return 0;
}
WEAK int vexo_ipc_qrcode_img_prepare(const uint8_t* luma, int stride, int size, uint8_t** out,
                                     int* out_w, int* out_h, uint32_t threshold, uint32_t upscale) {
  (void)out_w;
  (void)out_h;
  if (out) *out = nullptr;
  return rec("vexo_ipc_qrcode_img_prepare", {fake_ptr(luma), stride, size, threshold, upscale},
             luma ? -1206 : -1203);
}
