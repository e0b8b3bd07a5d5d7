// Weak, recording stand-ins for provisioning and LAN control until their real definitions land.
#include <cstring>

#include "fake_calls.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/lan/lan_ap_cfg.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg/qrcode/qrcode_img.h"
#include "netcfg/sniffer/nw_cfg.h"
#include "netcfg/thing_config/thing_config.h"

#define WEAK extern "C" __attribute__((weak))

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt,
        std::vector<std::string> texts = {}) {
  fake_calls().record(name, std::move(args), std::move(texts));
  return fake_calls().result(name, dflt);
}
}  // namespace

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
