// The camera's MQTT protocols as the cloud sends them: each message goes through the cloud
// double's broker in the payload envelope to the gateway's MQTT layer and the registered handlers;
// the table gives the hook call each must make and the result the MQTT layer sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "camera/facade/ipc_service.h"
#include "camera/mqtt/camera_protocols.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_links.h"
#include "cloud/hooks/camera_hooks.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/records/gw_view.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/tests/cmmod_test_util.h"
#include "dp_fixture.h"
#include "full_double_fixture.h"
#include "hook_doubles.h"
#include "log_capture.h"
#include "mqtt_broker_fixture.h"

using gwtest::wait_until;

namespace {

// Every hook call, as "<hook> <arguments>".
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};
HookLog& hooks() {
  static HookLog& h = *new HookLog;
  return h;
}

// Each hook records its call.
void echo(const char* u) {
  hooks().add(std::string("echo ") + u);
}
void cast(const char* u) {
  hooks().add(std::string("cast ") + u);
}
void order(const char* a, const char* m) {
  hooks().add(std::string("order ") + a + " " + m);
}
void event(const char* a, int d, const char* ext) {
  hooks().add(std::string("event ") + a + " " + std::to_string(d) + " " + ext);
}
int doorbell(const char* e, const char* data) {
  hooks().add(std::string("doorbell ") + e + " " + data);
  return 0;
}
int rtc(const char* dev, const char* msg, uint32_t len) {
  hooks().add(std::string("rtc ") + dev + " " + msg + " " + std::to_string(len));
  return 0;
}
void on_ai_storage(const char* a, const char* m) {
  hooks().add(std::string("ai ") + a + " " + m);
}
void sync(const char* a, char* ids) {
  hooks().add(std::string("sync ") + a + " " + (ids ? ids : "(none)"));
  cJSON_free(ids);  // the hook owns the text
}
void moto(cJSON* data) {
  char* t = cJSON_PrintUnformatted(data);
  hooks().add(std::string("moto ") + (t ? t : "?"));
  cJSON_free(t);
}

MQ_PRO_HANDLE_CB handler_of(int protocol) {
  switch (protocol) {
    case 300:
      return vexo_ipc_cloud_storage_order_request_parse;
    case 301:
      return vexo_ipc_3rd_party_streaming_parse;
    case 302:
      return vexo_ipc_rtc_msg_parse;
    case 304:
      return vexo_ipc_local_ai_data_sync_parse;
    case 307:
      return vexo_ipc_cloud_storage_event_request_parse;
    case 308:
      return vexo_ipc_doorbell_status_parse;
    default:
      return vexo_ipc_moto_msg_parse;
  }
}

void set_all_hooks(bool on) {
  vexo_ipc_set_echo_show_cb(on ? echo : nullptr);
  vexo_ipc_set_chromecast_cb(on ? cast : nullptr);
  vexo_ipc_set_cloud_storage_order_cb(on ? order : nullptr);
  vexo_ipc_set_cloud_storage_event_cb(on ? event : nullptr);
  vexo_ipc_set_doorbell_status_cb(on ? doorbell : nullptr);
  vexo_ipc_set_rtc_msg_cb(on ? rtc : nullptr);
  vexo_ipc_set_ai_detect_storage_cb(on ? on_ai_storage : nullptr);
  vexo_ipc_set_local_ai_data_sync_cb(on ? sync : nullptr);
  vexo_ipc_set_moto_msg_cb(on ? moto : nullptr);
}

struct CameraProtocols : ::testing::Test {
  static fulldbl::FullDouble* dbl;
  dpfix::Device d;
  static void SetUpTestSuite() {
    dbl = new fulldbl::FullDouble;
    ASSERT_TRUE(dbl->start());
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override {
    dpfix::install(d);
    smart_frame_init();
    const IOT_CAMERA_HOOKS_S camera = {iot_register_extra_mqt_cb, vexo_ipc_set_moto_msg_cb,
                                       vexo_ipc_ring_buffer_get_video_num};
    iot_reg_camera_hooks(&camera);
    mqc_app_release();
    ASSERT_EQ(dbl->connect_tls(), 0);
    ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
  }
  void TearDown() override {
    mqc_app_release();
    set_all_hooks(false);
    hookdbl::install();
    cmmod_drain();
  }
  // Sends a camera command, then an unhandled protocol whose refusal marks the end of the
  // command's handling; returns the handler's result as the MQTT layer logged it (0 when it
  // logged none) or 99 when the marker never came.
  int send(const std::string& body, LogCapture& log) {
    log.clear();
    dbl->post("/camera/cmd", body);
    dbl->post("/camera/cmd", R"({"devId":"gw1","protocol":309,"data":{}})");
    if (!wait_until([&] { return !log.find("MQ Not Find 309").empty(); }, 10000)) return 99;
    for (const auto& l : log.lines()) {
      auto at = l.find("op_ret:");
      if (l.find("MQ Not Find 309") == std::string::npos && at != std::string::npos)
        return std::atoi(l.c_str() + at + 7);
    }
    return 0;
  }
};
fulldbl::FullDouble* CameraProtocols::dbl = nullptr;

TEST_F(CameraProtocols, EachProtocolReachesItsHookWithItsFieldsAndResult) {
  struct Case {
    int protocol;
    // The "data" member; with '!' a whole message text sent as it stands; with '@' a whole
    // message (none when empty) handed straight to the handler, for what the MQTT layer refuses
    // before any handler (no "data", no message).
    const char* data;
    bool hooks_set;
    const char* hook;  // the one hook call expected, or "" for none
    int result;
  } cases[] = {
      // 301: third-party streams.
      {301, R"({"protocol":"EchoShow","url":"rtsp://cam/1"})", true, "echo rtsp://cam/1", 0},
      {301, R"({"protocol":"ChromeCast","url":"rtmp://cast/2"})", true, "cast rtmp://cast/2", 0},
      {301, R"({"protocol":"Other","url":"x"})", true, "", -2},
      {301, R"({"url":"x"})", true, "", -2},
      {301, R"({"protocol":"EchoShow","url":"rtsp://cam/1"})", false, "", 0},
      // 300: orders, AI storage; store without a mode means "max".
      {300, R"({"action":"abort","storeMode":"event"})", true, "order abort max", 0},
      {300, R"({"action":"store"})", true, "order store max", 0},
      {300, R"({"action":"store","storeMode":"event"})", true, "order store event", 0},
      {300, R"({"ACTION":"store","StoreMode":"alltime"})", true, "order store alltime", 0},
      {300, R"({"action":"ai"})", true, "ai ai pic", 0},
      {300, R"({"action":"ai","mode":"video"})", true, "ai ai video", 0},
      {300, R"({"action":"aiAbort"})", true, "ai aiAbort ", 0},
      {300, R"({"action":"pause"})", true, "", 0},
      {300, R"({"storeMode":"event"})", true, "", -2},
      {300, R"("store")", true, "", -2},
      {300, R"({"action":7})", true, "", -2},
      {300, R"({"action":"store"})", false, "", 0},
      // 307: events; without the hook -2005 comes before any check.
      {307, R"({"action":"start","duration":30,"ext":{"a":1,"b":"x"}})", true,
       R"(event start 30 {"a":1,"b":"x"})", 0},
      {307, R"({"action":"start","duration":30})", true, "", -2},
      {307, R"({"action":"start","duration":"30","ext":{}})", true, "", -2},
      {307, R"({"duration":30,"ext":{}})", true, "", -2},
      {307, R"({"action":"start","duration":30,"ext":{}})", false, "", -2005},
      {307, R"(@{"protocol":307,"t":1})", false, "", -2005},
      {307, R"(@{"protocol":307,"t":1})", true, "", -2},
      // 308: doorbell answers; only "ac_doorbell" with an event reaches the hook.
      {308, R"({"type":"ac_doorbell","data":{"event":"accept"}})", true,
       R"(doorbell accept {"type":"ac_doorbell","data":{"event":"accept"}})", 0},
      {308, R"({"type":"other","data":{"event":"accept"}})", true, "", 0},
      {308, R"({"type":"ac_doorbell","data":{}})", true, "", -2},
      {308, R"({"data":{"event":"accept"}})", true, "", -2},
      {308, R"({"type":"ac_doorbell","data":{"event":"accept"}})", false, "", 0},
      // 304: known faces; "update" passes no face ids.
      {304, R"({"action":"add","faceIds":[3,4]})", true, "sync add [3, 4]", 0},
      {304, R"({"action":"delete","faceIds":["f1"]})", true, R"(sync delete ["f1"])", 0},
      {304, R"({"action":"update"})", true, "sync update (none)", 0},
      {304, R"({"action":"delete"})", true, "", -2},
      {304, R"({"action":"rename"})", true, "", -2},
      {304, R"({"faceIds":[1]})", true, "", -2},
      {304, R"({"action":"rename"})", false, "", 0},
      // 302: signaling, with the device id and the text's length.
      {302, R"({"sdp":"v=0"})", true, R"(rtc gw1 {"sdp":"v=0"} 13)", 0},
      {302, R"(@{"protocol":302,"t":1})", true, "", -1},
      {302, "@", true, "", -1},
      {302, R"({"sdp":"v=0"})", false, "", 0},
      // 312: the moto channel gets the "data" object.
      {312, R"({"msg":{"mode":"m1"}})", true, R"(moto {"msg":{"mode":"m1"}})", 0},
      {312, R"(@{"protocol":312,"t":1})", true, "", -1},
      {312, "@", true, "", -1},
      {312, R"({"msg":{"mode":"m1"}})", false, "", 0},
      // A text that is not JSON, or a message without "data", never reaches a handler.
      {300, R"!(!{"protocol":300,"t":1,"data":{"action":)!", true, "", 0},
      {302, R"!(!{"protocol":302,"t":1})!", true, "", 0},
      {307, R"!(!{"protocol":307,"t":1})!", false, "", 0},
  };
  LogCapture log(LOG_LEVEL_ERR);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.protocol) + " " + c.data + (c.hooks_set ? "" : " (no hooks)"));
    set_all_hooks(c.hooks_set);
    hooks().take();
    if (c.data[0] == '@') {
      cJSON* root = cJSON_Parse(c.data + 1);
      EXPECT_EQ(handler_of(c.protocol)(root), c.result);
      cJSON_Delete(root);
      const auto calls = hooks().take();
      EXPECT_TRUE(calls.empty()) << calls[0];
      continue;
    }
    std::string body = R"({"devId":"gw1","protocol":)" + std::to_string(c.protocol);
    if (c.data[0] == '!') {
      cJSON* t = cJSON_CreateString(c.data + 1);
      char* q = cJSON_PrintUnformatted(t);
      body += std::string(R"(,"text":)") + q + "}";
      cJSON_free(q);
      cJSON_Delete(t);
    } else {
      body += std::string(R"(,"data":)") + c.data + "}";
    }
    EXPECT_EQ(send(body, log), c.result);
    const auto calls = hooks().take();
    if (c.hook[0]) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], c.hook);
    } else {
      EXPECT_TRUE(calls.empty()) << calls[0];
    }
  }
}

// The other way: the facade's reports reach the cloud as protocols 305 and 303.
TEST_F(CameraProtocols, ReportsReachTheCloud) {
  dbl->post("/camera/reports", R"({"clear":true})");
  EXPECT_EQ(vexo_ipc_report_living_msg(-7, 3), 0);
  EXPECT_EQ(vexo_ipc_report_p2p_msg(), 0);
  std::string got;
  ASSERT_TRUE(wait_until([&] {
    cJSON* r = cJSON_Parse(dbl->post("/camera/reports", "{}").c_str());
    got.clear();
    cJSON* item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(r, "reports")) {
      char* d = cJSON_PrintUnformatted(cJSON_GetObjectItem(item, "data"));
      got += std::to_string(cJSON_GetObjectItem(item, "protocol")->valueint) + " " + d + "\n";
      cJSON_free(d);
    }
    cJSON_Delete(r);
    return got.find("303") != std::string::npos;
  }));
  EXPECT_EQ(got,
            "305 {\"type\":\"echo_chrome_warn\",\"devId\":\"gw1\",\"error_code\":-7}\n"
            "303 {\"cmd\":\"startup_notify\"}\n");
}

}  // namespace
