// The notifications against the whole cloud double: its API hands out the detect store, its
// broker takes MQTT 43 and the data points through the envelope, its store checks every PUT's
// signature and answers presigned GETs. The SDK clock is real time plus an offset a test moves
// (the double's clock moves with it, so signed calls stay inside its window).
#pragma once
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "camera/notify/notify.h"
#include "camera/notify/notify_upload.h"
#include "cloud/api/cloud_clock.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_links.h"
#include "cloud/http/http_client.h"
#include "cloud/log/log_serv.h"
#include "cloud/log/log_serv_internal.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/tests/dp_fixture.h"
#include "cloud/tests/full_double_fixture.h"
#include "cloud/tests/mqtt_broker_fixture.h"
#include "cloud/tls/tls_wrapper.h"

namespace notifyfix {

inline const char* kSchema = R"([
 {"id":1,"mode":"rw","type":"obj","property":{"type":"bool"}},
 {"id":115,"mode":"ro","type":"raw"},
 {"id":154,"mode":"ro","type":"raw"},
 {"id":185,"mode":"ro","type":"raw"}
])";

inline std::atomic<int64_t> g_base{0};
inline std::atomic<int64_t> g_offset{0};
inline std::atomic<uint16_t> g_store_port{0};

inline uint32_t clock_utc() {
  return (uint32_t)(g_base.load() + g_offset.load());
}
inline uint64_t clock_mono() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline const SdkClock kClock{clock_utc, clock_mono};

// "<bucket>.store.test" leads to the double's store.
inline int to_store(const char* host, struct in_addr* addr, uint16_t* port) {
  size_t n = strlen(host);
  const char* suffix = ".store.test";
  if (n < strlen(suffix) || strcmp(host + n - strlen(suffix), suffix) != 0) return -1;
  addr->s_addr = htonl(INADDR_LOOPBACK);
  *port = g_store_port.load();
  return 0;
}

inline uint32_t no_wait(uint32_t) {
  return 0;
}

// One notification as the double saw it (kind "mqtt43", "put" or "dp").
struct Seen {
  std::string kind;
  int dp = 0;
  cJSON* item = nullptr;  // owned by Events
};

struct Events {
  cJSON* root = nullptr;
  std::vector<Seen> list;
  explicit Events(const std::string& reply) {
    root = cJSON_Parse(reply.c_str());
    cJSON* e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(root, "events")) {
      Seen s;
      s.kind = cJSON_GetObjectItem(e, "kind")->valuestring;
      cJSON* dp = cJSON_GetObjectItem(e, "dp");
      s.dp = cJSON_IsNumber(dp) ? dp->valueint : 0;
      s.item = e;
      list.push_back(s);
    }
  }
  ~Events() { cJSON_Delete(root); }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  // "mqtt43 put dp154" ...
  std::string kinds() const {
    std::string s;
    for (auto& e : list) s += (s.empty() ? "" : " ") + e.kind + (e.dp ? std::to_string(e.dp) : "");
    return s;
  }
  const Seen* first(const std::string& kind, int dp = 0) const {
    for (auto& e : list)
      if (e.kind == kind && e.dp == dp) return &e;
    return nullptr;
  }
  int count(const std::string& kind) const {
    int n = 0;
    for (auto& e : list) n += e.kind == kind;
    return n;
  }
};

inline std::string str(const cJSON* o, const char* path) {
  // "a.b.c" through objects
  std::string p = path;
  const cJSON* cur = o;
  size_t s = 0;
  while (cur && s <= p.size()) {
    size_t dot = p.find('.', s);
    std::string k = p.substr(s, dot == std::string::npos ? std::string::npos : dot - s);
    cur = cJSON_GetObjectItem(cur, k.c_str());
    if (dot == std::string::npos) break;
    s = dot + 1;
  }
  if (cJSON_IsString(cur)) return cur->valuestring;
  if (cJSON_IsNumber(cur)) return std::to_string((long long)cur->valuedouble);
  if (cJSON_IsBool(cur)) return cJSON_IsTrue(cur) ? "true" : "false";
  return "";
}

class NotifyTest : public ::testing::Test {
 protected:
  static fulldbl::FullDouble* dbl;
  dpfix::Device dev{"gw1", kSchema};

  static void SetUpTestSuite() {
    dbl = new fulldbl::FullDouble;
    ASSERT_TRUE(dbl->start());
    g_store_port = dbl->store_tls_port;
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override {
    dpfix::install(dev);
    g_base = time(nullptr);
    sdk_set_clock(&kClock);
    at(0);
    http_set_connect_map(to_store);
    smart_frame_init();
    gw_log_install();
    ASSERT_EQ(log_serv_init(nullptr, dbl->d.dir.c_str()), 0);
    ASSERT_EQ(notify_log_seq_init(), 0);
    notify_cfg_forget();
    mqtt_set_backoff_random(no_wait);
    ASSERT_EQ(dbl->connect_tls(), 0);
    ASSERT_TRUE(gwtest::wait_until([] { return mqc_get_conn_stat() == 1; }));
    dbl->post("/notify/config", R"({"msgType":1,"expiresIn":3600})");
    dbl->post("/notify/events", R"({"clear":true})");
  }
  void TearDown() override {
    mqc_app_release();
    mqtt_set_backoff_random(nullptr);
    http_set_connect_map(nullptr);
    sdk_set_clock(nullptr);
    cmmod_drain();
    log_serv_reset_for_restart();
  }
  // Moves the clocks (the gateway's, its cloud API's and the double's) to the start + secs.
  static void at(int64_t secs) {
    g_offset = secs;
    const int64_t ahead = g_base + secs - time(nullptr);
    dbl->post("/time_offset", "{\"offset\":" + std::to_string(ahead) + "}");
    cloud_time_set(clock_utc());
  }
  // Waits until the double has everything the gateway published so far: a data-point report
  // sent after them over the same link arrives after them.
  static void settle() {
    static bool value = false;
    value = !value;
    OBJ_DP_S dp{1, PROP_BOOL, {}, 0};
    dp.value.dp_bool = value;
    ASSERT_EQ(dev_report_dp_json_async(nullptr, &dp, 1, 1), 0);
    const std::string want = std::string(R"("dps": {"1": )") + (value ? "true" : "false") + "}";
    ASSERT_TRUE(gwtest::wait_until(
        [&] { return dbl->post("/mqtt/reports", "{}").find(want) != std::string::npos; }, 10000));
  }
  // What the double saw of the notifications since the last call.
  static std::string events() {
    settle();
    return dbl->post("/notify/events", R"({"clear":true})");
  }
  // The store's answers to PUTs under the detect path since the last call.
  static int puts(const Events& e) { return e.count("put"); }
  static int config_requests() {
    cJSON* r = dbl->requests("vexo.device.storage.config.get");
    int n = cJSON_GetArraySize(r);
    cJSON_Delete(r);
    return n;
  }
};
inline fulldbl::FullDouble* NotifyTest::dbl = nullptr;

}  // namespace notifyfix
