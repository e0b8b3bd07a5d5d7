// Each wf_ operation calls the Wi-Fi layer's hwl_wf_ operation of the same name. Scans and work
// mode changes run under the adapter mutex, so that a targeted scan's mode juggling cannot
// interleave with a mode change of the cloud connection.
#include "netcfg/wifi/wf_adapter.h"

#include <mutex>

#include "base/log/log.h"
#include "base/os/mutex.h"
#include "core/net/wifi_layer.h"

namespace {

enum { kMissing = -2 };

struct Adapter {
  std::mutex create_mu;  // makes the adapter mutex exactly once, even on two first calls at once
  MUTEX_HANDLE mu = nullptr;
  std::mutex cb_mu;
  WF_SNIFFER_CB last_cb = nullptr;  // the last callback the sniffer was switched on with
};

Adapter& adapter() {
  static Adapter& a = *new Adapter;  // never destroyed: SDK threads may still call
  return a;
}

// The adapter mutex, made on first use; a creation that failed is tried again next time.
int adapter_mutex(const char* func, MUTEX_HANDLE* out) {
  Adapter& a = adapter();
  std::lock_guard lock(a.create_mu);
  if (!a.mu) {
    const int r = CreateMutexAndInit(&a.mu);
    if (r != 0) {
      a.mu = nullptr;
      log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, func, "create mutex fail");
      return r;
    }
  }
  *out = a.mu;
  return 0;
}

WF_SNIFFER_CB last_cb() {
  std::lock_guard lock(adapter().cb_mu);
  return adapter().last_cb;
}

}  // namespace

int wf_all_ap_scan(WF_AP_INFO_S** ap_ary, uint32_t* num) {
  if (!ap_ary || !num) return kMissing;
  MUTEX_HANDLE mu;
  if (int r = adapter_mutex(__func__, &mu); r != 0) return r;
  gw::base::MutexGuard g(mu);
  return hwl_wf_all_ap_scan(ap_ary, num);
}

int wf_assign_ap_scan(const char* ssid, WF_AP_INFO_S** ap) {
  if (!ssid || !ap) return kMissing;
  MUTEX_HANDLE mu;
  if (int r = adapter_mutex(__func__, &mu); r != 0) return r;
  gw::base::MutexGuard g(mu);
  WF_WK_MODE_E mode = WWM_STATION;
  hwl_wf_wk_mode_get(&mode);
  if (mode == WWM_LOWPOWER) {
    hwl_wf_wk_mode_set(WWM_STATION);
  } else if (mode == WWM_SNIFFER) {
    hwl_wf_sniffer_set(0, nullptr);
    hwl_wf_wk_mode_set(WWM_STATION);
  }
  const int r = hwl_wf_assign_ap_scan(ssid, ap);
  if (mode == WWM_LOWPOWER) {
    hwl_wf_wk_mode_set(WWM_LOWPOWER);
  } else if (mode == WWM_SNIFFER) {
    hwl_wf_wk_mode_set(WWM_SNIFFER);
    hwl_wf_sniffer_set(1, last_cb());
  }
  return r;
}

int wf_release_ap(WF_AP_INFO_S* ap) {
  if (!ap) return kMissing;
  return hwl_wf_release_ap(ap);
}

int wf_set_cur_channel(uint8_t chan) {
  return hwl_wf_set_cur_channel(chan);
}

int wf_get_cur_channel(uint8_t* chan) {
  if (!chan) return kMissing;
  return hwl_wf_get_cur_channel(chan);
}

int wf_sniffer_set(int en, WF_SNIFFER_CB cb) {
  const int r = hwl_wf_sniffer_set(en, cb);
  if (r == 0) {
    std::lock_guard lock(adapter().cb_mu);
    adapter().last_cb = en == 1 ? cb : nullptr;
  }
  return r;
}

int wf_get_ip(WF_IF_E wf, WF_IP_INFO_S* ip) {
  if (!ip) return kMissing;
  return hwl_wf_get_ip(wf, ip);
}

int wf_get_mac(WF_IF_E wf, uint8_t mac[6]) {
  if (!mac) return kMissing;
  return hwl_wf_get_mac(wf, mac);
}

int wf_set_mac(WF_IF_E wf, const uint8_t mac[6]) {
  if (!mac) return kMissing;
  return hwl_wf_set_mac(wf, mac);
}

int wf_wk_mode_set(WF_WK_MODE_E mode) {
  MUTEX_HANDLE mu;
  if (int r = adapter_mutex(__func__, &mu); r != 0) return r;
  gw::base::MutexGuard g(mu);
  return hwl_wf_wk_mode_set(mode);
}

int wf_wk_mode_get(WF_WK_MODE_E* mode) {
  if (!mode) return kMissing;
  return hwl_wf_wk_mode_get(mode);
}

int wf_station_connect(const char* ssid, const char* passwd) {
  return hwl_wf_station_connect(ssid, passwd);
}

int wf_station_disconnect(void) {
  return hwl_wf_station_disconnect();
}

int wf_station_get_conn_ap_rssi(int8_t* rssi) {
  if (!rssi) return kMissing;
  return hwl_wf_station_get_conn_ap_rssi(rssi);
}

int wf_station_stat_get(WF_STATION_STAT_E* stat) {
  if (!stat) return kMissing;
  return hwl_wf_station_stat_get(stat);
}

int wf_ap_start(WF_AP_CFG_S* cfg) {
  if (!cfg) return kMissing;
  return hwl_wf_ap_start(cfg);
}

int wf_ap_stop(void) {
  return hwl_wf_ap_stop();
}

int wf_set_country_code(const char* p_country_code) {
  return hwl_wf_set_country_code(p_country_code);
}
