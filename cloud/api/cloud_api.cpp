// The gateway's cloud API catalogue: argument checks, JSON bodies (escaped), signed POST.
#include "cloud/api/cloud_api.h"

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/os/system.h"
#include "cloud/api/signed_post.h"
#include "cloud/hooks/camera_hooks.h"
#include "cloud/http/http_driver.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/upgrade_types.h"

namespace {

// Caps two things in httpc_ipc_log_up: the formatted message and the printed JSON body around it.
// The body buffer there adds 32 bytes to this, so changing the value moves all three together.
constexpr int kLogBufSize = 5120;
constexpr const char* kSdkVersion = "4.8.10";

// Makes the enclosing function log the argument's name and return -2. It returns directly with no
// cleanup, so these checks come before any cJSON object is created; one placed after
// cJSON_CreateObject would leak it. The do/while wrapper makes it a single statement, and x may be
// a whole condition.
#define CHECK_ARG(x, name)        \
  do {                            \
    if (!(x)) {                   \
      PR_ERR("%s is null", name); \
      return -2;                  \
    }                             \
  } while (0)

// Prints a cJSON object and posts it; the buffer leaves room for the time member.
int post_json(const char* url, const char* api, const char* ver, const char* uuid, const char* key,
              const char* dev_id, cJSON* body, const char* other, cJSON** result) {
  // With a null body the vector stays empty, so the post gets a null pointer and size 0. Otherwise
  // it owns the text until the post returns.
  std::vector<char> buf;
  if (body) {
    char* txt = cJSON_PrintUnformatted(body);
    // This function takes over the body: the tree is freed here whether or not printing worked, so
    // callers must neither delete nor reuse it after the call.
    cJSON_Delete(body);
    if (!txt) {
      PR_ERR("Malloc Fail.");
      return -3;
    }
    size_t n = std::strlen(txt);
    // The size passed on is the buffer's capacity, not the text length: 20 characters of JSON give
    // a 52-byte buffer. The zero fill keeps the text terminated after the memcpy, which copies no
    // terminator.
    buf.assign(n + 32, '\0');
    std::memcpy(buf.data(), txt, n);
    cJSON_free(txt);
  }
  return __iot_common_post(url, api, ver, uuid, key, dev_id, body ? buf.data() : nullptr,
                           static_cast<uint32_t>(buf.size()), other, result);
}

// Posts a caller's text as the body (copied into length plus 32).
int post_text(const char* url, const char* api, const char* ver, const char* key,
              const char* dev_id, const char* text, cJSON** result) {
  // The text is copied byte for byte, with no escaping or wrapping, so it must already be in the
  // form the API expects. It must not be null, because strlen runs on it at once.
  size_t n = std::strlen(text);
  std::vector<char> buf(n + 32, '\0');
  std::memcpy(buf.data(), text, n);
  return __iot_common_post(url, api, ver, nullptr, key, dev_id, buf.data(),
                           static_cast<uint32_t>(buf.size()), nullptr, result);
}

// One {"type":..,"softVer":..} entry of a versions list.
void add_version(cJSON* list, int type, const char* ver) {
  cJSON* x = cJSON_CreateObject();
  cJSON_AddNumberToObject(x, "type", type);
  cJSON_AddStringToObject(x, "softVer", ver);
  cJSON_AddItemToArray(list, x);
}

// Holds the caller's own copies of the activation record, device id and base URL. The wrappers
// pass pointers into it (url.c_str(), actv.key, id), so the object has to stay in scope until the
// post has returned.
struct Ident {
  GW_ACTV_IF_S actv;
  char id[26];
  std::string url;
};

Ident ident() {
  Ident i;
  gw_get_actv_copy(&i.actv);
  gw_get_dev_id_copy(i.id);
  i.url = http_url();
  return i;
}

// Guards g_log_ready and is held for the whole of httpc_ipc_log_up, network post included, so
// uploads go out one at a time. It is not recursive: code that runs under it must not call
// httpc_ipc_log_up again on the same thread.
std::mutex g_log_mutex;
bool g_log_ready = false;

}  // namespace

// Builds the timer page request from explicit credentials; http_gw_timer_get supplies them from
// ident(). Most calls below come in this pair, an httpc_ function taking everything as arguments
// and a thin wrapper filling in the device's own identity.
int httpc_gw_timer_v40(const char* url, const char* key, int offset, int limit, const char* dev_id,
                       cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "devId", dev_id);
  // Offset and limit travel as JSON strings, so offset 0 becomes "0" rather than the number 0. The
  // upgrade calls below send their type as a number instead.
  cJSON_AddStringToObject(b, "offset", std::to_string(offset).c_str());
  cJSON_AddStringToObject(b, "limit", std::to_string(limit).c_str());
  return post_json(url, "vexo.device.timer.get", "4.0", nullptr, key, dev_id, b, nullptr, result);
}

int http_gw_timer_get(int offset, int limit, cJSON** result) {
  Ident i = ident();
  return httpc_gw_timer_v40(i.url.c_str(), i.actv.key, offset, limit, i.id, result);
}

int httpc_gw_timer_cnt_v40(const char* url, const char* key, int last_fetch, const char* dev_id,
                           cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "devId", dev_id);
  cJSON_AddStringToObject(b, "lastFetchTime", std::to_string(last_fetch).c_str());
  return post_json(url, "vexo.device.timer.count", "4.0", nullptr, key, dev_id, b, nullptr, result);
}

int http_gw_timer_cnt(int last_fetch, cJSON** result) {
  Ident i = ident();
  return httpc_gw_timer_cnt_v40(i.url.c_str(), i.actv.key, last_fetch, i.id, result);
}

// Authenticates with uuid and auth_key and passes no device id, as httpc_gw_active_v41 does; the
// other calls send an active key and a device id with a null uuid.
int httpc_gw_get_urlcfg_v41(const char* url, const char* uuid, const char* auth_key,
                            const char* token, const char* region, cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(uuid, "uuid");
  CHECK_ARG(auth_key, "auth_key");
  CHECK_ARG(token, "token");
  CHECK_ARG(region, "region");
  CHECK_ARG(result, "result");
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "token", token);
  cJSON_AddStringToObject(o, "region", region);
  // Token and region go in the separate "other" argument, not in the body, which stays null with
  // size 0. That is why post_json is not used here and the printed text has to be freed by hand
  // after the post.
  char* other = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (!other) return -3;
  int ret = __iot_common_post(url, "vexo.device.config.get", "4.1", uuid, auth_key, nullptr,
                              nullptr, 0, other, result);
  cJSON_free(other);
  return ret;
}

int httpc_gw_region_cfg_get_v10(const char* url, const char* key, const char* dev_id,
                                const char* region, cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(region, "region");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "region", region);
  cJSON_AddStringToObject(b, "env", "prod");
  return post_json(url, "vexo.device.region.config.get", "1.0", nullptr, key, dev_id, b, nullptr,
                   result);
}

// Appends to what out already holds, so out must be terminated before the call; pass an empty
// string to start fresh. size is the whole buffer, not the space left. If the text does not fit,
// the result is -1 and out keeps a cut-off piece of JSON.
int ipc_get_skill_str(char* out, uint32_t size) {
  if (!out || !size) return -2;
  int video_num = iot_camera().vexo_ipc_ring_buffer_get_video_num();
  size_t used = std::strlen(out);
  if (used >= size) return -1;
  // The duplicated "cloudStorage" member is what the cloud has always received.
  int n = std::snprintf(
      out + used, size - used,
      "{\"localStorage\":1,\"cloudStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":%d,"
      "\"sdk_version\":\"%s\"}",
      video_num, kSdkVersion);
  return (n < 0 || static_cast<size_t>(n) >= size - used) ? -1 : 0;
}

// Wraps the skill object in three steps: write the opening, let ipc_get_skill_str append after it,
// then close the brace. The opening is 18 characters, which the minimum size of 32 covers. On -1
// the buffer holds incomplete JSON and should not be used.
int ipc_get_skill_param(char* out, uint32_t size) {
  if (!out || size < 32) return -2;
  int n = std::snprintf(out, size, "{\"type\":%d,\"skill\":", 4);
  out[n] = '\0';
  if (ipc_get_skill_str(out, size) != 0) return -1;
  size_t used = std::strlen(out);
  // Room is needed for the closing brace and the terminator. With a one-digit video count the text
  // is 18 + 100 = 118 characters here, so the finished string takes 120 bytes.
  if (used + 2 > size) return -1;
  out[used] = '}';
  out[used + 1] = '\0';
  return 0;
}

// Prints the module list as JSON text for activation. The device's own entry, type 9, is added
// only for abi 0 or 1, followed by the attached attributes, at most GW_ATTR_MAX of them whatever
// attr_num says. Text that does not fit gives -1 and an empty out, never a partial list.
int gw_build_modules(const GW_DESC_IF_S* di, char* out, uint32_t size) {
  if (!di || !out || size < 4) return -2;
  cJSON* arr = cJSON_CreateArray();
  auto add = [arr](int type, const char* ver) {
    cJSON* m = cJSON_CreateObject();
    cJSON_AddNumberToObject(m, "type", type);
    cJSON_AddStringToObject(m, "softVer", ver);
    cJSON_AddBoolToObject(m, "online", 1);
    cJSON_AddItemToArray(arr, m);
  };
  if (di->abi == 0 || di->abi == 1) add(9, di->dev_sw_ver);
  for (int i = 0; i < di->attr_num && i < GW_ATTR_MAX; ++i)
    add(get_cloud_fw_tp(di->attr[i].tp), di->attr[i].ver);
  char* txt = cJSON_PrintUnformatted(arr);
  cJSON_Delete(arr);
  if (!txt) return -3;
  int ret = 0;
  // An empty list is dropped: no modules member at all.
  if (std::strlen(txt) <= 2 || std::strlen(txt) >= size) {
    // Length 2 means the printed array is just "[]". That counts as success with an empty string,
    // and httpc_gw_active_v41 then omits the member. An oversized list empties out in the same way
    // but returns -1.
    out[0] = '\0';
    ret = std::strlen(txt) <= 2 ? 0 : -1;
  } else {
    std::strcpy(out, txt);
  }
  cJSON_free(txt);
  return ret;
}

// Unlike gw_build_modules, the list always starts with a type 0 entry carrying the protocol,
// baseline and software versions, so it cannot be empty. If the text does not fit, out is left
// untouched, and the caller has to clear it before use.
int gw_build_versions(const GW_DESC_IF_S* di, char* out, uint32_t size) {
  if (!di || !out || size < 4) return -2;
  cJSON* arr = cJSON_CreateArray();
  cJSON* m = cJSON_CreateObject();
  cJSON_AddNumberToObject(m, "type", 0);
  cJSON_AddStringToObject(m, "protocolVer", di->pv);
  cJSON_AddStringToObject(m, "baselineVer", di->bv);
  cJSON_AddStringToObject(m, "softVer", di->sw_ver);
  cJSON_AddStringToObject(m, "cadVer", "1.0.1");
  cJSON_AddStringToObject(m, "cdVer", "1.0.0");
  cJSON_AddItemToArray(arr, m);
  if (di->abi == 0 || di->abi == 1) add_version(arr, 9, di->dev_sw_ver);
  for (int i = 0; i < di->attr_num && i < GW_ATTR_MAX; ++i)
    add_version(arr, get_cloud_fw_tp(di->attr[i].tp), di->attr[i].ver);
  char* txt = cJSON_PrintUnformatted(arr);
  cJSON_Delete(arr);
  if (!txt) return -3;
  int ret = std::strlen(txt) < size ? 0 : -1;
  if (ret == 0) std::strcpy(out, txt);
  cJSON_free(txt);
  return ret;
}

int httpc_gw_active_v41(const char* url, const char* uuid, const char* auth_key, const char* token,
                        const char* sw_ver, const char* product_key, const char* pv, const char* bv,
                        const char* dev_id, const char* modules, const char* skill_param,
                        const char* options, cJSON** result) {
  // modules, skill_param and options are missing from this check because they are optional. dev_id
  // must be non-null but may be empty, in which case the devId member is left out of the request.
  if (!url || !uuid || !auth_key || !product_key || !sw_ver || !pv || !bv || !dev_id || !token ||
      !result) {
    PR_ERR("Input Invalid");
    return -2;
  }
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "token", token);
  cJSON_AddStringToObject(b, "softVer", sw_ver);
  cJSON_AddStringToObject(b, "productKey", product_key);
  cJSON_AddStringToObject(b, "protocolVer", pv);
  cJSON_AddStringToObject(b, "baselineVer", bv);
  if (*dev_id) cJSON_AddStringToObject(b, "devId", dev_id);
  // The list is added as a string, not as a nested array, so cJSON escapes its quotes:
  // [{"type":9}] is sent as "[{\"type\":9}]". skillParam and options are sent the same way.
  if (modules && *modules) cJSON_AddStringToObject(b, "modules", modules);
  if (skill_param && *skill_param) cJSON_AddStringToObject(b, "skillParam", skill_param);
  cJSON_AddStringToObject(b, "cadVer", "1.0.1");
  cJSON_AddStringToObject(b, "cdVer", "1.0.0");
  cJSON_AddStringToObject(b, "options", options ? options : "{\"isFK\":false}");
  return post_json(url, "vexo.device.active", "4.1", uuid, auth_key, nullptr, b, nullptr, result);
}

// Collects the stored identity and version records and hands them to httpc_gw_active_v41, which
// checks result for null. The results of the two builders are ignored, so an empty module list
// does not stop activation.
int http_gw_active_v41(cJSON** result) {
  GW_CNTL_S* g = get_gw_cntl();
  GW_BASE_IF_S base;
  GW_WSM_S wsm;
  GW_DESC_IF_S di;
  // The three records are copied under the lock and the lock is released before anything is built
  // or posted. The strings then stay stable for the whole request without holding up other users
  // of the record during network traffic.
  gw_cntl_rec_lock();
  base = g->gw_base;
  wsm = g->gw_wsm;
  di = g->gw_if;
  gw_cntl_rec_unlock();
  char modules[512] = "";
  char skill[256] = "";
  (void)gw_build_modules(&di, modules, sizeof(modules));
  (void)ipc_get_skill_param(skill, sizeof(skill));
  const char* options = gw_get_fk_flag() ? "{\"isFK\":true}" : "{\"isFK\":false}";
  PR_DEBUG("skill_param:%s", skill);
  PR_DEBUG("modules:%s", modules);
  PR_DEBUG("options:%s", options);
  std::string url = http_active_url();
  return httpc_gw_active_v41(url.c_str(), base.uuid, base.auth_key, wsm.token, di.sw_ver,
                             di.product_key, di.pv, di.bv, di.id, modules, skill, options, result);
}

// Sends neither a body nor a result pointer, so only the return code tells the caller how the
// reset went.
int httpc_gw_reset_v40(const char* url, const char* dev_id, const char* key) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  return __iot_common_post(url, "vexo.device.reset", "4.0", nullptr, key, dev_id, nullptr, 0,
                           nullptr, nullptr);
}

int gw_reset_by_gwid(void) {
  Ident i = ident();
  return httpc_gw_reset_v40(i.url.c_str(), i.id, i.actv.key);
}

int httpc_get_gw_upgrd_if_v42(const char* url, const char* dev_id, const char* key, int type,
                              cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddNumberToObject(b, "type", type);
  return post_json(url, "vexo.device.upgrade.get", "4.2", nullptr, key, dev_id, b, nullptr, result);
}

int http_gw_check_upgrade_info(int type, cJSON** result) {
  Ident i = ident();
  return httpc_get_gw_upgrd_if_v42(i.url.c_str(), i.id, i.actv.key, type, result);
}

int httpc_get_dev_upgrd_if_v42(const char* url, const char* dev_id, const char* key,
                               const char* sub_id, int type, cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(sub_id, "sub_id");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  // subId is what sets this request apart from httpc_get_gw_upgrd_if_v42; the API name and version
  // are the same, and the device id and key are still the gateway's.
  cJSON_AddStringToObject(b, "subId", sub_id);
  cJSON_AddNumberToObject(b, "type", type);
  return post_json(url, "vexo.device.upgrade.get", "4.2", nullptr, key, dev_id, b, nullptr, result);
}

int http_device_check_upgrade_info_by_devid(const char* sub_id, int type, cJSON** result) {
  Ident i = ident();
  return httpc_get_dev_upgrd_if_v42(i.url.c_str(), i.id, i.actv.key, sub_id, type, result);
}

int httpc_gw_upgrd_stat_update_v41(const char* url, const char* dev_id, const char* key, int type,
                                   int status) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddNumberToObject(b, "type", type);
  cJSON_AddNumberToObject(b, "upgradeStatus", status);
  return post_json(url, "vexo.device.upgrade.status.update", "4.1", nullptr, key, dev_id, b,
                   nullptr, nullptr);
}

int http_gw_upgrd_stat_update(int type, int status) {
  Ident i = ident();
  return httpc_gw_upgrd_stat_update_v41(i.url.c_str(), i.id, i.actv.key, type, status);
}

int httpc_dev_upgrd_stat_update_v41(const char* url, const char* dev_id, const char* key,
                                    const char* sub_id, int type, int status) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(sub_id, "sub_id");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "subId", sub_id);
  cJSON_AddNumberToObject(b, "upgradeStatus", status);
  cJSON_AddNumberToObject(b, "type", type);
  return post_json(url, "vexo.device.upgrade.status.update", "4.1", nullptr, key, dev_id, b,
                   nullptr, nullptr);
}

int http_dev_upgrd_stat_update(const char* sub_id, int type, int status) {
  Ident i = ident();
  return httpc_dev_upgrd_stat_update_v41(i.url.c_str(), i.id, i.actv.key, sub_id, type, status);
}

int httpc_gw_update_if_v41(const char* url, const char* dev_id, const char* key, const char* vers) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  // The shortest list with content is longer than two characters, so this rejects both an empty
  // string and "[]" before a request is made.
  CHECK_ARG(vers && std::strlen(vers) >= 3, "vers");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "versions", vers);
  int ret = post_json(url, "vexo.device.versions.update", "4.1", nullptr, key, dev_id, b, nullptr,
                      nullptr);
  if (ret != 0) PR_ERR("httpc_gw_update_if_v41 err:%d", ret);
  return ret;
}

int http_gw_update_version_v41(void) {
  Ident i = ident();
  GW_DESC_IF_S di;
  gw_cntl_rec_lock();
  di = get_gw_cntl()->gw_if;
  gw_cntl_rec_unlock();
  char vers[512];
  // A failed build is turned into an empty string, which the length check in
  // httpc_gw_update_if_v41 then refuses. The caller gets -2 and nothing is posted.
  if (gw_build_versions(&di, vers, sizeof(vers)) != 0) vers[0] = '\0';
  return httpc_gw_update_if_v41(i.url.c_str(), i.id, i.actv.key, vers);
}

int httpc_dev_update_if_v41(const char* url, const char* dev_id, const char* key,
                            const char* sub_id, const char* ver, uint8_t tp,
                            const GW_ATTACH_ATTR_T* attr, uint32_t attr_num) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(sub_id, "sub_id");
  CHECK_ARG(ver, "ver");
  // A null attr is accepted when attr_num is 0, since the loop below then never reads it.
  CHECK_ARG(attr || !attr_num, "attr");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "subId", sub_id);
  // Here versions is a real JSON array inside the body, while httpc_gw_update_if_v41 sends its
  // list as a string. The attached attributes come first and the device's own version is added
  // last.
  cJSON* list = cJSON_AddArrayToObject(b, "versions");
  for (uint32_t n = 0; n < attr_num; ++n)
    add_version(list, get_cloud_fw_tp(attr[n].tp), attr[n].ver);
  add_version(list, get_cloud_fw_tp(tp), ver);
  // This first print only measures the body: the whole text must stay under 512 characters, so 511
  // passes and 512 does not. post_json prints it again for sending. A failed print also ends in
  // the -1 branch.
  char* txt = cJSON_PrintUnformatted(b);
  const bool fits = txt && std::strlen(txt) < 512;
  cJSON_free(txt);
  if (!fits) {
    // post_json has not taken over the body on this path, so it must be deleted here.
    cJSON_Delete(b);
    PR_ERR("versions too long");
    return -1;
  }
  return post_json(url, "vexo.device.versions.update", "4.1", nullptr, key, dev_id, b, nullptr,
                   nullptr);
}

int http_dev_update_version(const char* sub_id, const char* ver, uint8_t tp,
                            const GW_ATTACH_ATTR_T* attr, uint32_t attr_num) {
  Ident i = ident();
  return httpc_dev_update_if_v41(i.url.c_str(), i.id, i.actv.key, sub_id, ver, tp, attr, attr_num);
}

int httpc_dynamic_cfg_get_v10(const char* url, const char* dev_id, const char* key,
                              cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(result, "result");
  return __iot_common_post(url, "vexo.device.dynamic.config.get", "1.0", nullptr, key, dev_id,
                           nullptr, 0, nullptr, result);
}

int http_dynamic_cfg_get(cJSON** result) {
  Ident i = ident();
  return httpc_dynamic_cfg_get_v10(i.url.c_str(), i.id, i.actv.key, result);
}

int httpc_dynamic_cfg_ack_v10(const char* url, const char* dev_id, const char* key,
                              const char* ack_id) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(ack_id, "ackid");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "ackId", ack_id);
  return post_json(url, "vexo.device.dynamic.config.ack", "1.0", nullptr, key, dev_id, b, nullptr,
                   nullptr);
}

int httpc_dynamic_cfg_ack(const char* ack_id) {
  Ident i = ident();
  return httpc_dynamic_cfg_ack_v10(i.url.c_str(), i.id, i.actv.key, ack_id);
}

int httpc_put_rst_log_v10(const char* url, const char* dev_id, const char* key, const char* data) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(data, "data");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "data", data);
  // The version argument is null for this API, unlike the other posts, which name one.
  return post_json(url, "kora.online.debug.log", nullptr, nullptr, key, dev_id, b, nullptr,
                   nullptr);
}

int http_put_rst_log(void) {
  Ident i = ident();
  const char* reason = uni_get_reset_reason();
  // A missing reason becomes an empty string, because a null would be refused by the data check
  // and no report would be sent.
  return httpc_put_rst_log_v10(i.url.c_str(), i.id, i.actv.key, reason ? reason : "");
}

int httpc_get_self_fw_ug_info_v42(const char* url, const char* dev_id, const char* key,
                                  const char* sub_id, cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  // Without a sub_id the member is still sent, as an explicit JSON null.
  // httpc_dev_update_skill_v10 below leaves it out instead, so the two are not interchangeable.
  if (sub_id)
    cJSON_AddStringToObject(b, "subId", sub_id);
  else
    cJSON_AddNullToObject(b, "subId");
  return post_json(url, "vexo.device.upgrade.silent.get", "4.2", nullptr, key, dev_id, b, nullptr,
                   result);
}

int http_get_self_fm_ug_info(const char* sub_id, cJSON** result) {
  Ident i = ident();
  return httpc_get_self_fw_ug_info_v42(i.url.c_str(), i.id, i.actv.key, sub_id, result);
}

int httpc_dev_update_skill_v10(const char* url, const char* dev_id, const char* key,
                               const char* sub_id, const char* skill) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(skill, "skill");
  cJSON* b = cJSON_CreateObject();
  if (sub_id) cJSON_AddStringToObject(b, "subId", sub_id);
  cJSON_AddStringToObject(b, "skill", skill);
  return post_json(url, "vexo.device.skill.update", "1.0", nullptr, key, dev_id, b, nullptr,
                   nullptr);
}

int http_dev_update_skill(const char* sub_id, const char* skill) {
  Ident i = ident();
  return httpc_dev_update_skill_v10(i.url.c_str(), i.id, i.actv.key, sub_id, skill);
}

// The storage-configuration queries: one member in the body, their version.
static int storage_query(const char* url, const char* dev_id, const char* key, const char* member,
                         const char* value, const char* ver, cJSON** result) {
  CHECK_ARG(url, "url");
  CHECK_ARG(dev_id, "gw_id");
  CHECK_ARG(key, "active_key");
  CHECK_ARG(result, "result");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, member, value);
  return post_json(url, "vexo.device.storage.config.get", ver, nullptr, key, dev_id, b, nullptr,
                   result);
}

int httpc_get_self_oss_info_v10(const char* url, const char* dev_id, const char* key, int flag,
                                cJSON** result) {
  // The flag is sent as the string "true" or "false", not as a JSON boolean. Only the value 1 asks
  // for video storage; any other number, 2 or -1 included, gives "false".
  return storage_query(url, dev_id, key, "withVideoDataStorage", flag == 1 ? "true" : "false",
                       "1.1", result);
}

int httpc_get_self_oss_info_v30(const char* url, const char* dev_id, const char* key, int kind,
                                cJSON** result) {
  // Only kind 1 selects "MediaStor"; every other value falls back to "Motion" without an error.
  return storage_query(url, dev_id, key, "type", kind == 1 ? "MediaStor" : "Motion", "3.1", result);
}

int http_get_self_oss_info(int kind, cJSON** result) {
  Ident i = ident();
  return httpc_get_self_oss_info_v30(i.url.c_str(), i.id, i.actv.key, kind, result);
}

static int post_caller_text(const char* api, const char* text) {
  // Checked before ident() so that a null text returns -2 before any identity is copied, and
  // before post_text measures it.
  CHECK_ARG(text, "data");
  Ident i = ident();
  return post_text(i.url.c_str(), api, "1.0", i.actv.key, i.id, text, nullptr);
}

int http_upload_timer_log(const char* text) {
  return post_caller_text("vexo.device.timer.log.upload", text);
}

int http_put_cloud_config(const char* text) {
  return post_caller_text("vexo.device.construction.config.upload", text);
}

int http_gw_property_save(const char* text) {
  return post_caller_text("vexo.device.property.save", text);
}

int http_gw_get_delete_status(int* status) {
  if (!status) {
    PR_ERR("NULL input");
    return -2;
  }
  Ident i = ident();
  cJSON* result = nullptr;
  // The answer is in the return code, not in the reply. 0 gives status 0, -927 gives 1 and -947
  // gives 2, all three returning 0. Any other code is returned as it is and *status is not
  // written, so callers must check the return value first.
  int ret = __iot_common_post(i.url.c_str(), "vexo.device.delete.status.get", "1.0", nullptr,
                              i.actv.key, i.id, nullptr, 0, nullptr, &result);
  // The reply is not read, but it belongs to this function once returned and is freed before the
  // codes are examined. cJSON_Delete accepts null, which covers a post that produced no reply.
  cJSON_Delete(result);
  if (ret == 0)
    *status = 0;
  else if (ret == -947)
    *status = 2;
  else if (ret == -927)
    *status = 1;
  else {
    PR_ERR("httpc_gw_delete_status_get_v10 error:%d", ret);
    return ret;
  }
  PR_DEBUG("delete status:%d", *status);
  return 0;
}

int httpc_iot_certificate_get_v10(cJSON** result, const char* domain) {
  CHECK_ARG(result, "result");
  CHECK_ARG(domain, "domain");
  cJSON* b = cJSON_CreateObject();
  cJSON_AddStringToObject(b, "domain", domain);
  char* txt = cJSON_PrintUnformatted(b);
  cJSON_Delete(b);
  if (!txt) return -3;
  // Leaves the same 32 spare bytes as post_json, which cannot be used here because this call goes
  // through iot_httpc_common_post_simple, which takes no URL, key or device id.
  std::vector<char> buf(std::strlen(txt) + 32, '\0');
  std::memcpy(buf.data(), txt, std::strlen(txt));
  cJSON_free(txt);
  return iot_httpc_common_post_simple("vexo.device.domain.certificate.get", "1.0", buf.data(),
                                      static_cast<uint32_t>(buf.size()), result);
}

int httpc_iot_cloud_storage_encrypt_key_get(cJSON** result) {
  CHECK_ARG(result, "result");
  return iot_httpc_common_post_simple("vexo.device.ipc.storage.secret.get", "1.0", nullptr, 0,
                                      result);
}

int http_get_dev_token_create(cJSON** result) {
  CHECK_ARG(result, "result");
  return iot_httpc_common_post_simple("vexo.device.token.create", "1.0", nullptr, 0, result);
}

int http_get_restriction_config(cJSON** result) {
  CHECK_ARG(result, "result");
  Ident i = ident();
  return __iot_common_post(i.url.c_str(), "vexo.device.restriction.config.get", "1.0", nullptr,
                           i.actv.key, i.id, nullptr, 0, nullptr, result);
}

int httpc_ipc_log_up_init(void) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_log_ready = true;
  return 0;
}

int httpc_ipc_log_up(const char* file, int line, const char* func, int kind, const char* fmt, ...) {
  (void)func;
  std::lock_guard<std::mutex> g(g_log_mutex);
  // httpc_ipc_log_up_init must have run first; until then each call returns -2 and the message is
  // dropped, not queued.
  if (!g_log_ready) return -2;
  if (!fmt) return -2;
  const char* base = "Null";
  if (file) {
    // Keeps only the file name. A forward slash wins over a backslash, so "src/a.cpp" gives
    // "a.cpp"; a path with neither is used whole, and a null file shows as "Null".
    const char* s = std::strrchr(file, '/');
    const char* b = std::strrchr(file, '\\');
    base = s ? s + 1 : (b ? b + 1 : file);
  }
  char msg[kLogBufSize + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  // Covers both a formatting error and an empty message. A message over 5120 characters is cut by
  // vsnprintf but not rejected here; the size check on the JSON below catches it.
  if (n <= 0) return -1003;
  std::string text;
  if (kind == 1) {
    time_t now = sdk_time_s();
    struct tm tmv;
    localtime_r(&now, &tmv);
    char head[128];
    // Only kind 1 gets this local-time prefix. tm_mon counts from 0, so the 1 added makes January
    // print as 01.
    std::snprintf(head, sizeof(head), "[%02d-%02d %02d:%02d:%02d %s][%s:%d] ", tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, "VEXO", base, line);
    text = std::string(head) + msg;
  } else {
    text = msg;
  }
  cJSON* o = cJSON_CreateObject();
  // Kinds other than 1 and 2 are sent without a type member.
  if (kind == 1)
    cJSON_AddStringToObject(o, "type", "ipc_log");
  else if (kind == 2)
    cJSON_AddStringToObject(o, "type", "vexo_p2p_log");
  cJSON_AddStringToObject(o, "data", text.c_str());
  char* txt = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (!txt) return -3;
  // The limit applies to the finished JSON, including escapes and wrapping. {"data":""} alone
  // takes 11 characters, so even an untyped message can have at most 5109, and one cut at 5120
  // always ends here with -1.
  if (std::strlen(txt) > kLogBufSize) {
    cJSON_free(txt);
    return -1;
  }
  std::vector<char> buf(kLogBufSize + 32, '\0');
  std::memcpy(buf.data(), txt, std::strlen(txt));
  cJSON_free(txt);
  return iot_httpc_common_post_simple("vexo.device.log.report", "1.0", buf.data(),
                                      static_cast<uint32_t>(buf.size()), nullptr);
}

int iot_httpc_log_seq_init(void) {
  return http_log_seq_init();
}

void iot_http_active_parse_skill_cb(const cJSON* skill_result) {
  // A null skill_result and a missing or non-string p2pId all end in the second log line, since
  // cJSON_IsString returns false for null. The tree is only read; it stays the caller's to free.
  const cJSON* p2p = skill_result ? cJSON_GetObjectItem(skill_result, "p2pId") : nullptr;
  if (cJSON_IsString(p2p))
    PR_DEBUG("skillResult p2pId:[%s]", p2p->valuestring);
  else
    PR_DEBUG("no skill_result return");
}
