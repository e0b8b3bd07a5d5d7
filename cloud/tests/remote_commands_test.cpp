// Commands the cloud double sends over its own broker that end in the gateway control's steps on
// the "cmmod" thread: the log query (the local log put into the double's object store and the
// upload notice published back) and the remote reset and unactivation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_control.h"
#include "cloud/gw/gw_links.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/http/http_client.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cmmod_test_util.h"
#include "dp_fixture.h"
#include "full_double_fixture.h"
#include "hook_doubles.h"
#include "mqtt_broker_fixture.h"
#include "platform/device_root.h"
#include "platform/tests/scratch_dir.h"

namespace remotecmd {

using fulldbl::FullDouble;
using gwtest::wait_until;

std::atomic<uint16_t> g_store_tls_port{0};

// "<bucket>.store.test" is the double's object store.
int store_on_loopback(const char* host, struct in_addr* addr, uint16_t* port) {
  const std::string h = host;
  const std::string suffix = ".store.test";
  if (h.size() < suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix))
    return -1;
  addr->s_addr = htonl(INADDR_LOOPBACK);
  *port = g_store_tls_port.load();
  return 0;
}

uint32_t no_backoff(uint32_t) {
  return 0;
}

std::atomic<int> g_reset_type{-1};
int record_reset_type(int type) {
  g_reset_type = type;
  return type;
}

struct RemoteCommands : ::testing::Test {
  static FullDouble* dbl;
  static std::string root;  // the device root: "/tmp/vexo.log" lives under it
  static std::string old_root;
  dpfix::Device d;

  static void SetUpTestSuite() {
    dbl = new FullDouble;
    ASSERT_TRUE(dbl->start());
    g_store_tls_port = dbl->store_tls_port;
    http_set_connect_map(store_on_loopback);
    const uint8_t key[16] = {7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ASSERT_EQ(0, ws_db_init((gwtest::scratch_dir("gw-remote-kv") + "/").c_str(), key, sizeof key));
    char dev[] = "/tmp/gw-remote-root-XXXXXX";
    root = mkdtemp(dev);
    old_root = plat::device_root();
    plat::set_device_root(root);
    ASSERT_EQ(0, cmmod_init());
    // The gateway control's messages, as after its start; the start step itself finds
    // nothing to do (idle provisioning kind, low power on the Wi-Fi double).
    ASSERT_EQ(0, gw_cntl_success_proc());
  }
  static void TearDownTestSuite() {
    cmmod_barrier();
    gw_cntl_reset_for_restart();
    cmmod_quiesce();
    plat::set_device_root(old_root);
    http_set_connect_map(nullptr);
    std::filesystem::remove_all(root);
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override {
    dpfix::install(d);
    smart_frame_init();
    mqtt_set_backoff_random(no_backoff);
    dbl->post("/mqtt/reports", R"({"clear":true})");
    connect();
  }
  void TearDown() override {
    mqc_app_release();
    mqtt_set_backoff_random(nullptr);
    cmmod_barrier();
  }
  // The control channel to the double's TLS listener, with the gateway's handlers.
  static void connect() {
    mqc_app_release();
    ASSERT_EQ(0, dbl->connect_tls());
    ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
  }
  // The last message of a protocol the device published, decoded by the double (caller deletes).
  static cJSON* published(int protocol) {
    cJSON* all = cJSON_Parse(dbl->post("/mqtt/reports", "{}").c_str());
    cJSON* found = nullptr;
    cJSON* item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(all, "received")) {
      cJSON* msg = cJSON_GetObjectItem(item, "msg");
      cJSON* pro = cJSON_GetObjectItem(msg, "protocol");
      if (cJSON_IsNumber(pro) && pro->valueint == protocol) {
        cJSON_Delete(found);
        found = cJSON_Duplicate(msg, 1);
      }
    }
    cJSON_Delete(all);
    return found;
  }
  // An object as the store keeps it, and its request head as "Name: value" lines.
  static bool stored(const std::string& path, std::string* body, std::string* head) {
    cJSON* j = cJSON_Parse(dbl->post("/store/object", R"({"path":")" + path + "\"}").c_str());
    cJSON* b = cJSON_GetObjectItem(j, "b64");
    bool found = cJSON_IsString(b);
    if (found) sdk_base64_decode(b->valuestring, strlen(b->valuestring), *body);
    cJSON* h;
    cJSON_ArrayForEach(h, cJSON_GetObjectItem(j, "headers")) {
      if (cJSON_IsString(h)) *head += std::string(h->string) + ": " + h->valuestring + "\n";
    }
    cJSON_Delete(j);
    return found;
  }
};
FullDouble* RemoteCommands::dbl = nullptr;
std::string RemoteCommands::root;
std::string RemoteCommands::old_root;

// "logQry": the log file goes into the store's log path under the device id and the local time,
// and the notice (protocol 45) names the request, the bucket and where the file is.
TEST_F(RemoteCommands, LogQueryUploadsTheLogAndNotifiesWhereItIs) {
  dbl->post("/store/creds", R"({"provider":"s3","ak":"AK-log","sk":"store-secret",)"
                            R"("bucket":"bkt","endpoint":"store.test","region":"eu-west-1",)"
                            R"("token":"session-token"})");
  std::string log;
  for (int i = 0; i < 2000; i++) log += "line " + std::to_string(i) + " of the device log\n";
  std::filesystem::create_directories(root + "/tmp");
  {
    std::ofstream f(root + "/tmp/vexo.log", std::ios::binary);
    f << log;
  }
  dbl->post("/mqtt/cmd",
            R"({"devId":"gw1","protocol":22,"data":{"reqType":"logQry","uuid":"req-7f3a"}})");
  cJSON* notice = nullptr;
  ASSERT_TRUE(wait_until([&] { return (notice = published(45)) != nullptr; }, 20000));
  cJSON* data = cJSON_GetObjectItem(notice, "data");
  auto text = [&](const char* k) {
    cJSON* v = cJSON_GetObjectItem(data, k);
    return std::string(cJSON_IsString(v) ? v->valuestring : "?");
  };
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(data, "success")));
  EXPECT_EQ("gw1", text("devId"));
  EXPECT_EQ("req-7f3a", text("uuid"));
  EXPECT_EQ("bkt", text("bucket"));
  EXPECT_EQ("", text("logSuf"));
  const std::string url = text("logUrl");
  cJSON_Delete(notice);
  EXPECT_TRUE(std::regex_match(url, std::regex("/log/gw1_20[0-9]{2}[01][0-9][0-3][0-9]"
                                               "[0-2][0-9][0-5][0-9][0-5][0-9]\\.log")))
      << url;
  // The name carries the local time of the upload.
  struct tm named {};
  ASSERT_TRUE(strptime(url.c_str(), "/log/gw1_%Y%m%d%H%M%S.log", &named)) << url;
  named.tm_isdst = -1;
  EXPECT_LE(std::abs(difftime(mktime(&named), time(nullptr))), 30.0) << url;
  std::string body, head;
  ASSERT_TRUE(stored(url, &body, &head)) << url;
  EXPECT_EQ(log, body);
  EXPECT_NE(head.find("Content-Type: application/txt\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Host: bkt.store.test\n"), std::string::npos) << head;
}

// Protocol 11 closes the link and resets: "reset_factory" in any letter case unregisters, any
// other type (or none) unactivates; the application learns the remote reset type and the stored
// work state is wiped to the target.
TEST_F(RemoteCommands, ResetCommandReachesTheUnactivationOrTheFactoryReset) {
  struct Case {
    const char* data;
    int type;
    uint8_t stat;
  } cases[] = {
      {R"({})", GW_REMOTE_UNACTIVE, GW_REGISTERED},
      {R"({"type":"other"})", GW_REMOTE_UNACTIVE, GW_REGISTERED},
      {R"({"type":"Reset_Factory"})", GW_REMOTE_RESET_FACTORY, GW_UNREGISTERED},
  };
  get_gw_cntl()->cbs.gw_reset_cb = record_reset_type;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    GW_CNTL_S* g = get_gw_cntl();
    gw_cntl_rec_lock();
    g->gw_wsm.stat = GW_ACTIVED;
    snprintf(g->gw_wsm.ssid, sizeof g->gw_wsm.ssid, "home");
    snprintf(g->gw_wsm.token, sizeof g->gw_wsm.token, "abcd1234");
    GW_WSM_S w = g->gw_wsm;
    gw_cntl_rec_unlock();
    ASSERT_EQ(0, wd_gw_wsm_write(&w));
    connect();
    hook_calls().clear();
    g_reset_type = -1;
    dbl->post("/mqtt/cmd", std::string(R"({"devId":"gw1","protocol":11,"data":)") + c.data + "}");
    ASSERT_TRUE(wait_until([] { return g_reset_type.load() != -1; }, 20000));
    cmmod_barrier();
    EXPECT_EQ(c.type, g_reset_type.load());
    GW_WSM_S back{};
    ASSERT_EQ(0, wd_gw_wsm_read(&back));
    EXPECT_EQ(c.stat, back.stat);
    EXPECT_STREQ("", back.ssid);
    EXPECT_STREQ("", back.token);
    EXPECT_EQ(1u, hook_calls().count("iot_gw_reset_cb"));
    // Provisioning was held off from the command on, before anything was wiped.
    const std::vector<std::string> calls = hook_calls().names();
    const auto at = [&](const char* n) {
      return std::find(calls.begin(), calls.end(), n) - calls.begin();
    };
    EXPECT_LT(at("gw_reset_starting"), at("iot_gw_reset_cb"));
    // The command's own start, from before it left the broker, ends once the posted reset holds
    // one: one start is left for the restart to end.
    EXPECT_TRUE(wait_until([] { return hook_calls().count("gw_reset_failed") == 1; }, 20000));
    EXPECT_EQ(2u, hook_calls().count("gw_reset_starting"));
    // ... and ends only after it: until the wipe some start is open all the time.
    int open = 0;
    for (const std::string& n : hook_calls().names()) {
      if (n == "iot_gw_reset_cb") break;
      if (n == "gw_reset_starting") ++open;
      if (n == "gw_reset_failed") {
        --open;
        EXPECT_GT(open, 0) << "provisioning let in before the wipe";
      }
    }
  }
  get_gw_cntl()->cbs.gw_reset_cb = nullptr;
}

}  // namespace remotecmd
