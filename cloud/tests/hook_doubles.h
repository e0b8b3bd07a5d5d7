// Recording doubles of the hooks through which the cloud connection calls up (provisioning and
// LAN control, camera services, peer-to-peer, the gateway's resets). They answer as a device on a
// wired network with no LAN client would; a test can set another answer per call. The cloud side's
// test environment (cloud_test_env.h) installs them for every test.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/hooks/camera_hooks.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/hooks/p2p_hooks.h"
#include "cloud/hooks/reset_hooks.h"

class HookCalls {
 public:
  // Records a call by name and returns the answer a test set for it, else dflt.
  int record(const char* name, int dflt) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    auto it = results_.find(name);
    return it == results_.end() ? dflt : it->second;
  }
  void set_result(const std::string& name, int value) {
    std::lock_guard lock(mu_);
    results_[name] = value;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : names_) n += c == name;
    return n;
  }
  std::vector<std::string> names() const {  // every call, in order
    std::lock_guard lock(mu_);
    return names_;
  }
  void clear() {  // forgets the calls and the answers tests set
    std::lock_guard lock(mu_);
    names_.clear();
    results_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::map<std::string, int> results_;
};

inline HookCalls& hook_calls() {
  static HookCalls& c = *new HookCalls;  // threads of a test may still call while it exits
  return c;
}

namespace hookdbl {

inline int rec(const char* name, int dflt) {
  return hook_calls().record(name, dflt);
}

// Fills an out-record only when the answer is a success, as the real calls do.
template <typename T, typename Fill>
int answer(const char* name, T* out, Fill fill) {
  if (!out) return rec(name, -2);
  int r = rec(name, 0);
  if (r == 0) fill(out);
  return r;
}

inline const IOT_NETCFG_HOOKS_S kNetcfg = {
    [](WF_WK_MODE_E) { return rec("wf_wk_mode_set", 0); },
    [](WF_WK_MODE_E* m) { return answer("wf_wk_mode_get", m, [](auto* o) { *o = WWM_STATION; }); },
    [](const char*, const char*) { return rec("wf_station_connect", 0); },
    [](WF_STATION_STAT_E* s) {
      return answer("wf_station_stat_get", s, [](auto* o) { *o = WSS_GOT_IP; });
    },
    [](int8_t* r) { return answer("wf_station_get_conn_ap_rssi", r, [](auto* o) { *o = 100; }); },
    [](WF_IF_E, WF_IP_INFO_S* ip) {
      return answer("wf_get_ip", ip, [](auto* o) { std::memset(o, 0, sizeof *o); });
    },
    [](WF_IF_E, uint8_t* mac) {
      return answer("wf_get_mac", mac, [](auto* o) { std::memset(o, 0, 6); });
    },
    [](WF_AP_CFG_S* cfg) { return rec("wf_ap_start", cfg ? 0 : -2); },
    [] { return rec("wf_ap_stop", 0); },
    [](const char*) { return rec("wf_set_country_code", 0); },
    [](WF_NW_CFG_FIN_CB cb) { return rec("wf_nw_cfg_start", cb ? 0 : -2); },
    [] { rec("wf_nw_cfg_stop", 0); },
    [] { return rec("ak_bc_get_random", -1); },
    [](int) { return rec("lan_pro_cntl_init", 0); },
    // With no LAN client the reference is not taken; a client that takes it drops it once sent.
    [](RFC_DATA_S* report, int) {
      int r = rec("lan_dp_sata_report", LAN_NO_CLIENT);
      if (r == 0 && report) put_rfc_data(report);
      return r;
    },
    [](LAN_AP_NW_CFG_FIN_CB cb) { return rec("lan_ap_nw_cfg_start", cb ? 0 : -3); },
    [] { rec("lan_ap_nw_cfg_stop", 0); },
    [](int) { return rec("lan_set_disc_skip", 0); },
    [](cJSON*) { return rec("thing_config_mqc_handle", 0); },
    [] { return rec("lan_get_valid_socket_num", 0); },
    [](LAN_IPC_FRM_CB) { return rec("lan_ipc_frm_register_cb", 0); },
    [] { return rec("lan_ipc_frm_unregister_cb", 0); },
    [](const char*, int) { return rec("lan_ipc_tcp_send", 0); },
};

inline const IOT_CAMERA_HOOKS_S kCamera = {
    [] { return rec("iot_register_extra_mqt_cb", 0); },
    [](IPC_MOTO_MSG_CB) { rec("vexo_ipc_set_moto_msg_cb", 0); },
    [] { return rec("vexo_ipc_ring_buffer_get_video_num", 0); },
};

inline const IOT_P2P_HOOKS_S kP2p = {
    [] { return rec("iot_gw_reset_cb", 0); },
    [] { return rec("iot_permit_mqtt_connect_cb", 0); },
};

inline const IOT_RESET_HOOKS_S kReset = {
    [] { rec("gw_reset_starting", 0); },
    [] { rec("gw_reset_failed", 0); },
};

inline void install() {
  iot_reg_netcfg_hooks(&kNetcfg);
  iot_reg_camera_hooks(&kCamera);
  iot_reg_p2p_hooks(&kP2p);
  iot_reg_reset_hooks(&kReset);
}

}  // namespace hookdbl
