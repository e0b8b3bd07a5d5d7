// Wi-Fi device API: identity, init with the application's callbacks, network status and its poll.
#include "cloud/gw/wifi_dev_api.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/timer/sys_timer.h"
#include "base/wifi/wf_types.h"
#include "cloud/gw/activation.h"
#include "cloud/gw/gw_steps.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/log/log_seq.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/tls/tls_wrapper.h"

namespace {

// 0xFF is none of the GW_WIFI_NW_STAT_E values (0 to 13), so the first successful poll differs
// from it and is reported, even when the status is 0.
std::atomic<uint8_t> g_last_reported{0xFF};
// Moved by get_wf_gw_nw_status whoever calls it, so it is kept apart from the value last given to
// the callback. The start at 0 keeps a device that was never connected from logging a router loss.
std::atomic<uint8_t> g_last_status{0};
// Negative means no override.
std::atomic<int> g_override{-1};

// prod_test takes part too: the record built from the application's input has it at zero, so a
// stored record with another value counts as a different identity.
bool same_identity(const GW_BASE_IF_S& a, const GW_BASE_IF_S& b) {
  // Field by field: a byte compare of the record would read its padding.
  return !std::strcmp(a.uuid, b.uuid) && !std::strcmp(a.auth_key, b.auth_key) &&
         !std::strcmp(a.ap_ssid, b.ap_ssid) && !std::strcmp(a.ap_passwd, b.ap_passwd) &&
         !std::strcmp(a.country_code, b.country_code) && a.prod_test == b.prod_test;
}

// Writes one sequence of two events, the status before under id 10 and the status now under id 11;
// a drop from cloud to no router gives 7 and then 5. The sequence made here is released here.
void record_router_loss(uint8_t before, uint8_t now) {
  LOG_SEQ_S* seq = nullptr;
  int r = create_log_seq("router", nullptr, &seq);
  if (r != 0 || !seq) {
    PR_ERR("create_log_seq err %d", r);
    return;
  }
  LOG_SEQ_DATA_S ev{};
  ev.id = 10;
  ev.type = LOG_SEQ_INT;
  ev.val.i = before;
  insert_log_seq(seq, &ev);
  // The integer type set for the first event stays in ev; only the id and the value change.
  ev.id = 11;
  ev.val.i = now;
  insert_error_log_seq(seq, &ev);
  release_log_seq(seq);
}

void poll_cb(TIMER_ID, void*) {
  gw_nw_status_poll_now();
}

// Every start: the application's callbacks are installed by the init before its first step.
int init_dev(uint8_t abi, uint8_t wf_cfg_mode, uint8_t unact_nc_mode, const IOT_DEV_CBS_S* cbs,
             const char* product_key, const char* sw_ver, const char* dev_sw_ver, uint8_t tp,
             const GW_ATTACH_ATTR_T* attr, uint32_t attr_num) {
  // dev_sw_ver is not checked, because the gateway start passes nullptr for it.
  if (!cbs || !product_key || !sw_ver) return -2;
  GW_INIT_CFG_S cfg{abi, wf_cfg_mode, 0, unact_nc_mode};
  gw_cntl_set_pending_cbs(cbs);
  int r = gw_cntl_init(&cfg, product_key, sw_ver, dev_sw_ver, tp, attr, attr_num);
  // Cleared after success and failure alike, so the pending pointer to the caller's table does not
  // stay set beyond this call.
  gw_cntl_set_pending_cbs(nullptr);
  return r;
}

// The starts with attributes also keep the gateway's callbacks (nothing here calls them).
int init_with_gw_cbs(uint8_t abi, uint8_t wf_cfg_mode, uint8_t unact_nc_mode,
                     const IOT_DEV_CBS_S* cbs, const IOT_GW_CBS_S* gw_cbs, const char* product_key,
                     const char* sw_ver, const char* dev_sw_ver, const GW_ATTACH_ATTR_T* attr,
                     uint32_t attr_num) {
  // Tested before init_dev, so a missing gateway table is refused with nothing started.
  if (!gw_cbs) return -2;
  int r = init_dev(abi, wf_cfg_mode, unact_nc_mode, cbs, product_key, sw_ver, dev_sw_ver, 0, attr,
                   attr_num);
  // A copy of the whole struct, made only once the init succeeded; the caller's table need not
  // outlive the call.
  if (r == 0) get_gw_cntl()->gw_cbs = *gw_cbs;
  return r;
}

}  // namespace

// The order of the tests is the priority: the extended state first, then work mode and
// provisioning type, and the station and MQTT inputs last. With WWM_STATIONAP, nc_tp 3 and
// WSS_GOT_IP the result is 8 when mqtt_conn is set and 4 when it is not.
uint8_t gw_nw_status_compute(uint8_t ext_stat, int wk_mode, uint8_t nc_tp, int sta_stat,
                             int mqtt_conn) {
  if (ext_stat == EXT_STAT_NO_IDENTITY) return STAT_AP_STA_UNCFG;
  if (ext_stat == EXT_STAT_CLOUD_FAILED) return STAT_REG_FAIL;
  if (ext_stat == EXT_STAT_ACTV_REFUSED) return STAT_ACTV_REFUSED;
  if (wk_mode == WWM_LOWPOWER || nc_tp == 0) return STAT_LOW_POWER;
  if (nc_tp == 1 || wk_mode == WWM_SNIFFER) return STAT_UNPROVISION;
  if ((wk_mode == WWM_SOFTAP || wk_mode == WWM_STATIONAP) && nc_tp == 2) return STAT_AP_STA_UNCFG;
  if (wk_mode == WWM_SOFTAP) return STAT_AP_STA_DISC;
  if (sta_stat == WSS_GOT_IP) {
    if (wk_mode == WWM_STATIONAP) return mqtt_conn ? STAT_AP_CLOUD_CONN : STAT_AP_STA_CONN;
    if (mqtt_conn) return STAT_CLOUD_CONN;
    // The failed password shows only with an address, outside access-point mode and without MQTT;
    // a live MQTT link has already returned 7 above.
    return ext_stat == EXT_STAT_P2P_PASSWD_FAILED ? STAT_P2P_PASSWD_FAIL : STAT_STA_CONN;
  }
  return wk_mode == WWM_STATIONAP ? STAT_AP_STA_DISC : STAT_STA_DISC;
}

// Status 5 means no network, while its access-point counterpart 3 falls through to local, as do 2,
// 4 and 6.
int gw_nw_status_reduce(uint8_t st) {
  if (st == 0 || st == 1 || st == 5) return GW_NW_NONE;
  // Only a live cloud link counts as cloud: a failed or refused activation (9, 13) and a failed
  // password update (10) sent every cloud call of the device without an identity.
  if (st == STAT_CLOUD_CONN || st == STAT_AP_CLOUD_CONN) return GW_NW_CLOUD;
  return GW_NW_LOCAL;
}

// Gathers the inputs of gw_nw_status_compute from the running system. It is more than a getter: it
// moves g_last_status and may write a log sequence. On an error *stat is left as it was.
int get_wf_gw_nw_status(uint8_t* stat) {
  if (!stat) return -2;
  GW_CNTL_S* g = get_gw_cntl();
  uint8_t ext = static_cast<uint8_t>(get_gw_ext_stat());
  // These three states are decided by ext alone, so zeros do for the other inputs, the Wi-Fi hooks
  // are not called and g_last_status stays untouched.
  if (ext == EXT_STAT_NO_IDENTITY || ext == EXT_STAT_CLOUD_FAILED || ext == EXT_STAT_ACTV_REFUSED) {
    *stat = gw_nw_status_compute(ext, 0, 0, 0, 0);
    return 0;
  }
  WF_WK_MODE_E mode = WWM_LOWPOWER;
  int r = iot_netcfg().wf_wk_mode_get(&mode);
  if (r != 0) return r;
  uint8_t nc_tp = g->gw_wsm.nc_tp;
  WF_STATION_STAT_E sta = WSS_CONNECTING;
  // Mirrors the cases in which gw_nw_status_compute returns before it looks at the station state.
  // The two must change together, or a status would be computed from the placeholder
  // WSS_CONNECTING.
  bool needs_station = !(mode == WWM_LOWPOWER || nc_tp == 0 || nc_tp == 1 || mode == WWM_SNIFFER ||
                         mode == WWM_SOFTAP || (mode == WWM_STATIONAP && nc_tp == 2));
  // Asked only where the answer matters, so a failing station hook cannot fail the query in, say,
  // sniffer mode.
  if (needs_station) {
    r = iot_netcfg().wf_station_stat_get(&sta);
    if (r != 0) return r;
  }
  uint8_t st =
      gw_nw_status_compute(ext, mode, nc_tp, sta, needs_station && mqc_get_conn_stat() ? 1 : 0);
  // An exchange, so that when two threads both find 5 after 7, only one gets the 7 back and logs
  // the loss.
  uint8_t before = g_last_status.exchange(st);
  // A drop from 7 to 5 is logged, one from 6 to 5 is not. needs_station leaves out plain
  // access-point mode, which also gives status 3 but has no router to lose.
  if ((st == STAT_STA_DISC || st == STAT_AP_STA_DISC) && needs_station && before > 6)
    record_router_loss(before, st);
  *stat = st;
  return 0;
}

// A failed query leaves g_last_reported alone, so a change missed now is still reported by the
// next pass that succeeds.
void gw_nw_status_poll_now(void) {
  uint8_t st = 0;
  int r = get_wf_gw_nw_status(&st);
  if (r != 0) {
    PR_ERR("get_wf_gw_nw_status error:%d", r);
    return;
  }
  // The timer and an MQTT change may poll at once: only one of them reports a change.
  if (g_last_reported.exchange(st) != st) {
    PR_DEBUG("wifi netstat changed to:%d  -->>", st);
    // Loaded once into a local, so the pointer tested is the pointer called. The callback runs on
    // the thread that polled, with no lock held here.
    GW_NW_STAT_CB cb = get_gw_cntl()->nw_stat_cb.load();
    if (cb) cb(st);
    PR_DEBUG("wifi netstat changed to:%d  <<--", st);
  }
}

void gw_nw_status_override(int reduced) {
  g_override = reduced;
}

// An override answers before any hook is called. A failed query reads as no network, since this
// call has no separate way to return an error.
int get_gw_nw_status(void) {
  int forced = g_override.load();
  if (forced >= 0) return forced;
  uint8_t st = 0;
  if (get_wf_gw_nw_status(&st) != 0) return GW_NW_NONE;
  return gw_nw_status_reduce(st);
}

int vexo_iot_set_gw_base_if(const GW_BASE_INPUT_S* in) {
  if (!in || !in->uuid || !in->auth_key || !*in->uuid || !*in->auth_key) return -2;
  // Zeroed, so an optional access-point text that is not given is compared as empty: leaving out a
  // name that was stored earlier counts as a change.
  GW_BASE_IF_S fresh{};
  // Longer input is cut, here to 25 characters, before the comparison, so the same long text
  // matches its stored form at the next start.
  std::snprintf(fresh.uuid, sizeof(fresh.uuid), "%.25s", in->uuid);
  std::snprintf(fresh.auth_key, sizeof(fresh.auth_key), "%.32s", in->auth_key);
  if (in->ap_ssid) std::snprintf(fresh.ap_ssid, sizeof(fresh.ap_ssid), "%.32s", in->ap_ssid);
  if (in->ap_passwd)
    std::snprintf(fresh.ap_passwd, sizeof(fresh.ap_passwd), "%.64s", in->ap_passwd);
  GW_BASE_IF_S stored{};
  // An unchanged identity returns before any write, so an application can call this at each start
  // without losing its activation records.
  if (wd_gw_base_if_read(&stored) == 0 && same_identity(stored, fresh)) return 0;
  // All three steps run even if an earlier one fails, so as much as possible of the old identity's
  // state is dropped; the first error is the one returned.
  int r = wd_gw_base_if_write(&fresh);
  GW_WSM_S empty{};
  int r2 = wd_gw_wsm_write(&empty);
  int r3 = wd_dev_if_delete_all();
  return r ? r : (r2 ? r2 : r3);
}

int vexo_iot_wf_soc_dev_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, const IOT_DEV_CBS_S* cbs,
                             const char* product_key, const char* sw_ver) {
  return init_dev(0, wf_cfg_mode, unact_nc_mode, cbs, product_key, sw_ver, sw_ver, 0, nullptr, 0);
}

// The module's version goes in as the device version, with tp 1 where the single-chip start passes
// 0.
int vexo_iot_wf_mcu_dev_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, const IOT_DEV_CBS_S* cbs,
                             const char* product_key, const char* sw_ver, const char* mcu_ver) {
  return init_dev(0, wf_cfg_mode, unact_nc_mode, cbs, product_key, sw_ver, mcu_ver, 1, nullptr, 0);
}

int vexo_iot_wf_gw_dev_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, const IOT_DEV_CBS_S* cbs,
                            const IOT_GW_CBS_S* gw_cbs, const char* product_key, const char* sw_ver,
                            const GW_ATTACH_ATTR_T* attr, uint32_t attr_num) {
  return init_with_gw_cbs(2, wf_cfg_mode, unact_nc_mode, cbs, gw_cbs, product_key, sw_ver, nullptr,
                          attr, attr_num);
}

int vexo_iot_wf_soc_dev_attr_init(uint8_t wf_cfg_mode, uint8_t unact_nc_mode,
                                  const IOT_DEV_CBS_S* cbs, const IOT_GW_CBS_S* gw_cbs,
                                  const char* product_key, const char* sw_ver,
                                  const GW_ATTACH_ATTR_T* attr, uint32_t attr_num) {
  return init_with_gw_cbs(1, wf_cfg_mode, unact_nc_mode, cbs, gw_cbs, product_key, sw_ver, sw_ver,
                          attr, attr_num);
}

// The timer is made once and used again by later calls, which replace the callback and restart it
// with the new interval. The callback is stored before the start, so the first tick finds it. The
// product in milliseconds is 32 bits wide, which limits interval_s to 4294967.
int vexo_iot_reg_get_wf_nw_stat_cb_params(GW_NW_STAT_CB cb, uint32_t interval_s) {
  if (!cb) return -2;
  PR_DEBUG("register wifi network monitor. interval:%u", interval_s);
  GW_CNTL_S* g = get_gw_cntl();
  if (g->nw_stat_timer == 0) {
    TIMER_ID id = 0;
    int r = sys_add_timer(poll_cb, nullptr, &id);
    if (r != 0) return r;
    g->nw_stat_timer = id;
  }
  g->nw_stat_cb = cb;
  return sys_start_timer(g->nw_stat_timer, interval_s * 1000, TIMER_CYCLE);
}

int vexo_iot_gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token) {
  return gw_wifi_user_cfg(ssid, passwd, token);
}

int vexo_iot_set_softap_cfg(const char* ssid, const char* passwd) {
  return gw_set_ap_ssid_passwd(ssid, passwd);
}

int vexo_iot_wf_nop(void) {
  return 0;
}

// The status is queried only for its error, which ends the call early; the address asked for is
// that of the station interface in each mode.
int gw_get_ip(WF_IP_INFO_S* ip) {
  if (!ip) {
    PR_ERR("NULL input");
    return -2;
  }
  uint8_t st = 0;
  int r = get_wf_gw_nw_status(&st);
  if (r != 0) {
    PR_ERR("get_wf_gw_nw_status error:%d", r);
    return r;
  }
  r = iot_netcfg().wf_get_ip(WF_STATION, ip);
  if (r != 0) PR_ERR("get ip fails:%d wf:%d", r, 0);
  return r;
}

// The value is zeroed before the hook runs, so a failure that writes nothing leaves 0 and not the
// caller's old number.
int gw_get_rssi(int8_t* rssi) {
  if (!rssi) {
    PR_ERR("NULL input");
    return -2;
  }
  *rssi = 0;
  int r = iot_netcfg().wf_station_get_conn_ap_rssi(rssi);
  if (r != 0)
    PR_ERR("wf_station_get_conn_ap_rssi error:%d", r);
  else
    PR_DEBUG("Get Rssi:%d", *rssi);
  return r;
}

int iot_tls_set_verify_mode(int mode) {
  vexo_tls_set_verify_mode(mode);
  return 0;
}

int iot_tls_parse_cert(mbedtls_x509_crt* chain, const uint8_t* data, size_t len) {
  return vexo_tls_parse_cert(chain, data, len);
}

int iot_reg_pre_gw_ug_cb(GW_PRE_UG_CB cb) {
  return gw_reg_pre_ug_cb(cb);
}

int iot_gw_set_versions_sync(void) {
  return gw_set_versions_sync();
}
