// The Wi-Fi migration handler (kept, not registered with the MQTT layer): the record it fills,
// its refusals, and the router's password kept out of the log.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "camera/mqtt/camera_protocols.h"
#include "log_capture.h"

namespace {

// Runs a table of JSON requests through vexo_ipc_wifi_migrate_parse and compares both its return
// value and the record handed to the registered hook. The hook, migrate, flattens that record into
// g_seen, which is emptied before each case, so an empty string means the hook was not called. One
// log capture spans all cases and is searched at the end.
std::string g_seen;
void migrate(WIFI_MIGRATE_REQ_E kind, WIFI_MIGRATE_S info) {
  // The request kind comes first as its enum number, then the fields split by bars, so "2
  // d2|||t2|" shows an empty ssid, pwd and iv.
  g_seen = std::to_string(kind) + " " + info.devId + "|" + info.ssid + "|" + info.pwd + "|" +
           info.tId + "|" + info.iv;
}

TEST(WifiMigrate, FillsTheRecordPerRequestAndNeverLogsThePassword) {
  const std::string long_ssid(40, 's');
  struct Case {
    std::string msg;
    bool hook;
    int result;
    std::string seen;
  } cases[] = {
      {R"({"data":{"reqType":"wifiConnect","tId":"t1","data":{"devId":"d1","ssid":"home",)"
       R"("pwd":"Router-Secret-77","iv":"0123456789abcdef"}}})",
       true, 0, "1 d1|home|Router-Secret-77|t1|0123456789abcdef"},
      {R"({"data":{"reqType":"wifiConnect","tId":"t1","data":{"devId":"d1","ssid":")" + long_ssid +
           R"(","pwd":"p","iv":"0123456789abcdefXX"}}})",
       true, 0, "1 d1|" + std::string(32, 's') + "|p|t1|0123456789abcdef"},  // cut to the field
      {R"({"data":{"reqType":"wifiList","tId":"t2","data":{"devId":"d2"}}})", true, 0,
       "2 d2|||t2|"},
      {R"({"data":{"reqType":"wifiInfo","tId":"t3","data":{"devId":"d3"}}})", true, 0,
       "0 d3|||t3|"},
      {R"({"data":{"reqType":"wifiConnect","tId":"t1","data":{"devId":"d1","ssid":"h"}}})", true,
       -2, ""},
      {R"({"data":{"reqType":"wifiList","tId":"t2","data":{}}})", true, -2, ""},
      {R"({"data":{"reqType":"other","tId":"t2"}})", true, 0, ""},
      {R"({"data":{"reqType":"wifiList","data":{"devId":"d2"}}})", true, -2, ""},  // no tId
      {R"({"data":{"tId":"t2"}})", true, -2, ""},
      {R"({"data":{"reqType":"wifiList","tId":"t2","data":{"devId":"d2"}}})", false, -2, ""},
  };
  // Created before the first parse, so the lines of every case are there for the checks after the
  // loop.
  LogCapture log(LOG_LEVEL_TRACE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    vexo_ipc_set_wifi_migrate_cb(c.hook ? migrate : nullptr);
    g_seen.clear();
    cJSON* root = cJSON_Parse(c.msg.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(vexo_ipc_wifi_migrate_parse(root), c.result);
    cJSON_Delete(root);
    EXPECT_EQ(g_seen, c.seen);
  }
  EXPECT_EQ(vexo_ipc_wifi_migrate_parse(nullptr), -2);
  vexo_ipc_set_wifi_migrate_cb(nullptr);
  // Shows that the connect request really was logged; without it the password check below would
  // also pass on an empty log.
  EXPECT_FALSE(log.find("devId:d1, ssid:home").empty());
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("Router-Secret-77"), std::string::npos) << l;
}

}  // namespace
