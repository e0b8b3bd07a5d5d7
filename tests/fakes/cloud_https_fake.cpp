// Weak, recording stand-ins for the gateway control, activation, reset, network status, device
// table and cloud API calls that the MQTT, data-point and upload code makes, until they land.
#include <cjson/cJSON.h>

#include <cstring>

#include "cloud/api/cloud_api.h"
#include "cloud/gw/activation.h"
#include "cloud/gw/dev_table.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/gw/upgrade.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/records/gw_records.h"
#include "fake_calls.h"

#define WEAK __attribute__((weak))

namespace {
int rec(const char* name, std::vector<std::int64_t> args, int dflt, std::vector<std::string> texts = {}) {
  fake_calls().record(name, std::move(args), std::move(texts));
  return fake_calls().result(name, dflt);
}
}  // namespace

WEAK int get_gw_nw_status(void) { return fake_calls().result("get_gw_nw_status", 2); }
WEAK int gw_get_rssi(int8_t* rssi) {
  if (rssi) *rssi = (int8_t)fake_calls().result("gw_get_rssi.value", -40);
  return rec("gw_get_rssi", {}, 0);
}
WEAK int gw_unregister(int src) { return rec("gw_unregister", {src}, 0); }
WEAK int gw_unactive(int src) { return rec("gw_unactive", {src}, 0); }
WEAK int gw_upload_log(const char* uuid) { return rec("gw_upload_log", {}, 0, {uuid ? uuid : ""}); }
WEAK int gw_get_upgrd_if(GW_UG_MSG_S* msg) {
  return rec("gw_get_upgrd_if", {msg ? msg->tp : -1}, 0, {msg ? msg->dev_id : ""});
}
WEAK int gw_load_sum_time_zone_tbl(const char* json) { return rec("gw_load_sum_time_zone_tbl", {}, 0, {json ? json : ""}); }
WEAK int wd_gw_actv_if_write(const GW_ACTV_IF_S* ai) { return rec("wd_gw_actv_if_write", {}, 0, {ai ? ai->s_time_z : ""}); }
WEAK int http_gw_get_delete_status(int* status) {
  if (status) *status = fake_calls().result("http_gw_get_delete_status.value", 0);
  return rec("http_gw_get_delete_status", {}, 0);
}
WEAK int http_gw_timer_cnt(int last_fetch, struct cJSON** result) {
  if (result) *result = nullptr;
  return rec("http_gw_timer_cnt", {last_fetch}, -1);
}
WEAK int http_gw_timer_get(int offset, int limit, struct cJSON** result) {
  if (result) *result = nullptr;
  return rec("http_gw_timer_get", {offset, limit}, -1);
}
WEAK int http_upload_timer_log(const char* text) { return rec("http_upload_timer_log", {}, 0, {text ? text : ""}); }
WEAK int http_gw_property_save(const char* text) { return rec("http_gw_property_save", {}, -1, {text ? text : ""}); }

// Device table: no device until the table lands.
WEAK DEV_CNTL_S* get_dev_cntl_unlock(const char*) { return nullptr; }
WEAK DEV_CNTL_S* get_dev_cntl(const char*) { return nullptr; }
WEAK DEV_CNTL_S* get_gw_dev_cntl(void) { return nullptr; }
WEAK DP_CNTL_S* get_dev_dp_cntl(const char*, uint8_t) { return nullptr; }

// Key-value records: kept in memory until the store lands, so stored schedules survive a
// simulated restart inside one test process.
#include <map>
#include <mutex>
#include <string>
#include <cstdlib>
namespace {
std::mutex g_kv_mu;
std::map<std::string, std::string>& kv() {
  static std::map<std::string, std::string> m;
  return m;
}
}  // namespace
WEAK int wd_common_write(const char* key, const uint8_t* data, uint32_t len) {
  if (!key || !data) return -2;
  std::lock_guard<std::mutex> lk(g_kv_mu);
  kv()[key] = std::string((const char*)data, len);
  fake_calls().record("wd_common_write", {len}, {key});
  return 0;
}
WEAK int wd_common_read(const char* key, uint8_t** data, uint32_t* len) {
  if (!key || !data || !len) return -2;
  std::lock_guard<std::mutex> lk(g_kv_mu);
  auto it = kv().find(key);
  if (it == kv().end()) return -901;
  *data = (uint8_t*)malloc(it->second.size() + 1);
  memcpy(*data, it->second.data(), it->second.size());
  (*data)[it->second.size()] = 0;
  *len = (uint32_t)it->second.size();
  return 0;
}
WEAK int wd_common_free_data(uint8_t* data) {
  free(data);
  return 0;
}
WEAK int wd_common_delete(const char* key) {
  std::lock_guard<std::mutex> lk(g_kv_mu);
  return kv().erase(key ? key : "") ? 0 : -901;
}

// Object-store credentials, restriction, certificate and storage-key calls.
WEAK int http_get_self_oss_info(int kind, struct cJSON** result) {
  if (result) *result = nullptr;
  return rec("http_get_self_oss_info", {kind}, -1);
}
WEAK int http_get_restriction_config(struct cJSON** result) {
  if (result) *result = nullptr;
  return rec("http_get_restriction_config", {}, -1);
}
WEAK int httpc_iot_certificate_get_v10(struct cJSON** result, const char* domain) {
  if (result) *result = nullptr;
  return rec("httpc_iot_certificate_get_v10", {}, -1, {domain ? domain : ""});
}
WEAK int httpc_iot_cloud_storage_encrypt_key_get(struct cJSON** result) {
  if (result) *result = nullptr;
  return rec("httpc_iot_cloud_storage_encrypt_key_get", {}, -1);
}
