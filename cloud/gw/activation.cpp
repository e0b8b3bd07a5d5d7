// Activation: token take-over, station connect, cloud addresses, register and activate steps,
// the activated handler and the dynamic configuration fetch. All steps run on "cmmod".
#include "cloud/gw/activation.h"
#include "cloud/gw/gw_links.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/time/service_time.h"
#include "base/wifi/wf_types.h"
#include "cloud/api/cloud_api.h"
#include "cloud/api/region.h"
#include "cloud/dp/timer_task.h"
#include "cloud/gw/gw_steps.h"
#include "cloud/gw/last_failure.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/gw_cntl.h"

namespace {

constexpr int kNetWaitTicks = 80;  // gives up on the 82nd tick without network
constexpr int kUrlFailures = 9;    // the 10th discovery failure gives up
constexpr int kActvFailures = 19;  // the 20th activation failure gives up
// The first 19 failures schedule another try; the 20th schedules none.
constexpr int kUgCfgFailures = 19;
constexpr uint32_t kStepMs = 1000;

// These counts outlive a single provisioning. A step zeroes its own on success, and the first
// three are also zeroed on giving up, so that a later attempt has its full number of tries.
std::atomic<int> g_net_wait{0};
std::atomic<int> g_url_fail{0};
std::atomic<int> g_actv_fail{0};
std::atomic<int> g_ugcfg_fail{0};

// Cuts src to cap - 1 characters and always terminates; a null src gives an empty string.
void copy_str(char* dst, size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src ? src : "");
}

// Binding tokens go into a URL and JSON: only letters and digits are taken.
bool token_chars_ok(const char* t) {
  for (; *t; ++t)
    if (!std::isalnum(static_cast<unsigned char>(*t))) return false;
  return true;
}

// Returns null for a missing or non-string member and for a null object. The text belongs to the
// JSON tree, so it must be copied before the tree is deleted.
const char* str_member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItem(o, name);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// Starts the timer for one run; a step that wants another try has to start it again. A null timer
// or a refused start is only logged.
void start_tm(TM_MSG_S* tm, uint32_t ms) {
  int r = tm ? cmmod_start_tm_msg(tm, ms, 0) : -2;
  if (r != 0) PR_ERR("cmmod_start_tm_msg error:%d", r);
}

void post(uint16_t id) {
  int r = cmmod_post_msg(id, nullptr, 0);
  if (r != 0) PR_ERR("cmmod_post_msg error:%d", r);
}

// Acts in modes 1 and 2 only. An error on the first timer is logged and the second is still
// stopped.
void stop_lowpower_timers(GW_CNTL_S* g) {
  if (g->wf_cfg_mode != 1 && g->wf_cfg_mode != 2) return;
  PR_DEBUG("lowpower or special mode stop tmm_short and tmm_long timer");
  int r = cmmod_stop_tm_msg(g->tmm_short);
  if (r != 0) PR_ERR("cmmod_stop_tm_msg tmm_short error:%d", r);
  r = cmmod_stop_tm_msg(g->tmm_long);
  if (r != 0) PR_ERR("cmmod_stop_tm_msg tmm_long error:%d", r);
}

}  // namespace

void gw_actv_reset_counters(void) {
  g_net_wait = 0;
  g_url_fail = 0;
  g_actv_fail = 0;
  g_ugcfg_fail = 0;
}

// Splits the token by position and then posts the connect message. "EUabcd1234wxyz" gives region
// "EU", token "abcd1234" and reg_key "wxyz"; a shorter text leaves the later parts empty. All
// checks come before the first write, so a refused token leaves these fields unchanged. A result
// of 0 means the connect was queued, not that the router was joined.
int gw_user_token_bind(const char* token) {
  GW_CNTL_S* g = get_gw_cntl();
  // The AirKiss branch ignores the argument, which may be null here, and takes the random number
  // from the netcfg hook instead.
  if (g->gw_wsm.nc_tp == NW_CFG_AIRKISS_DONE) {
    int rnd = iot_netcfg().ak_bc_get_random();
    gw_cntl_rec_lock();
    g->gw_wsm.random = static_cast<uint8_t>(rnd);
    std::memset(g->gw_wsm.token, 0, sizeof(g->gw_wsm.token));
    copy_str(g->gw_wsm.token, sizeof(g->gw_wsm.token), "wx");
    gw_cntl_rec_unlock();
  } else {
    if (!token) return -2;
    size_t n = std::strlen(token);
    if (n > 16) return -1;
    if (!token_chars_ok(token)) {
      PR_ERR("token refused: characters outside letters and digits");
      return -2;
    }
    gw_cntl_rec_lock();
    // memcpy below copies no terminator, so the zeroed fields supply it and no rest of a longer
    // old value remains.
    std::memset(g->gw_wsm.region, 0, sizeof(g->gw_wsm.region));
    std::memset(g->gw_wsm.token, 0, sizeof(g->gw_wsm.token));
    std::memset(g->gw_wsm.reg_key, 0, sizeof(g->gw_wsm.reg_key));
    if (n > 0) std::memcpy(g->gw_wsm.region, token, n < 2 ? n : 2);
    if (n > 2) std::memcpy(g->gw_wsm.token, token + 2, n - 2 < 8 ? n - 2 : 8);
    if (n > 10) std::memcpy(g->gw_wsm.reg_key, token + 10, n - 10 < 4 ? n - 10 : 4);
    gw_cntl_rec_unlock();
  }
  iot_netcfg().lan_set_disc_skip(1);
  // The token itself never reaches the log.
  PR_NOTICE("region:%s token:%zu chars regkey:%s", g->gw_wsm.region, std::strlen(g->gw_wsm.token),
            g->gw_wsm.reg_key[0] ? "set" : "unset");
  int r = cmmod_post_msg(g->msg_net_conn, nullptr, 0);
  if (r != 0) PR_ERR("cmmod_post_msg error:%d", r);
  return r;
}

int __gw_nw_cfg_fin_proc(uint8_t kind, const WF_NW_CFG_INFO_S* info) {
  if (kind < NW_CFG_SMART_DONE || kind > NW_CFG_AIRKISS_DONE || !info) return -2;
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  std::memset(g->gw_wsm.ssid, 0, sizeof(g->gw_wsm.ssid));
  std::memset(g->gw_wsm.passwd, 0, sizeof(g->gw_wsm.passwd));
  copy_str(g->gw_wsm.ssid, sizeof(g->gw_wsm.ssid), info->ssid);
  // With p_len 0 the password stays empty from the memset above, as for an open network.
  if (info->p_len) copy_str(g->gw_wsm.passwd, sizeof(g->gw_wsm.passwd), info->passwd);
  // Must be set before gw_user_token_bind, which chooses between the AirKiss and the plain token
  // by it.
  g->gw_wsm.nc_tp = kind;
  gw_cntl_rec_unlock();
  return gw_user_token_bind(info->token);
}

void __nw_cfg_fin_cb(int type, WF_NW_CFG_INFO_S* info) {
  if (!info) return;
  PR_NOTICE("Sniffer Finish %d  ssid:%s passwd:%s", type, info->ssid, info->p_len ? "***" : "");
  GW_CNTL_S* g = get_gw_cntl();
  // Posted ahead of the connect message from gw_user_token_bind. If it cannot be queued, the
  // received credentials are not taken.
  int r = cmmod_post_msg(g->msg_smt_cfg_stop, nullptr, 0);
  if (r != 0) {
    PR_ERR("cmmod_post_msg error:%d", r);
    return;
  }
  r = __gw_nw_cfg_fin_proc(type == WF_NW_CFG_AIRKISS ? NW_CFG_AIRKISS_DONE : NW_CFG_SMART_DONE,
                           info);
  if (r != 0) PR_ERR("__gw_nw_cfg_fin_proc error:%d", r);
}

int __gw_ap_nw_cfg_proc(const char* ssid, const char* passwd, const char* token) {
  if (!ssid || !token) return -2;
  WF_NW_CFG_INFO_S info{};
  copy_str(info.ssid, sizeof(info.ssid), ssid);
  // Lengths are taken from the copies, not the arguments, so they match what was kept after
  // cutting.
  info.s_len = static_cast<uint8_t>(std::strlen(info.ssid));
  if (passwd) {
    copy_str(info.passwd, sizeof(info.passwd), passwd);
    info.p_len = static_cast<uint8_t>(std::strlen(info.passwd));
  }
  copy_str(info.token, sizeof(info.token), token);
  info.t_len = static_cast<uint8_t>(std::strlen(info.token));
  // The access point goes down before anything is stored; if that fails, the old credentials
  // remain and no connect is posted.
  int r = iot_netcfg().wf_ap_stop();
  if (r != 0) {
    PR_ERR("wf_ap_stop err:%d", r);
    return r;
  }
  stop_lowpower_timers(get_gw_cntl());
  r = __gw_nw_cfg_fin_proc(NW_CFG_AP_DONE, &info);
  if (r == 0)
    iot_netcfg().lan_ap_nw_cfg_stop();
  else
    PR_ERR("__gw_nw_cfg_fin_proc err:%d", r);
  return r;
}

// An empty token is accepted, a null one is not. The stop messages are posted before the record
// changes, because nc_tp still tells which provisioning is running and is overwritten further
// down. If a message is refused, the call ends with the old credentials in place.
int gw_wifi_user_cfg(const char* ssid, const char* passwd, const char* token) {
  if (!token) return -2;
  PR_NOTICE("token:%s ssid:%s passwd:%s", token[0] ? "set" : "empty", ssid ? ssid : "",
            passwd && *passwd ? "***" : "");
  WF_WK_MODE_E mode = WWM_LOWPOWER;
  int r = iot_netcfg().wf_wk_mode_get(&mode);
  if (r != 0) return r;
  if (!ssid) return -2;
  GW_CNTL_S* g = get_gw_cntl();
  if (g->gw_wsm.nc_tp == 1 || (g->gw_wsm.nc_tp >= 3 && g->gw_wsm.md == 1) || mode == WWM_LOWPOWER) {
    PR_DEBUG("smart cfg stop");
    r = cmmod_post_msg(g->msg_smt_cfg_stop, nullptr, 0);
    if (r != 0) {
      PR_ERR("cmmod_post_msg error:%d", r);
      return r;
    }
  }
  if (g->gw_wsm.nc_tp == 2) {
    PR_DEBUG("ap cfg stop");
    r = cmmod_post_msg(g->msg_ap_cfg_stop, nullptr, 0);
    if (r != 0) {
      PR_ERR("cmmod_post_msg error:%d", r);
      return r;
    }
  }
  gw_cntl_rec_lock();
  std::memset(g->gw_wsm.ssid, 0, sizeof(g->gw_wsm.ssid));
  std::memset(g->gw_wsm.passwd, 0, sizeof(g->gw_wsm.passwd));
  copy_str(g->gw_wsm.ssid, sizeof(g->gw_wsm.ssid), ssid);
  if (passwd && *passwd) copy_str(g->gw_wsm.passwd, sizeof(g->gw_wsm.passwd), passwd);
  g->gw_wsm.nc_tp = NW_CFG_APP_DONE;
  gw_cntl_rec_unlock();
  return gw_user_token_bind(token);
}

// For activated devices only, -1 otherwise. No token is involved: the new credentials are stored
// and the station connects again. The record is copied under the lock, so the store write works on
// a consistent snapshot without holding it.
int gw_modify_wifi_cfg(const char* ssid, const char* passwd) {
  if (!ssid) return -2;
  GW_CNTL_S* g = get_gw_cntl();
  if (g->gw_wsm.stat != GW_ACTIVED) return -1;
  gw_cntl_rec_lock();
  copy_str(g->gw_wsm.ssid, sizeof(g->gw_wsm.ssid), ssid);
  copy_str(g->gw_wsm.passwd, sizeof(g->gw_wsm.passwd), passwd ? passwd : "");
  GW_WSM_S w = g->gw_wsm;
  gw_cntl_rec_unlock();
  int r = wd_gw_wsm_write(&w);
  if (r != 0) return r;
  return cmmod_post_msg(g->msg_net_conn, nullptr, 0);
}

// Any state other than GW_ACTIVED is ignored with 0. The status callback runs only after the store
// write has succeeded.
int set_gw_active(uint8_t stat) {
  if (stat != GW_ACTIVED) return 0;
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  g->gw_wsm.stat = GW_ACTIVED;
  if (g->wf_cfg_mode == 2) g->gw_wsm.md = 0;
  GW_WSM_S w = g->gw_wsm;
  gw_cntl_rec_unlock();
  int r = wd_gw_wsm_write(&w);
  if (r != 0) {
    PR_ERR("wd_gw_wsm_write error:%d", r);
    return r;
  }
  if (g->cbs.gw_status_cb) g->cbs.gw_status_cb(GW_STATUS_ACTIVED);
  return 0;
}

// Expects an array of [start, end] pairs in seconds, such as [[1711846800,1729990800]], which sets
// one interval. An empty array sets a table with no intervals. More than DST_INTERVAL_MAX entries,
// or JSON that is not an array, gives -2 and leaves the current table.
int gw_load_sum_time_zone_tbl(const char* json) {
  if (!json || !*json) return -2;
  cJSON* arr = cJSON_Parse(json);
  if (!arr) {
    PR_ERR("cJSON_Parse err:%s", json);
    return -802;
  }
  int n = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : -1;
  if (n < 0 || n > DST_INTERVAL_MAX) {
    PR_ERR("count:%d", n);
    cJSON_Delete(arr);
    return -2;
  }
  DST_TIME_S tbl[DST_INTERVAL_MAX] = {};
  for (int i = 0; i < n; ++i) {
    cJSON* e = cJSON_GetArrayItem(arr, i);
    // A malformed pair keeps its place as 0 to 0; the other pairs are still used.
    if (cJSON_IsArray(e) && cJSON_GetArraySize(e) == 2 &&
        cJSON_IsNumber(cJSON_GetArrayItem(e, 0)) && cJSON_IsNumber(cJSON_GetArrayItem(e, 1))) {
      // valuedouble is read because cJSON limits valueint to the int range, which ends at
      // 2147483647, while the table holds 32-bit unsigned seconds.
      tbl[i].start = static_cast<uint32_t>(cJSON_GetArrayItem(e, 0)->valuedouble);
      tbl[i].end = static_cast<uint32_t>(cJSON_GetArrayItem(e, 1)->valuedouble);
    }
  }
  cJSON_Delete(arr);
  uni_set_dst_intervals(tbl, static_cast<uint32_t>(n));
  return 0;
}

// Returns -1 in every case; the reply stays with the caller, who deletes it.
int __qz_httpc_err_proc(const cJSON* reply) {
  // The reply may hold keys: name its members, never print their values.
  std::string names;
  const cJSON* m;
  cJSON_ArrayForEach(m, reply) {
    if (!names.empty()) names += ',';
    names += m->string ? m->string : "?";
  }
  PR_ERR("data format error: members [%s]", names.c_str());
  return -1;
}

// Sets the Wi-Fi mode, joins the router and picks the next step from the stored state. Wrong
// password and router not found still go on, as the next step waits for the network by itself;
// other errors end the chain here.
void __gw_net_conn_cb(MESSAGE_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  int r;
  if (g->ap_sta_cfg) {
    r = iot_netcfg().wf_wk_mode_set(WWM_STATIONAP);
    if (r == 0) {
      r = __wf_ap_config();
      if (r != 0) {
        PR_ERR("__wf_ap_config error:%d", r);
        return;
      }
    }
  } else {
    r = iot_netcfg().wf_wk_mode_set(WWM_STATION);
  }
  if (r != 0) {
    PR_ERR("wf_wk_mode_set error:%d", r);
    return;
  }
  r = cmmod_post_msg(g->msg_smt_cfg_stop, nullptr, 0);
  if (r != 0) {
    PR_ERR("cmmod_post_msg error:%d", r);
    return;
  }
  gw_cntl_rec_lock();
  g->gw_wsm.nc_tp = NW_CFG_APP_DONE;
  // Copied under the lock so that it is not held during the connect call.
  std::string ssid = g->gw_wsm.ssid, pw = g->gw_wsm.passwd;
  gw_cntl_rec_unlock();
  r = iot_netcfg().wf_station_connect(ssid.c_str(), pw.c_str());
  if (r == WF_ERR_PASSWD_WRONG) {
    // Kept for the user to see; the step goes on as for a router out of reach, so that a
    // router whose old password comes back is joined without a new provisioning.
    PR_ERR("wf_station_connect router(%s) refused the password", ssid.c_str());
    gw_last_failure_set("router", r);
  } else if (r == WF_ERR_AP_NOT_FOUND) {
    PR_ERR("wf_station_connect has not found router(%s)", ssid.c_str());
  } else if (r != 0) {
    PR_ERR("wf_station_connect error:%d", r);
    return;
  } else {
    GW_LAST_FAILURE_S f;
    // Only a failure of the router stage is cleared; one from the region or activation stage stays
    // until activation succeeds.
    if (gw_last_failure_get(&f) == 0 && std::strcmp(f.stage, "router") == 0)
      gw_last_failure_clear();  // provisioned again with the right password
  }
  r = iot_netcfg().lan_pro_cntl_init(g->gw_wsm.nc_tp == NW_CFG_AIRKISS_DONE ? 1 : 0);
  if (r != 0) {
    PR_ERR("lan_pro_cntl_init error:%d", r);
    return;
  }
  PR_DEBUG("gw_wsm stat:%d", g->gw_wsm.stat);
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  // Without activation the cloud addresses come first. An activated device fetches them only when
  // hs_psk is empty, and otherwise goes straight to its running state.
  if (g->gw_wsm.stat < GW_ACTIVED) {
    start_tm(g->tm_get_url_cfg, kStepMs);
  } else if (!a.hs_psk[0]) {
    PR_NOTICE("http_psk_url is NULL. get new url from cloud...");
    start_tm(g->tm_get_url_cfg, kStepMs);
  } else {
    post(g->msg_actived);
  }
}

void __tmm_get_url_cfg_cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  if (get_gw_nw_status() == GW_NW_NONE) {
    int n = g_net_wait.load();
    PR_NOTICE("net work unavailable cnt %d", n);
    // n counts the ticks before this one: 0 to 80 start the timer again and 81 gives up, so the
    // wait lasts about 81 seconds.
    if (n > kNetWaitTicks) {
      g_net_wait = 0;
      set_gw_ext_stat(EXT_STAT_CLOUD_FAILED);
      return;
    }
    g_net_wait = n + 1;
    start_tm(g->tm_get_url_cfg, kStepMs);
    return;
  }
  g_net_wait = 0;
  // An empty token ends the chain: no timer is started again.
  if (!g->gw_wsm.token[0]) return;
  PR_DEBUG("get url cfg cb called");
  if (g->gw_wsm.nc_tp == NW_CFG_AIRKISS_DONE) {
    http_gw_use_default_url_cfg();
  } else {
    int r = http_gw_get_cloud_url();
    if (r != 0) {
      gw_last_failure_set("region", r);
      // Failures 1 to 9 try again after a second and the 10th reports the cloud as failed. Ticks
      // without network do not reach this count.
      int n = g_url_fail.fetch_add(1) + 1;
      if (n > kUrlFailures) {
        g_url_fail = 0;
        set_gw_ext_stat(EXT_STAT_CLOUD_FAILED);
        return;
      }
      start_tm(g->tm_get_url_cfg, kStepMs);
      return;
    }
    g_url_fail = 0;
  }
  // Continues from the state already reached, so a registered device skips the register step.
  switch (g->gw_wsm.stat) {
    case GW_UNREGISTERED:
      start_tm(g->tm_register, 0);
      break;
    case GW_REGISTERED:
      start_tm(g->tm_actv, 0);
      break;
    default: {
      // Addresses fetched again on an activated device are kept for the next start.
      GW_ACTV_IF_S a;
      gw_get_actv_copy(&a);
      int r = wd_gw_actv_if_write(&a);
      if (r != 0) PR_ERR("wd_gw_actv_if_write error:%d", r);
      post(g->msg_actived);
    }
  }
}

// Makes no cloud request and writes nothing to the store; once there is network it moves the state
// in memory to registered and starts activation. Waiting for the network has no limit here.
void __tmm_gw_register_cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  if (get_gw_nw_status() == GW_NW_NONE) {
    start_tm(g->tm_register, kStepMs);
    return;
  }
  gw_cntl_rec_lock();
  g->gw_wsm.stat = GW_REGISTERED;
  gw_cntl_rec_unlock();
  start_tm(g->tm_actv, 0);
}

// Asks the cloud to activate, then fills the records from the reply. Descriptor, schema and device
// table come first, keys next and the activated state last, so a failure on the way does not leave
// a device marked active without its keys. Each exit after a successful request must delete the
// reply.
void __tmm_gw_actv_cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  if (get_gw_nw_status() == GW_NW_NONE) {
    start_tm(g->tm_actv, kStepMs);
    return;
  }
  cJSON* reply = nullptr;
  int r = http_gw_active_v41(&reply);
  if (r != 0) {
    PR_ERR("gw_active error:%d", r);
    gw_last_failure_set("activation", r);
    // This code goes back to the register step at once and does not count as a failure.
    if (r == -946) {
      PR_NOTICE("actived failed,wifi module start to register");
      start_tm(g->tm_register, 0);
      return;
    }
    if (r == -933) {
      PR_ERR("http_gw_active service verify fail, unactive and restart");
      if (gw_unactive(0) != 0) PR_ERR("gw_unactive error");
      return;
    }
    // Codes -946 and -933 have left already. Of the rest, -949 is counted but not retried, and the
    // 20th failure reports the cloud as failed whatever its code.
    int n = g_actv_fail.fetch_add(1) + 1;
    if (n > kActvFailures) {
      g_actv_fail = 0;
      set_gw_ext_stat(EXT_STAT_CLOUD_FAILED);
      return;
    }
    if (r == -949) {
      set_gw_ext_stat(EXT_STAT_ACTV_REFUSED);
      return;
    }
    start_tm(g->tm_actv, kStepMs);
    return;
  }
  g_actv_fail = 0;
  gw_last_failure_clear();
  uint8_t abi = g->gw_if.abi;
  bool airkiss = g->gw_wsm.nc_tp == NW_CFG_AIRKISS_DONE;
  // These pointers reach into reply and are valid only until it is deleted.
  const char* sec = str_member(reply, "secKey");
  const char* lck = str_member(reply, "localKey");
  const char* dev = str_member(reply, "devId");
  const char* sid = str_member(reply, "schemaId");
  const char* schema = str_member(reply, "schema");
  // Without a schema the device table cannot be built: treated as a missing member for every abi.
  bool ok = sec && lck && dev && sid && schema &&
            (!airkiss || (str_member(reply, "wxAppId") && str_member(reply, "wxDevId")));
  if (!ok) {
    r = __qz_httpc_err_proc(reply);
    PR_ERR("__qz_httpc_err_proc error:%d", r);
    cJSON_Delete(reply);
    return;
  }
  gw_cntl_rec_lock();
  if (airkiss) {
    copy_str(g->gw_actv.wx_app_id, sizeof(g->gw_actv.wx_app_id), str_member(reply, "wxAppId"));
    copy_str(g->gw_actv.wx_uuid, sizeof(g->gw_actv.wx_uuid), str_member(reply, "wxDevId"));
  }
  copy_str(g->gw_if.id, sizeof(g->gw_if.id), dev);
  if (abi < 2) copy_str(g->gw_if.s_id, sizeof(g->gw_if.s_id), sid);
  // A snapshot taken under the lock; the store write and the device description below use it.
  GW_DESC_IF_S di = g->gw_if;
  gw_cntl_rec_unlock();
  if (abi < 2 && (r = __gw_single_dev_bind()) != 0) {
    PR_ERR("__gw_single_dev_bind error:%d", r);
    cJSON_Delete(reply);
    return;
  }
  if ((r = wd_gw_desc_if_write(&di)) != 0) {
    PR_ERR("wd_gw_desc_if_write error:%d", r);
    cJSON_Delete(reply);
    return;
  }
  // Below abi 2 the gateway is itself the one device, so its schema is stored and a device entry
  // is built from the gateway's own id, version and product key.
  if (abi < 2) {
    if ((r = wd_dev_schema_write(di.s_id, schema)) != 0) {
      PR_ERR("wd_dev_schema_write error:%d", r);
      cJSON_Delete(reply);
      return;
    }
    DEV_DESC_IF_S d{};
    copy_str(d.id, sizeof(d.id), di.id);
    copy_str(d.sw_ver, sizeof(d.sw_ver), di.sw_ver);
    copy_str(d.s_id, sizeof(d.s_id), di.s_id);
    copy_str(d.pk, sizeof(d.pk), di.product_key);
    d.tp = di.tp;
    d.bind = 1;
    if ((r = __gw_lc_bind_device(&d, schema)) != 0) {
      PR_ERR("__gw_lc_bind_device error:%d", r);
      cJSON_Delete(reply);
      return;
    }
  }
  gw_cntl_rec_lock();
  copy_str(g->gw_actv.key, sizeof(g->gw_actv.key), sec);
  copy_str(g->gw_actv.lckey, sizeof(g->gw_actv.lckey), lck);
  GW_ACTV_IF_S a = g->gw_actv;
  gw_cntl_rec_unlock();
  // Has to run before the delete below, since the member passed is part of reply.
  iot_http_active_parse_skill_cb(cJSON_GetObjectItem(reply, "skillResult"));
  cJSON_Delete(reply);
  if ((r = wd_gw_actv_if_write(&a)) != 0) {
    PR_ERR("wd_gw_actv_if_write error:%d", r);
    return;
  }
  set_gw_active(GW_ACTIVED);
  post(g->msg_actived);
}

// Starts the services of an activated device. Schedules and MQTT are required: if either fails,
// the time zone and the later timers are not set up. A refused time zone is only logged.
void __gw_actived_cb(MESSAGE_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  if (g->cbs.gw_status_cb) g->cbs.gw_status_cb(GW_STATUS_ACTIVED_RUN);
  int r = timer_task_init(10);
  if (r != 0) {
    PR_ERR("timer_task_init fails %d", r);
    return;
  }
  // The flag is 1 only when both versions match, pv "2.2" and lpv "3.2"; one match alone gives 0.
  uint32_t flag = !std::strcmp(g->gw_if.pv, "2.2") && !std::strcmp(g->gw_if.lpv, "3.2") ? 1 : 0;
  gw_mqc_install();
  r = mqc_app_init(flag);
  if (r != 0) {
    PR_ERR("mqc_app_init error:%d %u", r, flag);
    return;
  }
  if (g->gw_if.sync) start_tm(g->tm_if_sync, kStepMs);
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  r = uni_set_time_zone(a.time_z);
  if (r != 0) PR_ERR("uni_set_time_zone error:%d zone:%s", r, a.time_z);
  if (a.s_time_z[0]) gw_load_sum_time_zone_tbl(a.s_time_z);
  start_tm(g->tm_rst_log, 10000);
  start_tm(g->tm_fw_ug, 15000);
  start_tm(g->tm_ug_cfg, 10000);
}

void __gw_ug_cfg_cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  // Waits for the cloud connection, asking again every 5 s without a limit; these waits are not
  // counted as failures.
  if (get_gw_nw_status() < GW_NW_CLOUD) {
    start_tm(g->tm_ug_cfg, 5000);
    return;
  }
  cJSON* res = nullptr;
  int r = http_dynamic_cfg_get(&res);
  if (r != 0) {
    PR_ERR("op_ret:%d", r);
    int n = g_ugcfg_fail.fetch_add(1) + 1;
    if (n > kUgCfgFailures) return;
    // Gives 5 to 10 minutes: a random 17 leaves 5 after % 6, so the wait is 10 minutes, or 600000
    // ms.
    uint32_t next_min = sdk_random_u32() % 6 + 5;
    PR_DEBUG("next_min:%u", next_min);
    start_tm(g->tm_ug_cfg, next_min * 60000);
    return;
  }
  g_ugcfg_fail = 0;
  // Success without a result means there is no new configuration; no further fetch is scheduled.
  if (!res) {
    PR_DEBUG("__gw_ug_cfg_cb get nothing");
    return;
  }
  // cfg may be null here; the cJSON lookups then return null and the members count as absent.
  cJSON* cfg = cJSON_GetObjectItem(res, "config");
  const char* tz = str_member(cfg, "stdTimeZone");
  if (tz) {
    char zone[11] = {};
    copy_str(zone, sizeof(zone), tz);
    // The zone is applied first and recorded only when accepted. A refused zone ends the step, so
    // nothing is stored and no ack is sent.
    r = uni_set_time_zone(zone);
    if (r != 0) {
      PR_ERR("uni_set_time_zone error:%d zone:%s", r, zone);
      cJSON_Delete(res);
      return;
    }
    gw_cntl_rec_lock();
    copy_str(g->gw_actv.time_z, sizeof(g->gw_actv.time_z), zone);
    gw_cntl_rec_unlock();
    PR_DEBUG("timezone:%s", zone);
  } else {
    PR_DEBUG("has no stdTimeZone");
  }
  cJSON* dst = cJSON_GetObjectItem(cfg, "dstIntervals");
  if (dst) {
    char* txt = cJSON_PrintUnformatted(dst);
    // The text is kept only if it has at most 256 characters and loads as a table, because
    // __gw_actived_cb loads the same text again at the next start.
    if (txt && std::strlen(txt) < 257 && gw_load_sum_time_zone_tbl(txt) == 0) {
      gw_cntl_rec_lock();
      copy_str(g->gw_actv.s_time_z, sizeof(g->gw_actv.s_time_z), txt);
      gw_cntl_rec_unlock();
      PR_DEBUG("timezone:%s", txt);
    }
    cJSON_free(txt);
  } else {
    PR_DEBUG("has no dstIntervals");
  }
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  (void)wd_gw_actv_if_write(&a);
  // "ackId" sits beside "config"; some replies carry it inside.
  const char* ack = str_member(res, "ackId");
  if (!ack) ack = str_member(cfg, "ackId");
  if (ack) {
    PR_DEBUG("ackid:%s", ack);
    // Sent after the store write above, and its result is only logged.
    r = httpc_dynamic_cfg_ack(ack);
    PR_DEBUG("httpc_dynamic_cfg_ack op_ret:%d", r);
  } else {
    PR_DEBUG("has no ackId");
  }
  cJSON_Delete(res);
}
