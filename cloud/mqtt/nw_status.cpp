// The network status: the station's state, the provisioning mode and the MQTT link, reduced
// for the layers that wait for the cloud; a change is told to the application's callback.
#include "cloud/mqtt/nw_status.h"

#include <atomic>

#include "base/wifi/wf_types.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/log/log_seq.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"

namespace {

std::atomic<uint8_t> g_last_reported{0xFF};
std::atomic<uint8_t> g_last_status{0};
std::atomic<int> g_override{-1};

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
  ev.id = 11;
  ev.val.i = now;
  insert_error_log_seq(seq, &ev);
  release_log_seq(seq);
}

}  // namespace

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
    return ext_stat == EXT_STAT_P2P_PASSWD_FAILED ? STAT_P2P_PASSWD_FAIL : STAT_STA_CONN;
  }
  return wk_mode == WWM_STATIONAP ? STAT_AP_STA_DISC : STAT_STA_DISC;
}

int gw_nw_status_reduce(uint8_t st) {
  if (st == 0 || st == 1 || st == 5) return GW_NW_NONE;
  // A failed or refused activation (9, 13) leaves the device without an identity: counted as
  // cloud, every cloud call of it went out without a device id.
  if (st == STAT_REG_FAIL || st == STAT_ACTV_REFUSED) return GW_NW_LOCAL;
  if (st >= 7) return GW_NW_CLOUD;
  return GW_NW_LOCAL;
}

int get_wf_gw_nw_status(uint8_t* stat) {
  if (!stat) return -2;
  GW_CNTL_S* g = get_gw_cntl();
  uint8_t ext = static_cast<uint8_t>(get_gw_ext_stat());
  if (ext == EXT_STAT_NO_IDENTITY || ext == EXT_STAT_CLOUD_FAILED || ext == EXT_STAT_ACTV_REFUSED) {
    *stat = gw_nw_status_compute(ext, 0, 0, 0, 0);
    return 0;
  }
  WF_WK_MODE_E mode = WWM_LOWPOWER;
  int r = iot_netcfg().wf_wk_mode_get(&mode);
  if (r != 0) return r;
  uint8_t nc_tp = g->gw_wsm.nc_tp;
  WF_STATION_STAT_E sta = WSS_CONNECTING;
  bool needs_station = !(mode == WWM_LOWPOWER || nc_tp == 0 || nc_tp == 1 || mode == WWM_SNIFFER ||
                         mode == WWM_SOFTAP || (mode == WWM_STATIONAP && nc_tp == 2));
  if (needs_station) {
    r = iot_netcfg().wf_station_stat_get(&sta);
    if (r != 0) return r;
  }
  uint8_t st =
      gw_nw_status_compute(ext, mode, nc_tp, sta, needs_station && mqc_get_conn_stat() ? 1 : 0);
  uint8_t before = g_last_status.exchange(st);
  if ((st == STAT_STA_DISC || st == STAT_AP_STA_DISC) && needs_station && before > 6)
    record_router_loss(before, st);
  *stat = st;
  return 0;
}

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
    GW_NW_STAT_CB cb = get_gw_cntl()->nw_stat_cb.load();
    if (cb) cb(st);
    PR_DEBUG("wifi netstat changed to:%d  <<--", st);
  }
}

void gw_nw_status_override(int reduced) {
  g_override = reduced;
}

int get_gw_nw_status(void) {
  int forced = g_override.load();
  if (forced >= 0) return forced;
  uint8_t st = 0;
  if (get_wf_gw_nw_status(&st) != 0) return GW_NW_NONE;
  return gw_nw_status_reduce(st);
}

int gw_report_mqtt_stat(int connected) {
  GW_NW_STAT_CB cb = get_gw_cntl()->nw_stat_cb.load();
  if (cb) cb(connected ? STAT_MQTT_ONLINE : STAT_MQTT_OFFLINE);
  // The network status itself (7 and back) is the 5 s poll's to tell.
  return 0;
}
