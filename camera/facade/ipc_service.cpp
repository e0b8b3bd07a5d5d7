// The facade's small operations over the cloud layer and the base services: service and local
// time, firmware download and its progress, low-power packets, provisioning shortcuts, two MQTT
// reports and status getters. Each is a thin wrapper; the few rules they hold are here.
#include "camera/facade/ipc_service.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/hooks/hook_table.h"
#include "base/log/log.h"
#include "base/time/service_time.h"
#include "cloud/api/cloud_api.h"
#include "cloud/gw/activation.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/sdk/iot_log_attr.h"
#include "cloud/sdk/iot_upgrade.h"
#include "platform/device_root.h"

namespace {

// vexo_ipc_get_service_time_force counts on this being different from -1: it retries on -1 alone,
// so a missing pointer must answer with another code.
constexpr int kBadArg = -2;
constexpr int kUnparsable = -802;
constexpr int kMissingKeys = -803;
constexpr int kBadHopTime = -4;
constexpr uint32_t kHopMinMs = 100;
constexpr uint32_t kHopMaxMs = 2000;
constexpr uint8_t kHeartbeat[2] = {0xF0, 0x00};
constexpr int32_t kProtoP2pNotify = 303;
constexpr int32_t kProtoLivingWarn = 305;
// Longest token, in characters, that vexo_ipc_thing_config_start hands on after joining region and
// fetched token.
constexpr size_t kThingTokenMax = 63;

// Progress reports sent within a second of each other are thinned out; the QR-code text is taken
// once until re-armed.
struct State {
  // Guards the three fields below; it is held for reading or updating them, not during cloud
  // calls.
  std::mutex mu;
  uint32_t last_report_time = 0;
  uint32_t last_percent = 0;
  bool qrcode_connected = false;
};
// Built on first use, and the language makes that first construction thread-safe, so no start-up
// order matters.
State& state() {
  static State s;
  return s;
}

constexpr auto kNetcfgSlots = HOOK_SLOTS(IPC_NETCFG_OPS_S, thing_config_start, thing_config_stop,
                                         wf_nw_wifi_switch_signal_channel_time_set);

// Used until a table is registered. Only thing_config_start needs a failure value, because
// vexo_ipc_thing_config_start returns its result; the other two return nothing.
const IPC_NETCFG_OPS_S kNetcfgUnset = {
    HOOK_UNSET(thing_config_start, -1),
    HOOK_UNSET(thing_config_stop),
    HOOK_UNSET(wf_nw_wifi_switch_signal_channel_time_set),
};

HookTable<IPC_NETCFG_OPS_S> g_netcfg("camera facade", kNetcfgUnset, kNetcfgSlots);

const IPC_NETCFG_OPS_S& netcfg() {
  return g_netcfg.get();
}

// UNI_TM_S to the facade's record: months 1..12 and the full year.
void to_ipc_time(const UNI_TM_S& in, IPC_TIME_S* out) {
  out->tm_sec = in.tm_sec;
  out->tm_min = in.tm_min;
  out->tm_hour = in.tm_hour;
  out->tm_mday = in.tm_mday;
  // UNI_TM_S counts months from 0 and years from 1900: February 2024 arrives as 1 and 124 and
  // leaves as 2 and 2024.
  out->tm_mon = in.tm_mon + 1;
  out->tm_year = in.tm_year + 1900;
  out->tm_wday = in.tm_wday;
}

// Whether a progress report is left out: within the same or the next second of the last one,
// a step of at most 7 (unsigned, so a decrease always passes) unless it reaches 95 and rises.
bool progress_skipped(uint32_t now, uint32_t percent, uint32_t last_time, uint32_t last_percent) {
  // Both times are in seconds. A clock that stepped back also differs from the two accepted
  // values, so that report goes out at once.
  if (now != last_time && now != last_time + 1) return false;
  // Near the end each rise counts: 95 to 96 is sent, while a repeated 95 falls through to the step
  // test and is left out.
  if (percent >= 95 && percent > last_percent) return false;
  // After 40, a 47 is left out and a 48 is sent. A fall from 50 to 40 wraps to 4294967286 and is
  // sent.
  return percent - last_percent <= 7;
}

// Current ("MemTotal: ... kB" lines) or old ("Mem: total used free shared buffers cached" in
// bytes) format; free plus cached kilobytes.
int read_meminfo(FILE* f, uint32_t* free_kb) {
  char line[160];
  unsigned long total = 0;
  char unit[80];
  if (!std::fgets(line, sizeof line, f)) return -1;
  // This line also decides the format. If it does not match, it was the old format's header and is
  // already consumed, so the next read below gets the "Mem:" line.
  if (std::sscanf(line, "MemTotal: %lu %79s\n", &total, unit) == 2) {
    unsigned long mfree = 0, shared = 0, buffers = 0, cached = 0, v = 0;
    char name[64];
    while (std::fgets(line, sizeof line, f)) {
      // The name is everything before the colon and is compared whole, so "SwapCached" is not
      // taken for "Cached". Width 63 leaves room for the terminator; lines without a number are
      // passed over, and a field that never appears stays 0.
      if (std::sscanf(line, "%63[^:]: %lu", name, &v) != 2) continue;
      if (std::strcmp(name, "MemFree") == 0) mfree = v;
      if (std::strcmp(name, "MemShared") == 0) shared = v;
      if (std::strcmp(name, "Buffers") == 0) buffers = v;
      if (std::strcmp(name, "Cached") == 0) cached = v;
    }
    (void)shared;
    (void)buffers;
    PR_DEBUG("total is %lu\n", total);
    PR_DEBUG("mfree is %lu\n", mfree);
    PR_DEBUG("cached is %lu\n", cached);
    *free_kb = static_cast<uint32_t>(mfree + cached);
    return 0;
  }
  // Old format: the first line is a header.
  unsigned long t = 0, used = 0, mfree = 0, shared = 0, buffers = 0, cached = 0;
  // The old format has no names per value, so the order of the arguments is what assigns them, and
  // all six must be read before any is used.
  if (!std::fgets(line, sizeof line, f) ||
      std::sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &t, &used, &mfree, &shared, &buffers,
                  &cached) != 6)
    return -1;
  *free_kb = static_cast<uint32_t>(mfree / 1024 + cached / 1024);
  return 0;
}

}  // namespace

extern "C" {

// ---- service and local time ----

int vexo_ipc_get_service_time(int32_t* time_utc, int32_t* time_zone) {
  if (!time_utc || !time_zone) {
    PR_ERR("invalid param");
    return kBadArg;
  }
  // Checked before the clock is read, so that an unsynchronised time is never handed out. This -1
  // is the code that makes vexo_ipc_get_service_time_force ask the cloud.
  if (uni_time_sync_check() != 0) return -1;
  *time_utc = static_cast<int32_t>(uni_get_posix_time());
  uni_get_time_zone_sec(time_zone);
  PR_DEBUG("ipc get service time %u %u \n", static_cast<uint32_t>(*time_utc),
           static_cast<uint32_t>(*time_zone));
  return 0;
}

int vexo_ipc_get_service_time_force(int32_t* time_utc, int32_t* time_zone) {
  int r = vexo_ipc_get_service_time(time_utc, time_zone);
  // Success and a missing pointer both end here, which also means the log line further down
  // dereferences pointers already known to be set.
  if (r != -1) return r;
  PR_NOTICE("no service time now, force sync");
  // Every signed call's reply sets the service time; the schedule count is the cheapest.
  cJSON* reply = nullptr;
  r = http_gw_timer_cnt(0, &reply);
  // Only the side effect of the call is wanted, not its content. cJSON_Delete accepts null, so the
  // reply can be released before the result is looked at.
  cJSON_Delete(reply);
  if (r != 0) {
    PR_ERR("http_gw_timer_cnt err:%d", r);
    return r;
  }
  r = vexo_ipc_get_service_time(time_utc, time_zone);
  PR_DEBUG("got service time %d %d", *time_utc, *time_zone);
  return r;
}

// Unlike vexo_ipc_get_service_time, this does not ask whether the clock was synchronised; the
// caller gets whatever it holds.
int vexo_ipc_get_utc_time(uint32_t* time_utc) {
  if (!time_utc) return kBadArg;
  *time_utc = uni_get_posix_time();
  return 0;
}

int vexo_ipc_get_utc_tm(IPC_TIME_S* tm) {
  if (!tm) return kBadArg;
  const uint32_t now = uni_get_posix_time();
  UNI_TM_S t{};
  uni_gmtime(&now, &t);
  to_ipc_time(t, tm);
  return 0;
}

int vexo_ipc_get_local_time(uint32_t time_utc, IPC_TIME_S* tm) {
  if (!tm) return kBadArg;
  UNI_TM_S t{};
  const int r = uni_get_local_tm_of(time_utc, &t);
  // On failure the caller's record is left untouched.
  if (r != 0) return r;
  to_ipc_time(t, tm);
  return 0;
}

int vexo_ipc_get_current_local_time(IPC_TIME_S* tm) {
  return vexo_ipc_get_local_time(uni_get_posix_time(), tm);
}

int vexo_ipc_check_in_dls(uint32_t time_utc, int32_t* is_dls) {
  if (!is_dls) return kBadArg;
  *is_dls = uni_is_in_dst(time_utc) ? 1 : 0;
  return 0;
}

int vexo_ipc_set_service_time(uint32_t new_time_utc) {
  return uni_set_posix_time(new_time_utc, TIME_SRC_CAMERA);
}

// ---- upgrade ----

int vexo_ipc_upgrade_start(const FW_UG_S* fw, IPC_UPGRADE_DATA_CB get_file_cb,
                           IPC_UPGRADE_FINISH_CB upgrd_nofity_cb, void* pri_data) {
  return vexo_iot_gw_upgrade_start(fw, get_file_cb, upgrd_nofity_cb, pri_data, 0, 0);
}

int vexo_ipc_upgrade_progress_report(uint32_t percent) {
  // The parameter is unsigned, so a negative value passed by a caller arrives as a huge one and is
  // refused here too.
  if (percent > 100) {
    PR_ERR("invalid percent %d.\n", static_cast<int>(percent));
    return -1;
  }
  const uint32_t now = uni_get_posix_time();
  {
    std::lock_guard lock(state().mu);
    State& s = state();
    // Left-out reports are not remembered, so small steps add up: after 10 is sent, 14 is dropped,
    // but 18 is 8 above the last sent value and goes out.
    if (progress_skipped(now, percent, s.last_report_time, s.last_percent)) return 0;
    s.last_report_time = now;
    s.last_percent = percent;
  }
  PR_DEBUG("mqtt report download percent:%d \n", static_cast<int>(percent));
  const int r = vexo_iot_dev_upgd_progress_rept(percent, nullptr, 0);
  // A failed send is only logged and the caller still gets 0.
  if (r != 0) PR_ERR("vexo_iot_dev_upgd_progress_rept err:%d", r);
  return 0;
}

int vexo_ipc_upgrade_progress_status(const char* dev_id, uint8_t dev_type, int status) {
  // The cloud numbers firmware types its own way, so the device type is translated for both
  // branches; dev_id alone chooses between sub-device and gateway.
  const int tp = get_cloud_fw_tp(dev_type);
  if (dev_id) {
    PR_DEBUG("send devId[%s] upgrade status to app [%d]", dev_id, status);
    return http_dev_upgrd_stat_update(dev_id, tp, status);
  }
  PR_DEBUG("send gw upgrade status to app [%d]", status);
  return http_gw_upgrd_stat_update(tp, status);
}

// ---- low power ----

int vexo_ipc_book_wakeup_topic(void) {
  return vexo_iot_book_wakeup_topic();
}

int vexo_ipc_get_wakeup_data(uint8_t* wakeup_data_arr, uint32_t* p_len) {
  return vexo_iot_get_wakeup_data(wakeup_data_arr, p_len);
}

int vexo_ipc_get_heartbeat_data(uint8_t* data_arr, uint32_t* p_len) {
  if (!data_arr || !p_len) {
    PR_ERR("input is null");
    return kBadArg;
  }
  // *p_len works both ways: the buffer's capacity on entry, the number of bytes written on return.
  if (*p_len < sizeof kHeartbeat) {
    PR_ERR("the size of arr is too small  %u < 2", *p_len);
    return kBadArg;
  }
  std::memcpy(data_arr, kHeartbeat, sizeof kHeartbeat);
  *p_len = sizeof kHeartbeat;
  return 0;
}

int vexo_ipc_get_mqtt_socket_fd(void) {
  return vexo_iot_get_mqtt_socket_fd();
}

// ---- provisioning shortcuts ----

int vexo_ipc_qrcode_recon_init(void) {
  {
    std::lock_guard lock(state().mu);
    state().qrcode_connected = false;
  }
  set_gw_ext_stat(1);
  PR_DEBUG("wifi QRcode_connect flag clear:%d", 0);
  return 0;
}

int vexo_ipc_direct_connect(const char* p_str, int source) {
  if (source != 0 || !p_str) return kBadArg;
  // The text holds the router's password and the binding token: only its length is logged.
  PR_DEBUG("Rev:%zu characters", std::strlen(p_str));
  PR_DEBUG("Source:%d", source);
  {
    std::lock_guard lock(state().mu);
    // While the flag is set, a further text is answered with 0 without being parsed, even if it
    // differs from the first. vexo_ipc_qrcode_recon_init clears the flag.
    if (state().qrcode_connected) return 0;
  }
  cJSON* root = cJSON_Parse(p_str);
  // This and the missing-key return leave the flag clear, so another scan can follow a bad text.
  if (!root) {
    PR_ERR("cJSON_Parse error");
    return kUnparsable;
  }
  const cJSON* s = cJSON_GetObjectItem(root, "s");
  const cJSON* t = cJSON_GetObjectItem(root, "t");
  const cJSON* p = cJSON_GetObjectItem(root, "p");
  // cJSON_IsString is false for null, so this covers absent keys as well as values of another
  // type.
  if (!cJSON_IsString(s) || !cJSON_IsString(t)) {
    PR_ERR("data format error");
    cJSON_Delete(root);
    return kMissingKeys;
  }
  // An absent, non-string or empty "p" is passed on as null, and the configuration goes ahead
  // without a password.
  const char* passwd = cJSON_IsString(p) && p->valuestring[0] ? p->valuestring : nullptr;
  PR_DEBUG("Parse ssid:%s token:%s", s->valuestring, sdk_secret_tag(t->valuestring).c_str());
  if (passwd) PR_DEBUG("Parse passwd:%s", sdk_secret_tag(passwd).c_str());
  const int r = gw_wifi_user_cfg(s->valuestring, passwd, t->valuestring);
  if (r != 0) PR_ERR("gw_wifi_user_cfg err:%d", r);
  // Released only after gw_wifi_user_cfg, because the SSID, password and token passed to it point
  // into this tree.
  cJSON_Delete(root);
  std::lock_guard lock(state().mu);
  state().qrcode_connected = true;
  return 0;
}

int vexo_ipc_thing_config_start(const char* ssid, const char* passwd, int fetch_token,
                                int timeout) {
  GW_CNTL_S* g = get_gw_cntl();
  std::string token;
  if (fetch_token) {
    cJSON* reply = nullptr;
    const int r = http_get_dev_token_create(&reply);
    if (r != 0) {
      PR_ERR("fail to get token, ret %d", r);
      cJSON_Delete(reply);
      return r;
    }
    const cJSON* tk = cJSON_GetObjectItem(reply, "token");
    if (!cJSON_IsString(tk)) {
      PR_ERR("no token returned");
      cJSON_Delete(reply);
      return kUnparsable;
    }
    // The lock covers just the copy of the shared record; the string is then private to this call.
    // The region goes in front of the fetched token, so a cut at 63 characters takes from the
    // token's end.
    gw_cntl_rec_lock();
    token = g->gw_wsm.region;
    gw_cntl_rec_unlock();
    token += tk->valuestring;
    cJSON_Delete(reply);
    if (token.size() > kThingTokenMax) token.resize(kThingTokenMax);
  } else {
    // The stored token is used as it is, with no region put in front.
    gw_cntl_rec_lock();
    token = g->gw_wsm.token;
    gw_cntl_rec_unlock();
  }
  // Declared outside the branch because ssid and passwd may point into them until the sender is
  // called at the end.
  std::string stored_ssid, stored_passwd;
  // A null SSID replaces both values: a password given along with it is ignored in favour of the
  // stored one.
  if (!ssid) {
    gw_cntl_rec_lock();
    stored_ssid = g->gw_wsm.ssid;
    stored_passwd = g->gw_wsm.passwd;
    gw_cntl_rec_unlock();
    ssid = stored_ssid.c_str();
    passwd = stored_passwd.c_str();
  }
  PR_DEBUG("ready to broadcast with ssid %s passwd %s token %s", ssid,
           sdk_secret_tag(passwd).c_str(), sdk_secret_tag(token.c_str()).c_str());
  return netcfg().thing_config_start(ssid, passwd, token.c_str(), timeout);
}

void vexo_ipc_thing_config_stop(void) {
  netcfg().thing_config_stop();
}

int vexo_ipc_set_channel_hop_time(uint32_t ms) {
  // Both limits are accepted: 100 and 2000 pass, 99 and 2001 give -4.
  if (ms < kHopMinMs || ms > kHopMaxMs) return kBadHopTime;
  netcfg().wf_nw_wifi_switch_signal_channel_time_set(ms);
  return 0;
}

void vexo_ipc_set_netcfg_ops(const IPC_NETCFG_OPS_S* ops) {
  g_netcfg.set(ops);
}

// ---- MQTT reports ----

int vexo_ipc_report_living_msg(int error_code, int value) {
  const char* dev_id = vexo_iot_get_gw_id();
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", "echo_chrome_warn");
  cJSON_AddStringToObject(o, "devId", dev_id ? dev_id : "");
  cJSON_AddNumberToObject(o, "error_code", error_code);
  char* text = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  // cJSON tolerates null in the calls above, so running out of memory shows up here as a null
  // text. The -3 only appears in the log, as the function returns 0 either way.
  const int r = text ? vexo_iot_mqc_prot_data_rept(kProtoLivingWarn, text) : -3;
  if (r != 0) PR_ERR("report fail, %d %s %d %s", r, dev_id ? dev_id : "", value, text ? text : "");
  cJSON_free(text);
  return 0;
}

int vexo_ipc_report_p2p_msg(void) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "cmd", "startup_notify");
  char* text = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  // Only a text that could not be built is reported to the caller; a failed send below is logged
  // and still gives 0.
  if (!text) {
    PR_ERR("failed");
    return -1;
  }
  const int r = vexo_iot_mqc_prot_data_rept(kProtoP2pNotify, text);
  if (r != 0) PR_ERR("report fail, %d  %s", r, text);
  PR_DEBUG("report p2p buff %s", text);
  cJSON_free(text);
  return 0;
}

// ---- status ----

int vexo_ipc_get_active_stat(void) {
  return vexo_iot_get_active_stat();
}

int vexo_ipc_get_cloud_online(void) {
  uint8_t st = 0;
  // A status that cannot be read counts as offline.
  if (get_wf_gw_nw_status(&st) != 0) return 0;
  return st == 7 || st == 8 ? 1 : 0;
}

int vexo_ipc_reg_gethostbyname(UNW_GETHOSTBYNAME_CB cb) {
  return unw_reg_gethostbyname(cb);
}

int __get_free_memory(uint32_t* free_kb) {
  if (!free_kb) return kBadArg;
  // The board's own file when it has one, else the kernel's (the same file on the device).
  std::string path = plat::device_path("/proc/meminfo");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) f = std::fopen("/proc/meminfo", "r");
  if (!f) {
    PR_ERR("open /proc/meminfo fails");
    return -1;
  }
  const int r = read_meminfo(f, free_kb);
  // Closed here for both outcomes, since read_meminfo returns from several places without closing.
  std::fclose(f);
  return r;
}

}  // extern "C"
