// Region discovery: picks the region's endpoint, fetches the cloud addresses, stores them.
#include "cloud/api/region.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cloud/api/cloud_api.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/tls/tls_wrapper.h"

namespace {

// Keeps a per-region table of API and MQTT addresses and uses it to fill the URL fields of the
// gateway's activation record. The table is loaded once from the built-in rows, then overridden by
// the environment and later by the setters. http_gw_get_cloud_url copies the gateway state under
// the record lock, makes its request without holding that lock, and takes it again to store the
// answer. http_gw_use_default_url_cfg fills a smaller set of fields without a request. The getters
// return a per-thread buffer, which the next getter call overwrites.
struct RegionRow {
  const char* code;
  const char* api_url;      // discovery endpoint
  CLOUD_REGION_E fallback;  // whose defaults apply when the region API is missing
};

// Built-in endpoints; each is a setting (GW_CLOUD_API_URL / GW_CLOUD_MQTT_HOST on the host).
const RegionRow kRegions[REGION_CNT] = {
    {"AY", "https://a1.lumavista-cloud.cn/d.json", REGION_CN},
    {"AZ", "https://a1.lumavista-cloud.com/d.json", REGION_US},
    {"EU", "https://a1.lumavista-cloud.eu/d.json", REGION_EU},
    {"UE", "https://a1-ueaz.lumavista-cloud.com/d.json", REGION_US},
    {"WE", "https://a1-weaz.lumavista-cloud.com/d.json", REGION_US},
};
// Indexed by CLOUD_REGION_E, so the order must match both the enum and kRegions. A new region
// needs an entry in each of the three.
const char* const kMqttHosts[REGION_CNT] = {"m1.lumavista-cloud.cn", "m1.lumavista-cloud.com",
                                            "m1.lumavista-cloud.eu", "m1.lumavista-cloud.com",
                                            "m1.lumavista-cloud.com"};
const char* const kChinaGatewayBroker = "mq.gw.lumavista-cloud.cn";

// mu guards the strings and the loaded flag. The setters may replace a string at run time, so a
// reader has to copy it while holding the lock.
struct Settings {
  std::mutex mu;
  std::string api[REGION_CNT];
  std::string mqtt[REGION_CNT];
  std::string gw_broker;
  bool loaded = false;
};

// Fills the table on first use and drops the lock before returning, so callers lock mu again for
// their own access. The mutex is not recursive: calling this while holding mu would deadlock.
Settings& settings() {
  static Settings s;
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.loaded) {
    for (int i = 0; i < REGION_CNT; ++i) {
      s.api[i] = kRegions[i].api_url;
      s.mqtt[i] = kMqttHosts[i];
    }
    s.gw_broker = kChinaGatewayBroker;
    // One environment value replaces the address of all five regions, and an empty value counts as
    // unset. The MQTT host also replaces the separate gateway broker.
    const char* a = std::getenv("GW_CLOUD_API_URL");
    const char* m = std::getenv("GW_CLOUD_MQTT_HOST");
    for (int i = 0; i < REGION_CNT; ++i) {
      if (a && *a) s.api[i] = a;
      if (m && *m) s.mqtt[i] = m;
    }
    if (m && *m) s.gw_broker = m;
    s.loaded = true;
  }
  return s;
}

// Holds the string behind the pointer a getter returns, so the pointer stays valid after the lock
// is released. Copy the text before calling another getter on the same thread.
thread_local std::string t_copy;

// Cuts text that does not fit and still terminates it; a null source gives an empty string.
void copy_str(char* dst, size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src ? src : "");
}

}  // namespace

// Letter case is ignored, so "eu" gives REGION_EU. A null or unknown code gives REGION_US.
CLOUD_REGION_E cloud_region_of(const char* code) {
  if (code)
    for (int i = 0; i < REGION_CNT; ++i)
      if (strcasecmp(code, kRegions[i].code) == 0) return static_cast<CLOUD_REGION_E>(i);
  return REGION_US;
}

const char* cloud_region_api_url(CLOUD_REGION_E r) {
  Settings& s = settings();
  std::lock_guard<std::mutex> g(s.mu);
  t_copy = s.api[r < REGION_CNT ? r : REGION_US];
  return t_copy.c_str();
}

// Goes through the fallback column: REGION_WE maps to REGION_US and so returns the "AZ" endpoint,
// not its own.
const char* cloud_region_default_api_url(CLOUD_REGION_E r) {
  return cloud_region_api_url(kRegions[r < REGION_CNT ? r : REGION_US].fallback);
}

// Reads the host of the fallback region, so a host set for REGION_US also serves REGION_UE and
// REGION_WE here.
const char* cloud_region_default_mqtt_host(CLOUD_REGION_E r) {
  Settings& s = settings();
  std::lock_guard<std::mutex> g(s.mu);
  t_copy = s.mqtt[kRegions[r < REGION_CNT ? r : REGION_US].fallback];
  return t_copy.c_str();
}

int cloud_region_set_api_url(CLOUD_REGION_E r, const char* url) {
  if (r >= REGION_CNT || !url) return -2;
  Settings& s = settings();
  std::lock_guard<std::mutex> g(s.mu);
  s.api[r] = url;
  return 0;
}

int cloud_region_set_mqtt_host(CLOUD_REGION_E r, const char* host) {
  if (r >= REGION_CNT || !host) return -2;
  Settings& s = settings();
  std::lock_guard<std::mutex> g(s.mu);
  s.mqtt[r] = host;
  return 0;
}

// A null argument leaves that kind of address unchanged, so either one can be set alone.
void cloud_region_set_all(const char* api_url, const char* mqtt_host) {
  Settings& s = settings();
  std::lock_guard<std::mutex> g(s.mu);
  for (int i = 0; i < REGION_CNT; ++i) {
    if (api_url) s.api[i] = api_url;
    if (mqtt_host) s.mqtt[i] = mqtt_host;
  }
  if (mqtt_host) s.gw_broker = mqtt_host;
}

// Returns 0 on success, -2 for an incomplete answer, otherwise the error of the request. The
// activation state is read once at the start and decides both which call is made and whether the
// daylight saving data is stored.
int http_gw_get_cloud_url(void) {
  GW_CNTL_S* g = get_gw_cntl();
  GW_WSM_S wsm;
  GW_BASE_IF_S base;
  gw_cntl_rec_lock();
  wsm = g->gw_wsm;
  base = g->gw_base;
  gw_cntl_rec_unlock();
  GW_ACTV_IF_S actv;
  gw_get_actv_copy(&actv);
  char dev_id[26];
  gw_get_dev_id_copy(dev_id);

  CLOUD_REGION_E r = cloud_region_of(wsm.region);
  std::string url = cloud_region_api_url(r);
  vexo_tls_set_load_cert(1);
  bool activated = wsm.stat >= GW_ACTIVED;
  cJSON* result = nullptr;
  int ret;
  if (!activated) {
    ret = httpc_gw_get_urlcfg_v41(url.c_str(), base.uuid, base.auth_key, wsm.token, wsm.region,
                                  &result);
  } else {
    ret = httpc_gw_region_cfg_get_v10(url.c_str(), actv.key, dev_id, wsm.region, &result);
    // The codec gives -948 for API_OR_API_VERSION_WRONG. Only the HTTPS and MQTTS addresses are
    // replaced then; the other stored fields keep their values and the call counts as a success.
    if (ret == -948) {
      PR_DEBUG("API NOT ONLINE. USE Default.. Region:%s", wsm.region);
      gw_cntl_rec_lock();
      copy_str(g->gw_actv.hs_url, sizeof(g->gw_actv.hs_url), cloud_region_default_api_url(r));
      copy_str(g->gw_actv.mqs_url, sizeof(g->gw_actv.mqs_url), cloud_region_default_mqtt_host(r));
      gw_cntl_rec_unlock();
      return 0;
    }
  }
  if (ret != 0) {
    PR_ERR("httpc_gw_get_urlcfg_v41/httpc_gw_region_cfg_get_v10 error:%d", ret);
    return ret;
  }
  // A success without a result object leaves the stored addresses as they were.
  if (!result) return 0;
  static const char* const kUrls[] = {"httpUrl",  "httpsUrl", "httpsPSKUrl",
                                      "mqttsUrl", "mqttUrl",  "mediaMqttUrl"};
  // Checks the six addresses before the first one is stored, so an incomplete answer cannot leave
  // a mix of old and new ones. It also lets str() read valuestring without a test of its own.
  for (const char* m : kUrls) {
    if (!cJSON_IsString(cJSON_GetObjectItem(result, m))) {
      PR_ERR("get url config fail. elements not enough");
      cJSON_Delete(result);
      return -2;
    }
  }
  auto str = [result](const char* m) { return cJSON_GetObjectItem(result, m)->valuestring; };
  cJSON* tz = cJSON_GetObjectItem(result, "stdTimeZone");
  char* dst = nullptr;
  cJSON* dsti = cJSON_GetObjectItem(result, "dstIntervals");
  if (!activated && dsti) dst = cJSON_PrintUnformatted(dsti);
  gw_cntl_rec_lock();
  GW_ACTV_IF_S& a = g->gw_actv;
  copy_str(a.h_url, sizeof(a.h_url), str("httpUrl"));
  copy_str(a.hs_url, sizeof(a.hs_url), str("httpsUrl"));
  copy_str(a.hs_psk, sizeof(a.hs_psk), str("httpsPSKUrl"));
  copy_str(a.mqs_url, sizeof(a.mqs_url), str("mqttsUrl"));
  copy_str(a.mq_url, sizeof(a.mq_url), str("mqttUrl"));
  copy_str(a.mqm_url, sizeof(a.mqm_url), str("mediaMqttUrl"));
  if (cJSON_IsString(tz)) copy_str(a.time_z, sizeof(a.time_z), tz->valuestring);
  if (!activated) {
    std::memset(a.s_time_z, 0, sizeof(a.s_time_z));
    // A text longer than 256 characters is dropped rather than cut, since cut JSON could no longer
    // be parsed. The field then stays zeroed by the memset above.
    if (dst && std::strlen(dst) <= 256) copy_str(a.s_time_z, sizeof(a.s_time_z), dst);
  }
  gw_cntl_rec_unlock();
  for (const char* m : kUrls) PR_DEBUG("%s:%s", m, str(m));
  cJSON_free(dst);
  cJSON_Delete(result);
  return 0;
}

// Writes h_url but not hs_url. http_url() prefers hs_url, so the address stored here is used only
// while hs_url is empty.
int http_gw_use_default_url_cfg(void) {
  GW_CNTL_S* g = get_gw_cntl();
  std::string api = cloud_region_api_url(REGION_CN);
  std::string broker;
  {
    Settings& s = settings();
    std::lock_guard<std::mutex> lk(s.mu);
    broker = s.gw_broker;
  }
  gw_cntl_rec_lock();
  copy_str(g->gw_actv.h_url, sizeof(g->gw_actv.h_url), api.c_str());
  copy_str(g->gw_actv.mq_url, sizeof(g->gw_actv.mq_url), broker.c_str());
  copy_str(g->gw_actv.time_z, sizeof(g->gw_actv.time_z), "+08:00");
  gw_cntl_rec_unlock();
  return 0;
}
