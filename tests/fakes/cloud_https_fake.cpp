// Weak, recording stand-ins for the gateway's network status, reset, log upload and upgrade
// calls that the MQTT and data-point code makes, until they land.
#include "cloud/gw/activation.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/gw/upgrade.h"
#include "cloud/gw/wifi_dev_api.h"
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
WEAK int gw_load_sum_time_zone_tbl(const char* json) {
  return rec("gw_load_sum_time_zone_tbl", {}, 0, {json ? json : ""});
}
