// Firmware upgrade: offers (on request and silent), the download thread, versions upload.
#include "cloud/gw/upgrade.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/mem/str_util.h"
#include "base/thread/thread.h"
#include "base/timer/sys_timer.h"
#include "cloud/api/cloud_api.h"
#include "cloud/gw/gw_steps.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/http/http_driver.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"

namespace {

constexpr uint32_t kDefaultBuf = 15360;
constexpr uint32_t kAfterOfferMs = 7200000;  // 2 h
constexpr uint32_t kNothingMs = 21600000;    // 6 h
constexpr uint32_t kNotConnectedMs = 5000;
constexpr uint32_t kProgressMs = 2000;

// State of one download, created by gw_upgrade_start and deleted by finish, or by undo when the
// start fails. The percentage is atomic because the download thread writes it while the progress
// timer reads it.
struct UgCtx {
  int report;
  GET_FILE_DATA_CB data_cb;
  UPGRADE_NOTIFY_CB notify_cb;
  void* pri;
  FW_UG_S fw;
  char dev_id[26];
  uint32_t buf_size;
  TIMER_ID timer;
  THRD_HANDLE thrd;  // written by CreateAndStart before the thread runs
  std::atomic<int32_t> percent{0};
};

std::mutex g_ug_mutex;  // one download at a time; guards ug_ctx
std::atomic<GW_PRE_UG_CB> g_pre_ug{nullptr};
// Progress log state, shared by downloads: written by the download thread, read by the timer.
std::atomic<uint32_t> g_last_log_time{0};
std::atomic<uint32_t> g_last_log_pct{0};

// Always leaves a terminated string: longer text is cut to cap - 1 characters and null gives an
// empty one.
void copy_str(char* dst, size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src ? src : "");
}

// "size" may come as a numeric string or a number.
bool read_size(const cJSON* v, uint32_t* out) {
  // The upper bound is 2 to the power 32, so the cast to uint32_t stays in range. Negative numbers
  // are refused.
  if (cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble < 4294967296.0) {
    *out = static_cast<uint32_t>(v->valuedouble);
    return true;
  }
  if (cJSON_IsString(v)) {
    *out = static_cast<uint32_t>(std::strtoul(v->valuestring, nullptr, 10));
    return true;
  }
  return false;
}

// Call only after offer_complete has accepted r, because hmac, version and url are read without a
// check. The strings are copied, so r may be deleted afterwards.
void fill_offer(const cJSON* r, FW_UG_S* fw) {
  copy_str(fw->fw_hmac, sizeof(fw->fw_hmac), cJSON_GetObjectItem(r, "hmac")->valuestring);
  copy_str(fw->sw_ver, sizeof(fw->sw_ver), cJSON_GetObjectItem(r, "version")->valuestring);
  copy_str(fw->fw_url, sizeof(fw->fw_url), cJSON_GetObjectItem(r, "url")->valuestring);
  const cJSON* https = cJSON_GetObjectItem(r, "httpsUrl");
  // An https address, when the offer has one, replaces the plain url copied above.
  if (cJSON_IsString(https)) {
    PR_DEBUG("TLS MODE:%d set to https url", 4);
    copy_str(fw->fw_url, sizeof(fw->fw_url), https->valuestring);
  }
  read_size(cJSON_GetObjectItem(r, "size"), &fw->file_size);
}

// The silent check needs "type" from the cloud; an offer made on request already has its type in
// the message. A missing field fails its check just as one of the wrong kind does.
bool offer_complete(const cJSON* r, bool need_type) {
  uint32_t sz;
  return r && cJSON_IsString(cJSON_GetObjectItem(r, "url")) &&
         cJSON_IsString(cJSON_GetObjectItem(r, "hmac")) &&
         cJSON_IsString(cJSON_GetObjectItem(r, "version")) &&
         read_size(cJSON_GetObjectItem(r, "size"), &sz) &&
         (!need_type || cJSON_IsNumber(cJSON_GetObjectItem(r, "type")));
}

void offer_to_app(GW_UG_MSG_S* m) {
  GW_CNTL_S* g = get_gw_cntl();
  // An offer for a named device goes to dev_ug_cb alone and skips the pre-upgrade hook.
  if (m->dev_id[0]) {
    if (g->cbs.dev_ug_cb) g->cbs.dev_ug_cb(m->dev_id, &m->ug);
    return;
  }
  // Loaded once, so the pointer tested is the one called even if the hook is replaced meanwhile.
  // Only a handled value of exactly 1 keeps the offer from gw_ug_cb.
  GW_PRE_UG_CB pre = g_pre_ug.load();
  if (pre) {
    int handled = 0;
    pre(&handled, &m->ug);
    PR_DEBUG("pre gw ug is set. and pre handled:%d", handled);
    if (handled == 1) return;
  }
  if (g->cbs.gw_ug_cb) g->cbs.gw_ug_cb(&m->ug);
}

void report_status(const UgCtx* c, int status) {
  // The context holds the local firmware type, which is turned back into the cloud's before
  // reporting.
  int cloud_tp = get_cloud_fw_tp(c->fw.tp);
  int r = c->dev_id[0] ? http_dev_upgrd_stat_update(c->dev_id, cloud_tp, status)
                       : http_gw_upgrd_stat_update(cloud_tp, status);
  if (r != 0) PR_ERR("update upgrade-status fails %d %s", r, c->dev_id);
}

void progress_send(UgCtx* c) {
  int pct = c->percent.load();
  PR_DEBUG("mqtt report download percent:%d", pct);
  int r = mqc_upgd_progress_rept_v41(static_cast<uint32_t>(pct), c->dev_id[0] ? c->dev_id : nullptr,
                                     static_cast<uint8_t>(get_cloud_fw_tp(c->fw.tp)));
  if (r != 0) PR_ERR("mqc_upgd_progress_rept_v41 err:%d", r);
}

// A one-shot timer that arms itself again after each report. Without the report flag it ends at
// its first expiry.
void progress_timer_cb(TIMER_ID id, void* arg) {
  auto* c = static_cast<UgCtx*>(arg);
  if (!c->report) return;
  progress_send(c);
  sys_start_timer(id, kProgressMs, TIMER_ONCE);
}

int file_data_cb(void* ctx, uint32_t total, uint32_t offset, uint8_t* buf, uint32_t len,
                 uint32_t* remain) {
  auto* c = static_cast<UgCtx*>(ctx);
  uint32_t pct = gw_upgrade_percent(offset, total);
  c->percent = static_cast<int32_t>(pct);
  uint32_t now = sdk_time_s();
  uint32_t lt = g_last_log_time.load(), lp = g_last_log_pct.load();
  // Logs once 5 seconds have passed, after a rise of 30 points, or above 97 percent when the
  // second has changed. The subtraction is unsigned: when a new download starts at 0 after a last
  // log at 100, the difference wraps to a huge number, so it is logged at once.
  if (!((now - lt) < 5 && (pct - lp) < 30 && (now == lt || pct <= 97))) {
    PR_DEBUG("percent %u offset:%u total:%u report:%d", pct, offset, total, c->report);
    g_last_log_time = now;
    g_last_log_pct = pct;
    if (c->report) progress_send(c);
  }
  // Each piece goes straight to the application, whose return value becomes the result for the
  // HTTP layer.
  return c->data_cb(&c->fw, total, offset, buf, len, remain, c->pri);
}

// The download is over: the thread asks for its own end (it waits for that request once its
// function returns), then the context goes.
void finish(UgCtx* c) {
  // The timer callback's argument is c, so the timer must be deleted before the context is.
  sys_delete_timer(c->timer);
  DeleteThrdHandle(c->thrd);
  {
    std::lock_guard<std::mutex> g(g_ug_mutex);
    // Clearing the pointer under the mutex lets the next gw_upgrade_start in.
    get_gw_cntl()->ug_ctx = nullptr;
  }
  delete c;
}

// Owns the context from here on and ends through finish on every path. It reports status 2,
// downloads, then compares the digest. The application hears the outcome through notify_cb: 0 for
// a match, the HTTP error, or -1 for a mismatch. Both failures also report status 4.
void upgrade_thread(void* arg) {
  auto* c = static_cast<UgCtx*>(arg);
  PR_NOTICE("download begin, set upgrade status %d", 2);
  report_status(c, 2);
  PR_DEBUG("set download buf size:%u", c->buf_size);
  sys_start_timer(c->timer, kProgressMs, TIMER_ONCE);
  // The key of a copied activation record is passed to the download, which returns the digest
  // checked below.
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  uint8_t digest[32];
  int r = http_get_file(c->fw.fw_url, c->buf_size, file_data_cb, c, c->fw.file_size,
                        reinterpret_cast<const uint8_t*>(a.key),
                        static_cast<uint32_t>(std::strlen(a.key)), digest);
  sys_stop_timer(c->timer);
  if (r != 0) {
    PR_ERR("downlaod file fails %d %s", r, c->dev_id);
    c->notify_cb(&c->fw, r, c->pri);
  } else {
    char hex[65];
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i) {
      // Each byte gives two uppercase digits, high half first: 0xAF becomes "AF".
      hex[2 * i] = kHex[digest[i] >> 4];
      hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    hex[64] = '\0';
    PR_DEBUG("target file hmac:%s", c->fw.fw_hmac);
    PR_DEBUG("sdk calc file hmac: %s", hex);
    // The comparison is case-sensitive, so the offer's hmac has to be in uppercase hex to match.
    if (std::strncmp(hex, c->fw.fw_hmac, 64) == 0) {
      PR_NOTICE("file hmac check success.");
      // Nothing may be applied before this notify: the pieces came before the check.
      c->notify_cb(&c->fw, 0, c->pri);
      set_gw_ext_stat(EXT_STAT_NORMAL);
      finish(c);
      return;
    }
    PR_ERR("file hmac check fail.");
    c->notify_cb(&c->fw, -1, c->pri);
  }
  report_status(c, 4);
  set_gw_ext_stat(EXT_STAT_NORMAL);
  finish(c);
}

}  // namespace

// A null cb removes the hook, and offers then go straight to gw_ug_cb.
int gw_reg_pre_ug_cb(GW_PRE_UG_CB cb) {
  g_pre_ug = cb;
  return 0;
}

// The block itself is posted and the step releases it with std::free, so it must come from malloc
// and not from the memory pool. It must not be used after a successful post.
int gw_get_upgrd_if(GW_UG_MSG_S* msg) {
  if (!msg) return -2;
  return cmmod_post_msg(get_gw_cntl()->msg_get_upgrd_if, msg, 4);
}

void __get_upgrd_if_cb(MESSAGE_S* msg) {
  auto* m = static_cast<GW_UG_MSG_S*>(msg ? msg->data : nullptr);
  if (!m) return;
  cJSON* r = nullptr;
  int ret = m->dev_id[0] ? http_device_check_upgrade_info_by_devid(m->dev_id, m->tp, &r)
                         : http_gw_check_upgrade_info(m->tp, &r);
  if (ret != 0) {
    PR_ERR("http_gw_check_upgrade_info error:%d", ret);
  } else if (!offer_complete(r, false)) {
    if (r) PR_ERR("__qz_httpc_err_proc error:%d", -1);
    ret = -1;
  }
  if (ret == 0) {
    fill_offer(r, &m->ug);
    int local = get_local_fw_tp(m->tp);
    // A cloud type with no local counterpart becomes 0.
    m->ug.tp = static_cast<uint8_t>(local < 0 ? 0 : local);
    PR_DEBUG("cloud ug_mag->tp:%d local:%d", m->tp, m->ug.tp);
    // The message is freed once this returns, so a callback that needs the offer later must copy
    // it.
    offer_to_app(m);
  } else {
    // m->tp is already the cloud's type, so it is reported without the conversion that
    // report_status makes.
    int st = m->dev_id[0] ? http_dev_upgrd_stat_update(m->dev_id, m->tp, 4)
                          : http_gw_upgrd_stat_update(m->tp, 4);
    (void)st;
    set_gw_ext_stat(EXT_STAT_NORMAL);
  }
  cJSON_Delete(r);
  std::free(m);
}

void __gw_fw_ug__cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  // While the cloud is not connected the check is repeated every 5 seconds; after an error or
  // without an offer it waits 6 hours.
  if (get_gw_nw_status() < GW_NW_CLOUD) {
    cmmod_start_tm_msg(g->tm_fw_ug, kNotConnectedMs, 0);
    return;
  }
  cJSON* r = nullptr;
  int ret = http_get_self_fm_ug_info(nullptr, &r);
  if (ret != 0) {
    PR_ERR("post msg error:%d", ret);
    cmmod_start_tm_msg(g->tm_fw_ug, kNothingMs, 0);
    return;
  }
  if (!r || cJSON_IsNull(r)) {
    PR_DEBUG("silent get gw firmware,no firmware available");
    cJSON_Delete(r);
    cmmod_start_tm_msg(g->tm_fw_ug, kNothingMs, 0);
    return;
  }
  if (!offer_complete(r, true)) {
    PR_ERR("http_get_self_fm_ug_info failed");
    cJSON_Delete(r);
    cmmod_start_tm_msg(g->tm_fw_ug, kNothingMs, 0);
    return;
  }
  // Zeroing leaves dev_id empty, which makes offer_to_app treat this as an offer for the gateway.
  GW_UG_MSG_S m{};
  fill_offer(r, &m.ug);
  m.tp = static_cast<uint8_t>(cJSON_GetObjectItem(r, "type")->valueint);
  int local = get_local_fw_tp(m.tp);
  m.ug.tp = static_cast<uint8_t>(local < 0 ? 0 : local);
  PR_NOTICE("silent get gw firmware");
  PR_DEBUG("cloud ug_mag->tp:%d local:%d", m.tp, m.ug.tp);
  cJSON_Delete(r);
  // ext_stat goes to "upgrading" only when a download actually starts (gw_upgrade_start).
  offer_to_app(&m);
  // An offer is made again after 2 hours, whether or not the application took it up.
  cmmod_start_tm_msg(g->tm_fw_ug, kAfterOfferMs, 0);
  PR_DEBUG("silent get gw firmware finish");
}

// Returns once the download thread is started; the outcome comes later through notify_cb. Gives -2
// for a missing argument, -1 while another download holds ug_ctx and -3 without memory; other
// codes come from the timer or the thread start.
int gw_upgrade_start(const char* dev_id, const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                     void* pri_data, UPGRADE_NOTIFY_CB notify_cb, int report, uint32_t buf_size) {
  if (!fw || !get_file_cb || !notify_cb) return -2;
  GW_CNTL_S* g = get_gw_cntl();
  UgCtx* c;
  {
    std::lock_guard<std::mutex> lk(g_ug_mutex);
    if (g->ug_ctx) return -1;
    c = new (std::nothrow) UgCtx;
    if (!c) return -3;
    // The slot is taken in the same locked section as the test, so two callers cannot both start a
    // download.
    g->ug_ctx = c;
  }
  c->report = report;
  c->data_cb = get_file_cb;
  c->notify_cb = notify_cb;
  c->pri = pri_data;
  c->fw = *fw;
  std::memset(c->dev_id, 0, sizeof(c->dev_id));
  if (dev_id && *dev_id) copy_str(c->dev_id, sizeof(c->dev_id), dev_id);
  c->buf_size = buf_size ? buf_size : kDefaultBuf;
  c->timer = 0;
  c->thrd = nullptr;
  // Gives the slot back after a failed start. The timer, once added, must be deleted first because
  // it still refers to c.
  auto undo = [g, c](int code) {
    std::lock_guard<std::mutex> lk(g_ug_mutex);
    g->ug_ctx = nullptr;
    delete c;
    // A download that did not start leaves commands open again.
    set_gw_ext_stat(EXT_STAT_NORMAL);
    return code;
  };
  int r = sys_add_timer(progress_timer_cb, c, &c->timer);
  if (r != 0) return undo(r);
  // Set before the thread starts, because the thread sets the state back to normal at its end. Set
  // afterwards, a very short download could leave it at upgrading for good.
  set_gw_ext_stat(c->dev_id[0] ? EXT_STAT_DEV_UPGRADING : EXT_STAT_UPGRADING);
  const THRD_PARAM_S p{3072, 2, "gw_upgrade_func"};
  // After a successful start c belongs to the thread, which may already have deleted it, so it is
  // not touched again here.
  r = CreateAndStart(&c->thrd, nullptr, nullptr, upgrade_thread, c, &p);
  if (r != 0) {
    sys_delete_timer(c->timer);
    return undo(r);
  }
  return 0;
}

int gw_update_version(uint8_t type, const char* ver) {
  GW_CNTL_S* g = get_gw_cntl();
  if (!g->inited) return -1;
  if (!ver || !uni_is_valid_version(ver)) {
    PR_ERR("invalid version format:%s", ver ? ver : "");
    return -2;
  }
  PR_NOTICE("gw upgrade module version. type:%d ver:%s", type, ver);
  bool changed = false;
  gw_cntl_rec_lock();
  GW_DESC_IF_S& d = g->gw_if;
  // Type 0 updates the gateway's own version and type 1 the device version, the latter only when
  // tp is 1. Versions differing only in letter case count as equal.
  if (d.abi == 0 && type == 0 && strcasecmp(ver, d.sw_ver) != 0 && (d.tp == 0 || d.tp == 1)) {
    copy_str(d.sw_ver, sizeof(d.sw_ver), ver);
    changed = true;
  } else if (d.abi == 0 && d.tp == 1 && type == 1 && strcasecmp(ver, d.dev_sw_ver) != 0) {
    copy_str(d.dev_sw_ver, sizeof(d.dev_sw_ver), ver);
    changed = true;
  }
  if (changed) d.sync = 1;
  // The flag may still be set from an earlier change not yet uploaded, so an unchanged version can
  // start the upload timer too.
  bool sync = d.sync != 0;
  gw_cntl_rec_unlock();
  if (!sync) return 0;
  return cmmod_start_tm_msg(g->tm_if_sync, 1000, 0);
}

void __tmm_gw_if_sync_cb(TM_MSG_S*) {
  GW_CNTL_S* g = get_gw_cntl();
  if (get_gw_nw_status() == GW_NW_CLOUD) {
    PR_DEBUG("gateway versions update -->>");
    int r = http_gw_update_version_v41();
    if (r == 0) {
      char skill[256] = "";
      ipc_get_skill_str(skill, sizeof(skill));
      http_dev_update_skill(nullptr, skill);
      gw_cntl_rec_lock();
      // The flag is cleared and saved only after the cloud took the versions. Until then the timer
      // is started again every 1000 ms.
      g->gw_if.sync = 0;
      GW_DESC_IF_S d = g->gw_if;
      gw_cntl_rec_unlock();
      r = wd_gw_desc_if_write(&d);
      if (r != 0) PR_ERR("wd_gw_desc_if_write error:%d", r);
      PR_DEBUG("gateway versions update <<--");
      return;
    }
    PR_ERR("http_gw_update_version_v41 error:%d", r);
  }
  cmmod_start_tm_msg(g->tm_if_sync, 1000, 0);
}
