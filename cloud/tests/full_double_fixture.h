// The whole cloud double (API, broker, object store) started by the test, knowing the fixture's
// gateway "gw1" as activated, with the gateway's records pointing at it.
#pragma once
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/gw/gw_links.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"

namespace fulldbl {

inline const char* kDevId = "gw1";
inline const char* kSecKey = "seckey-of-gw1";
inline const char* kLocalKey = "0123456789abcdef";

struct FullDouble {
  CloudDouble d;
  uint16_t mqtt_port = 0, mqtts_port = 0, store_tls_port = 0;
  std::string unrelated_ca;  // a CA that signed none of the double's certificates

  // Starts the double, registers gw1 and points the API records at it; false on failure.
  bool start() {
    d.plugins = true;
    if (!d.start_for_device("uuid-gw1", "AuthKey0123456789abcdefABCDEF012", "AYabcd1234wxyz"))
      return false;
    std::ifstream f(d.dir + "/double.json");
    std::stringstream ss;
    ss << f.rdbuf();
    cJSON* j = cJSON_Parse(ss.str().c_str());
    auto port = [&](const char* k) {
      cJSON* v = cJSON_GetObjectItem(j, k);
      return (uint16_t)(cJSON_IsNumber(v) ? v->valueint : 0);
    };
    mqtt_port = port("mqtt_port"), mqtts_port = port("mqtts_port"),
    store_tls_port = port("store_tls_port");
    cJSON* other = cJSON_GetObjectItem(j, "unrelated_ca_pem");
    if (cJSON_IsString(other)) unrelated_ca = other->valuestring;
    cJSON_Delete(j);
    if (!mqtt_port || !mqtts_port || !store_tls_port) return false;
    std::string dev = std::string(R"({"devId":")") + kDevId + R"(","secKey":")" + kSecKey +
                      R"(","localKey":")" + kLocalKey + R"(","uuid":"uuid-gw1"})";
    if (d.control("/mqtt/device", dev).find("error") != std::string::npos) return false;
    GW_CNTL_S* g = get_gw_cntl();
    gw_cntl_rec_lock();
    snprintf(g->gw_if.id, sizeof g->gw_if.id, "%s", kDevId);
    snprintf(g->gw_base.uuid, sizeof g->gw_base.uuid, "uuid-gw1");
    snprintf(g->gw_actv.key, sizeof g->gw_actv.key, "%s", kSecKey);
    snprintf(g->gw_actv.lckey, sizeof g->gw_actv.lckey, "%s", kLocalKey);
    snprintf(g->gw_actv.hs_url, sizeof g->gw_actv.hs_url, "%s", d.api_url().c_str());
    snprintf(g->gw_actv.mqs_url, sizeof g->gw_actv.mqs_url, "localhost");
    g->gw_wsm.stat = 2;
    gw_cntl_rec_unlock();
    gw_nw_status_override(2);
    return true;
  }
  ~FullDouble() { gw_nw_status_override(-1); }

  std::string post(const std::string& path, const std::string& json) {
    return d.control(path, json);
  }
  // Starts the gateway's control channel, with its handlers, to the double's TLS listener under
  // that broker name; mqc_app_init's result. Handlers already registered stay.
  int connect_tls(const char* host = "localhost") const {
    GW_VIEW_S v = gw_view_get();
    snprintf(v.mqs_url, sizeof v.mqs_url, "%s", host);
    v.mqs_port = mqtts_port;
    v.mq_url[0] = 0;
    gw_view_set(&v);
    gw_mqc_install();
    return mqc_app_init(0);
  }
  // Last received requests of an API as the double saw them (caller deletes).
  cJSON* requests(const char* api) { return double_requests_of(d, api); }
};

}  // namespace fulldbl
