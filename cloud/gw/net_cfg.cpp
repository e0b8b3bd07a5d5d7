// Network-configuration modes, soft AP, low-power timers, resets, unactivation and log uploads.
#include "cloud/gw/net_cfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "base/mem/mem_pool.h"
#include "base/os/system.h"
#include "cloud/api/cloud_api.h"
#include "cloud/gw/activation.h"
#include "cloud/gw/gw_steps.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/hooks/p2p_hooks.h"
#include "cloud/hooks/reset_hooks.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/upload/cloud_storage.h"
#include "platform/device_root.h"

bool gw_get_ap_override(std::string* ssid, std::string* passwd);

namespace {

// unact_nc_mode -> reset selector (4 and above give 0).
const uint8_t kSelectorOf[4] = {1, 0, 2, 2};
constexpr const char* kDefaultApName = "Lumavista";
// The local log is read from its end, at most this much.
constexpr size_t kLogUploadMax = 256 * 1024;

// Mode 0 gives selector 1, mode 1 gives 0, modes 2 and 3 give 2. The range check keeps larger
// values from reading past the table.
uint8_t selector_of(uint8_t unact_nc_mode) {
  return unact_nc_mode < 4 ? kSelectorOf[unact_nc_mode] : 0;
}

// nc_tp rule shared by the reset paths: 2 (AP) or 1 (smart).
uint8_t next_nc_tp(uint8_t sel, uint8_t nc_tp, uint8_t unact_nc_mode) {
  // Selector 0 always gives 1 and selector 1 always gives 2. Selector 2 toggles: nc_tp 1 becomes 2
  // and 2 becomes 1. A finished nc_tp of 3 or more becomes 2 only when unact_nc_mode is 2; with
  // mode 3 it becomes 1.
  return (sel != 0 && (sel == 1 || nc_tp == 1 || (nc_tp >= 3 && unact_nc_mode == 2))) ? 2 : 1;
}

int post_copy(uint16_t id, uint8_t byte) {
  return cmmod_post_msg_copy(id, &byte, 1);
}

// Modes other than 1 and 2 leave the timers alone. A failed stop is only logged, so the long timer
// is still stopped when the short one reports an error.
void stop_lowpower_timers(GW_CNTL_S* g) {
  if (g->wf_cfg_mode != 1 && g->wf_cfg_mode != 2) return;
  PR_DEBUG("lowpower or special mode stop tmm_short and tmm_long timer");
  int r = cmmod_stop_tm_msg(g->tmm_short);
  if (r != 0) PR_ERR("cmmod_stop_tm_msg tmm_short error:%d", r);
  r = cmmod_stop_tm_msg(g->tmm_long);
  if (r != 0) PR_ERR("cmmod_stop_tm_msg tmm_long error:%d", r);
}

// __wf_reset on the record in memory.
int wf_reset(uint8_t sel, int remote) {
  GW_CNTL_S* g = get_gw_cntl();
  uint8_t nc_tp = 0, md = 0;
  // In mode 2 the stored stat and nc_tp replace those in memory first, because __tmm_short_cb
  // changes them in storage only. A failed read ends the reset before the record in memory is
  // touched.
  if (g->wf_cfg_mode == 2) {
    GW_WSM_S stored{};
    int r = wd_gw_wsm_read(&stored);
    if (r != 0) return r;
    gw_cntl_rec_lock();
    g->gw_wsm.stat = stored.stat;
    g->gw_wsm.nc_tp = stored.nc_tp;
    gw_cntl_rec_unlock();
    md = stored.md;
  }
  nc_tp = g->gw_wsm.nc_tp;
  if (g->wf_cfg_mode == 2) md = g->gw_wsm.md;
  // The choice works on local copies, so an unknown wf_cfg_mode returns an error and leaves nc_tp
  // and md as they were.
  int r = gw_wf_reset_choose(g->wf_cfg_mode, g->unact_nc_mode, sel, remote, &nc_tp, &md);
  if (r != 0) return r;
  gw_cntl_rec_lock();
  g->gw_wsm.nc_tp = nc_tp;
  g->gw_wsm.md = md;
  gw_cntl_rec_unlock();
  return 0;
}

// Only source 1 counts as remote. Target becomes the new stat, and a target of 0 also deletes the
// device records. The restart is left to the caller.
int gw_reset(uint8_t source, uint8_t target) {
  GW_CNTL_S* g = get_gw_cntl();
  PR_NOTICE("gw reset called. tp:%d stat:%d", source, target);
  if (g->cbs.gw_status_cb) g->cbs.gw_status_cb(GW_STATUS_RESET);
  bool remote = source == 1;
  // The cloud is told only of a local reset, while online and outside mode 2. Its refusal is
  // logged and does not hold up the local reset.
  if (get_gw_nw_status() == GW_NW_CLOUD && !remote && g->wf_cfg_mode != 2) {
    int r = gw_reset_by_gwid();
    if (r != 0) PR_ERR("gw_reset_by_gwid error:%d", r);
  }
  int r = wf_reset(selector_of(g->unact_nc_mode), remote);
  if (r != 0) {
    PR_ERR("__wf_reset error:%d", r);
    return r;
  }
  gw_cntl_rec_lock();
  // A local reset in mode 2 keeps the router credentials, token and stat, so only nc_tp and md
  // change. In every other case they are wiped and the device must be provisioned again.
  if (!(!remote && g->wf_cfg_mode == 2)) {
    std::memset(g->gw_wsm.ssid, 0, sizeof(g->gw_wsm.ssid));
    std::memset(g->gw_wsm.passwd, 0, sizeof(g->gw_wsm.passwd));
    g->gw_wsm.stat = target;
    g->gw_wsm.random = 0;
    std::memset(g->gw_wsm.token, 0, sizeof(g->gw_wsm.token));
    std::memset(g->gw_wsm.region, 0, sizeof(g->gw_wsm.region));
    std::memset(g->gw_wsm.reg_key, 0, sizeof(g->gw_wsm.reg_key));
  }
  // The record is copied under the lock and written after it is released, so the storage write
  // does not hold up other users of the record.
  GW_WSM_S w = g->gw_wsm;
  gw_cntl_rec_unlock();
  r = wd_gw_wsm_write(&w);
  // A failed write returns before the P2P reset and the deletion of device records, though the
  // record in memory has already changed.
  if (r != 0) {
    PR_ERR("wd_gw_wsm_write error:%d", r);
    return r;
  }
  PR_NOTICE("ipc db info reset");
  iot_p2p().iot_gw_reset_cb();
  if (target == 0) wd_dev_if_delete_all();
  return 0;
}

void reset_and_restart(MESSAGE_S* msg, uint8_t target, int remote_type, int local_type) {
  // The source byte must be read before the block is freed. An empty message counts as source 0, a
  // local reset.
  uint8_t source = (msg && msg->data && msg->len >= 1) ? *static_cast<uint8_t*>(msg->data) : 0;
  // Posted copies come from Malloc: a pool block handed to free() aborts the process.
  if (msg) Free(msg->data);
  int r = gw_reset(source, target);
  if (r != 0) {
    PR_ERR("__gw_reset error:%d", r);
    // No restart follows: the gateway goes on, and takes a provisioning again.
    iot_reset().gw_reset_failed();
    return;
  }
  int type = source == 1 ? remote_type : local_type;
  GW_CNTL_S* g = get_gw_cntl();
  // The application's callback may replace the restart reason by its return value; without a
  // callback the reset type itself is used.
  int reason = g->cbs.gw_reset_cb ? g->cbs.gw_reset_cb(type) : type;
  uni_system_reset(reason);
}

}  // namespace

// Touches no shared state: it reads and updates only what nc_tp and md point to. Returns -2 for a
// null pointer and -1 for a wf_cfg_mode above 3, both without changing anything.
int gw_wf_reset_choose(uint8_t wf_cfg_mode, uint8_t unact_nc_mode, uint8_t sel, int remote,
                       uint8_t* nc_tp, uint8_t* md) {
  if (!nc_tp || !md) return -2;
  if (wf_cfg_mode == 0 || wf_cfg_mode == 1 || wf_cfg_mode == 3) {
    *nc_tp = next_nc_tp(sel, *nc_tp, unact_nc_mode);
    return 0;
  }
  if (wf_cfg_mode == 2) {
    // In mode 2 a local reset of a finished configuration (nc_tp of 3 or more) keeps nc_tp and
    // puts the choice in md instead. For example nc_tp 3, md 1 and selector 2 give md 2, and the
    // next such reset gives md 1. A remote reset, or an unfinished configuration, chooses nc_tp
    // afresh and clears md.
    if (remote || *nc_tp < 3) {
      *nc_tp = next_nc_tp(sel, *nc_tp, unact_nc_mode);
      *md = 0;
    } else {
      *md = (sel != 0 && (sel == 1 || *md == 1 || (unact_nc_mode == 2 && *md == 0))) ? 2 : 1;
    }
    return 0;
  }
  return -1;
}

int gw_soft_ap_name(const char* name, const uint8_t mac[6], char out[33]) {
  if (!out) return -2;
  const char* base = name && *name ? name : kDefaultApName;
  if (!mac) return -1;
  // At most 27 characters of the name, a dash and four hex digits make 32, which with the
  // terminator fills out exactly. A null name with a MAC ending in 0A F3 gives "Lumavista-0AF3".
  std::snprintf(out, 33, "%.27s-%02X%02X", base, mac[4], mac[5]);
  return 0;
}

int __wf_ap_config(void) {
  GW_CNTL_S* g = get_gw_cntl();
  WF_AP_CFG_S cfg{};
  std::string ssid, pw;
  // An override replaces both the stored name and password. The stored pair is copied under the
  // record lock so that both come from the same state.
  if (!gw_get_ap_override(&ssid, &pw)) {
    gw_cntl_rec_lock();
    ssid = g->gw_base.ap_ssid;
    pw = g->gw_base.ap_passwd;
    gw_cntl_rec_unlock();
  }
  uint8_t mac[6];
  int r = iot_netcfg().wf_get_mac(WF_STATION, mac);
  if (r != 0) return r;
  gw_soft_ap_name(ssid.c_str(), mac, cfg.ssid);
  // Lengths are measured on the copied text, so they stay right when a long name or password was
  // cut to fit.
  cfg.s_len = static_cast<uint8_t>(std::strlen(cfg.ssid));
  std::snprintf(cfg.passwd, sizeof(cfg.passwd), "%s", pw.c_str());
  cfg.p_len = static_cast<uint8_t>(std::strlen(cfg.passwd));
  cfg.chan = 0;
  // An empty password opens the access point without encryption; any other selects WPA2.
  cfg.md = cfg.p_len ? WF_AP_SECURITY_WPA2 : WF_AP_SECURITY_OPEN;
  return iot_netcfg().wf_ap_start(&cfg);
}

void __gw_nw_lowpower_cb(MESSAGE_S*) {
  int r = iot_netcfg().wf_wk_mode_set(WWM_LOWPOWER);
  if (r != 0) PR_ERR("wf_wk_mode_set err:%d", r);
}

void __gw_nw_smt_cfg_cb(MESSAGE_S*) {
  int r = iot_netcfg().wf_nw_cfg_start(__nw_cfg_fin_cb);
  if (r != 0) PR_ERR("wf_nw_cfg_start err:%d", r);
}

// Unlike the soft-AP stop, this one stops the timers whatever the outcome of ending the
// configuration.
void __gw_nw_smt_cfg_stop_cb(MESSAGE_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  iot_netcfg().wf_nw_cfg_stop();
  PR_DEBUG("stop smt cfg mthd:%d", g->wf_cfg_mode);
  stop_lowpower_timers(g);
}

// The order matters: the radio must be in soft-AP mode before the access point starts, and the LAN
// listener needs that access point. A failed step ends the sequence.
void __gw_nw_ap_cfg_cb(MESSAGE_S*) {
  int r = iot_netcfg().wf_wk_mode_set(WWM_SOFTAP);
  if (r != 0) {
    PR_ERR("wf_wk_mode_set error:%d", r);
    return;
  }
  r = __wf_ap_config();
  if (r != 0) {
    PR_ERR("__wf_ap_config error:%d", r);
    return;
  }
  r = iot_netcfg().lan_ap_nw_cfg_start(__gw_ap_nw_cfg_proc);
  if (r != 0) PR_ERR("lan_ap_nw_cfg_start error:%d", r);
}

void __gw_nw_ap_cfg_stop_cb(MESSAGE_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  int r = iot_netcfg().wf_ap_stop();
  // When the access point does not stop, the short and long timers keep running.
  if (r != 0) {
    PR_ERR("wf_ap_stop error:%d", r);
    return;
  }
  PR_DEBUG("stop smt cfg mthd:%d", g->wf_cfg_mode);
  stop_lowpower_timers(g);
}

void __tmm_short_cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  GW_WSM_S stored{};
  if (wd_gw_wsm_read(&stored) != 0) return;
  GW_WSM_S copy = g->gw_wsm;
  // The stored stat is kept, so writing this copy cannot put back an older stat from memory. The
  // record in memory is left alone, as the new nc_tp is meant for the next power-on.
  copy.stat = stored.stat;
  if (g->wf_cfg_mode == 1) {
    PR_NOTICE(
        "short timer timeout,set wifi mode as a lowpower mode after the device power on next");
    copy.nc_tp = 0;
  } else {
    PR_NOTICE("short timer timeout,set wifi mode as a normal mode after the device power on next");
    // This must read md before it is cleared below: a pending md gives nc_tp 3, otherwise 0.
    copy.nc_tp = copy.md ? 3 : 0;
  }
  copy.md = 0;
  int r = wd_gw_wsm_write(&copy);
  if (r != 0) PR_ERR("wd_gw_wsm_write error:%d", r);
}

// Ends the configuration window. It first posts the stop for the running kind (nc_tp 1 smart, 2
// AP; others need none), then a low-power or connect message. If the stop cannot be posted,
// nothing else is.
void __tmm_long_cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  int r = 0;
  if (g->gw_wsm.nc_tp == 1)
    r = cmmod_post_msg(g->msg_smt_cfg_stop, nullptr, 0);
  else if (g->gw_wsm.nc_tp == 2)
    r = cmmod_post_msg(g->msg_ap_cfg_stop, nullptr, 0);
  if (r != 0) {
    PR_ERR("cmmod_post_msg error:%d", r);
    return;
  }
  if (g->wf_cfg_mode == 1) {
    PR_NOTICE("long timer timeout,set wifi mode as a lowpower mode");
    r = cmmod_post_msg(g->msg_lowpower, nullptr, 0);
  } else {
    PR_NOTICE("long timer timeout,set wifi mode as a normal mode");
    GW_WSM_S stored{};
    if (wd_gw_wsm_read(&stored) != 0) return;
    // Only a device whose stored stat is activated goes on to connect, with nc_tp moved from 1 to
    // 3 or from 2 to 4 and saved first. If saving fails, no connect message is posted. A device
    // not yet activated goes to low power.
    if (stored.stat == GW_ACTIVED) {
      gw_cntl_rec_lock();
      if (g->gw_wsm.nc_tp == 1)
        g->gw_wsm.nc_tp = 3;
      else if (g->gw_wsm.nc_tp == 2)
        g->gw_wsm.nc_tp = 4;
      g->gw_wsm.stat = stored.stat;
      g->gw_wsm.md = 0;
      GW_WSM_S w = g->gw_wsm;
      gw_cntl_rec_unlock();
      if (wd_gw_wsm_write(&w) != 0) return;
      r = cmmod_post_msg(g->msg_net_conn, nullptr, 0);
    } else {
      r = cmmod_post_msg(g->msg_lowpower, nullptr, 0);
    }
  }
  if (r != 0) PR_ERR("cmmod_post_msg error:%d", r);
}

void __gw_connect_monitor__cb(TM_MSG_S*) {
  // Created but never started in this system.
}

int gw_wifi_reset(uint8_t selector) {
  GW_CNTL_S* g = get_gw_cntl();
  if (!g->inited) return -1;
  return post_copy(g->msg_wf_reset, selector);
}

// Changes how the next configuration runs but, unlike gw_reset, wipes no credentials or token. A
// message without data acts as selector 0, which is smart configuration in wf_cfg_mode 0, 1 and 3.
void __wf_reset_cb(MESSAGE_S* msg) {
  uint8_t sel = (msg && msg->data && msg->len >= 1) ? *static_cast<uint8_t*>(msg->data) : 0;
  if (msg) Free(msg->data);
  int r = wf_reset(sel, 0);
  if (r != 0) {
    PR_ERR("__wf_reset error:%d", r);
    return;
  }
  GW_WSM_S w;
  gw_cntl_rec_lock();
  w = get_gw_cntl()->gw_wsm;
  gw_cntl_rec_unlock();
  r = wd_gw_wsm_write(&w);
  if (r != 0) PR_ERR("wd_gw_wsm_write error:%d", r);
  uni_system_reset(0);
}

namespace {

// A reset starts when it is asked for: a provisioning taken while its step waits its turn, or
// while it calls the cloud, would be answered and then wiped.
int post_reset(uint16_t id, uint8_t source) {
  // The announcement has to come before the post, since the step may run as soon as it is queued.
  // If posting fails it is taken back here; a failure later in the step is taken back by
  // reset_and_restart.
  iot_reset().gw_reset_starting();
  const int r = post_copy(id, source);
  if (r != 0) iot_reset().gw_reset_failed();
  return r;
}

}  // namespace

int gw_unregister(const uint8_t* source) {
  if (!source) return -2;
  return post_reset(get_gw_cntl()->msg_unregister, *source);
}

int gw_unactive(const uint8_t* source) {
  if (!source) return -2;
  return post_reset(get_gw_cntl()->msg_unactive, *source);
}

// The source is cut to one byte, and only the value 1 is treated as remote. The local byte may go
// out of scope because its value is copied into the message.
int gw_unregister(int src) {
  uint8_t b = static_cast<uint8_t>(src);
  return gw_unregister(&b);
}

int gw_unactive(int src) {
  uint8_t b = static_cast<uint8_t>(src);
  return gw_unactive(&b);
}

void __gw_unregister_cb(MESSAGE_S* msg) {
  reset_and_restart(msg, GW_UNREGISTERED, GW_REMOTE_RESET_FACTORY, GW_LOCAL_RESET_FACTORY);
}

void __gw_unactive_cb(MESSAGE_S* msg) {
  reset_and_restart(msg, GW_REGISTERED, GW_REMOTE_UNACTIVE, GW_LOCAL_UNACTIVE);
}

int iot_wf_gw_unactive_custom_mode(int mode) {
  if (mode != 2 && mode != 3) {
    PR_ERR("wifi mode invalid:%d only support ap first/smart first", mode);
    return -1;
  }
  PR_NOTICE("gw unactive with specific mode:%d", mode);
  // The value must be set before posting, as the step reads it later through selector_of. In
  // wf_cfg_mode 0, mode 2 stores 0, giving selector 1 and nc_tp 2 (AP); mode 3 stores 1, giving
  // selector 0 and nc_tp 1 (smart).
  get_gw_cntl()->unact_nc_mode = mode == 2 ? 0 : 1;
  return vexo_iot_wf_gw_unactive();
}

int vexo_iot_wf_gw_unactive(void) {
  // The literal 0 is an int, so this picks the int overload with a local source and not the
  // pointer one with null.
  int r = gw_unactive(0);
  if (r != 0) PR_ERR("gw_unactive error");
  return r;
}

void __gw_rst_log__cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  if (get_gw_nw_status() == GW_NW_CLOUD) {
    int r = http_put_rst_log();
    if (r == 0) {
      PR_DEBUG("http_put_rst_log finish");
      return;
    }
    PR_ERR("http_put_rst_log err:%d", r);
  }
  // Reached when offline or after a failed upload: the timer is started again, giving a retry
  // every 5000 ms until one upload succeeds.
  if (cmmod_start_tm_msg(g->tm_rst_log, 5000, 0) != 0) PR_ERR("tm_msg start timerID[%d] err", 0);
}

// Posts the caller's block itself. The step releases it with Free, so it must come from the memory
// pool.
int gw_upload_log(char* request, uint32_t len) {
  return cmmod_post_msg(get_gw_cntl()->msg_upload_log, request, len);
}

int gw_upload_log(const char* request) {
  if (!request) return -2;
  // The extra byte carries the terminator, which the step needs to read the request as text.
  return cmmod_post_msg_copy(get_gw_cntl()->msg_upload_log, request,
                             static_cast<uint32_t>(std::strlen(request) + 1));
}

void __gw_upload_log_cb(MESSAGE_S* msg) {
  char* req = msg ? static_cast<char*>(msg->data) : nullptr;
  if (!req) {
    PR_ERR("Param is null.");
    return;
  }
  std::string path = plat::device_path("/tmp/vexo.log");
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // The file is opened at its end, so the position read next is its size.
  if (!f) {
    PR_ERR("no log file exist");
    Free(req);
    return;
  }
  // Only the end of the log: its size is not bounded.
  std::streamoff size = f.tellg();
  // A log of 300 KiB (307200 bytes) is read from offset 45056; one of 256 KiB or less is read
  // whole.
  std::streamoff from =
      size > static_cast<std::streamoff>(kLogUploadMax) ? size - kLogUploadMax : 0;
  f.seekg(from);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  CLOUD_STORAGE_CFG_S* cfg = new (std::nothrow) CLOUD_STORAGE_CFG_S{};
  // A failed allocation becomes -3 and takes the same error path as a failed request, so the
  // request is still freed at the end.
  int r = cfg ? cloud_get_detect_storage_config(cfg) : -3;
  if (r != 0) {
    PR_ERR("cloud_get_storage_config error: %d.", r);
  } else {
    char host[256];
    // Azure hosts join the ak and endpoint fields without a dot; other providers use bucket, dot,
    // endpoint.
    if (std::strcmp(cfg->provider, "azure") == 0)
      std::snprintf(host, sizeof(host), "%s%s", cfg->ak, cfg->endpoint);
    else
      std::snprintf(host, sizeof(host), "%s.%s", cfg->bucket, cfg->endpoint);
    // The CA for this host is obtained first, because the upload goes over https.
    r = cloud_require_new_ca(host, 9);
    if (r != 0) {
      PR_ERR("require ca fail, ret %d", r);
    } else {
      char id[26];
      gw_get_dev_id_copy(id);
      time_t now = static_cast<time_t>(sdk_time_s());
      struct tm tmv;
      localtime_r(&now, &tmv);
      char name[80];
      // The name joins the device id and local time down to the second. tm_year counts from 1900
      // and tm_mon from 0, hence the additions.
      std::snprintf(name, sizeof(name), "%s_%d%02d%02d%02d%02d%02d.log", id, tmv.tm_year + 1900,
                    tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
      r = cloud_put_data_to_file(cfg, "https", 1, name, "application/txt",
                                 reinterpret_cast<const uint8_t*>(content.data()),
                                 static_cast<uint32_t>(content.size()));
      if (r != 0) {
        PR_ERR("fail to upload log file ret: %d.", r);
      } else {
        char uuid[64];
        // The request text goes back as the id in the notice, cut to 63 characters. The notice is
        // sent only after a successful upload, so it never names a file that was not stored.
        std::snprintf(uuid, sizeof(uuid), "%s", req);
        r = mqc_log_notify(uuid, cfg->bucket, cfg->log_path, name, "");
        if (r != 0) PR_ERR("mqc_log_notify error:%d", r);
      }
    }
  }
  delete cfg;
  Free(req);
}
