#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem/mem_pool.h"
#include "base/time/service_time.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_links.h"
#include "cloud/log/log_forward.h"
#include "cloud/log/log_serv.h"
#include "cloud/log/log_serv_internal.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/tests/cmmod_test_util.h"
#include "dp_fixture.h"
#include "hook_doubles.h"
#include "mqtt_broker_fixture.h"
#include "platform/tests/scratch_dir.h"

using namespace gwtest;
using namespace dpfix;

namespace {

const char* kLocalKey = "0123456789abcdef";

int mqc_app_resolve_local(const char*, uint32_t* addr) {
  *addr = htonl(INADDR_LOOPBACK);
  return 0;
}
uint32_t mqc_app_no_wait(uint32_t) {
  return 0;
}

std::mutex g_mu;
std::vector<std::string> g_up;  // decoded texts the cloud received from the device

void cloud_recv(const uint8_t* d, uint32_t n) {
  char* text = nullptr;
  if (envelope_parse(PACK_SRC_MQTT, "2.2", kLocalKey, d, n, &text) != 0) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_up.emplace_back(std::string("raw:") + std::string((const char*)d, n));
    return;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  g_up.emplace_back(text);
  Free(text);
}

bool got(const std::string& needle) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (auto& s : g_up)
    if (s.find(needle) != std::string::npos) return true;
  return false;
}

// The records the handlers write go to a key-value store: one for the whole test binary.
bool mqc_app_kv_ready() {
  static bool ready = [] {
    const uint8_t key[16] = {4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5, 0};
    return ws_db_init((gwtest::scratch_dir("gw_mqc_app_kv") + "/").c_str(), key, sizeof key) == 0;
  }();
  return ready;
}

struct App : ::testing::Test {
  Device d;
  std::unique_ptr<Mosquitto> mq;
  MQTT_CLIENT_S* cloud = nullptr;

  void SetUp() override {
    ASSERT_TRUE(mqc_app_kv_ready());
    install(d);
    hook_calls().clear();
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_up.clear();
    }
    mq = std::make_unique<Mosquitto>("gw1", sdk_md5_mid16("seckey-of-gw1"));
    GW_VIEW_S v = gw_view_get();
    snprintf(v.mq_url, sizeof v.mq_url, "broker.test");
    v.mqs_url[0] = 0;
    v.mq_port = mq->port;
    gw_view_set(&v);
    mqtt_set_resolver(mqc_app_resolve_local);
    mqtt_set_backoff_random(mqc_app_no_wait);
    mqtt_set_response_timeout_ms(2000);
    smart_frame_init();
    mqc_app_release();  // a client another test started (activation) is not this broker's
    gw_mqc_install();
    ASSERT_EQ(mqc_app_init(0), 0);
    ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
    const char* hosts[] = {"broker.test"};
    MQ_CLIENT_IF_S ci{"smart/device/out/gw1", "cloud-1", "cloud", "cloudpw"};
    ASSERT_EQ(create_mqtt_hand(hosts, 1, mq->port, 0, &ci, 60, cloud_recv, &cloud), 0);
    mqtt_add_topic_without_subcribe(cloud, "log/log_seq/gw1");
    mqtt_client_start(cloud, "cloud");
    ASSERT_TRUE(wait_until([&] { return get_mqtt_conn_stat(cloud) == 1; }));
  }
  void TearDown() override {
    mqc_app_release();
    if (cloud) mqtt_client_release(cloud);
    mqtt_set_response_timeout_ms(0);
    mqtt_set_backoff_random(nullptr);
    mqtt_set_resolver(nullptr);
    cmmod_drain();
  }
  void send_cmd(int32_t pro, const char* data, uint32_t seq = 1) {
    uint8_t* f = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(envelope_pack(PACK_SRC_MQTT, "2.2", kLocalKey, data, pro, seq, sdk_time_s(), &f, &n),
              0);
    ASSERT_EQ(mqtt_publish_async(cloud, "smart/device/in/gw1", 1, f, n, 5, nullptr, nullptr), 0);
    Free(f);
  }
};

TEST_F(App, ConnectsAsTheDeviceAndDispatchesCommands) {
  std::string log = mq->log();
  EXPECT_NE(log.find("as gw1 (p1, c1, k60, u'gw1')"), std::string::npos) << log;
  EXPECT_EQ(hook_calls().count("iot_register_extra_mqt_cb"), 1u);
  send_cmd(PRO_CMD, R"({"dps":{"1":true,"2":42}})");
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lk(seen().mu);
    return !seen().obj.empty();
  }));
  {
    std::lock_guard<std::mutex> lk(seen().mu);
    EXPECT_EQ(seen().obj[0], "1 0 - | 1:0:1 2:1:42");
  }
  // sigQry is answered with protocol 23; a message without "t" is dropped.
  send_cmd(PRO_MQ_DATA_REQ, R"({"reqType":"sigQry"})", 2);
  ASSERT_TRUE(wait_until([] { return got(R"("protocol":23)"); }));
  EXPECT_TRUE(got(R"({"reqType":"sigQry","data":{"signal":)"));
  // A frame with a flipped bit or a wrong key reaches no handler.
  uint8_t* f = nullptr;
  uint32_t n = 0;
  envelope_pack(PACK_SRC_MQTT, "2.2", kLocalKey, R"({"dps":{"1":false}})", PRO_CMD, 3, 1, &f, &n);
  f[n - 1] ^= 1;
  mqtt_publish_async(cloud, "smart/device/in/gw1", 1, f, n, 5, nullptr, nullptr);
  Free(f);
  envelope_pack(PACK_SRC_MQTT, "2.2", "ffffffffffffffff", R"({"dps":{"1":false}})", PRO_CMD, 4, 1,
                &f, &n);
  mqtt_publish_async(cloud, "smart/device/in/gw1", 1, f, n, 5, nullptr, nullptr);
  Free(f);
  send_cmd(PRO_CMD, R"({"dps":{"2":43}})", 5);
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lk(seen().mu);
    return seen().obj.size() >= 2;
  }));
  std::lock_guard<std::mutex> lk(seen().mu);
  ASSERT_EQ(seen().obj.size(), 2u);
  EXPECT_EQ(seen().obj[1], "1 0 - | 2:1:43");
}

// Publishers on other threads (the log service on "cmmod", the camera side) may be inside a
// publish when the client is released: it is freed only after their last use.
TEST_F(App, ReleaseWaitsForPublishersInsideAPublish) {
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::vector<std::thread> publishers;
  const std::string topic = "smart/device/out/gw1";
  for (int i = 0; i < 3; ++i)
    publishers.emplace_back([&] {
      static const std::vector<uint8_t> data(48 * 1024, 1);
      while (!stop)
        if (mqc_custom_pub_async(data.data(), data.size(), topic.c_str(), 0, 0, nullptr, nullptr) ==
            0)
          published++;
    });
  ASSERT_TRUE(wait_until([&] { return published.load() > 100; }));
  mqc_app_release();  // under ASan a client freed under a publisher is a use after free
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_EQ(nullptr, mqc_app_client());
  EXPECT_EQ(OPRT_MQ_OFFLINE,
            mqc_custom_pub_async((const uint8_t*)"x", 1, topic.c_str(), 0, 0, nullptr, nullptr));
}

TEST_F(App, ReportsAreAcknowledgedAndResentAfterBrokerRestart) {
  OBJ_DP_S dp{1, PROP_BOOL, {}, 0};
  dp.value.dp_bool = 1;
  ASSERT_EQ(dev_report_dp_json_async(nullptr, &dp, 1, 0), 0);
  ASSERT_TRUE(
      wait_until([] { return got(R"("protocol":4)") && got(R"("data":{"dps":{"1":true}})"); }));
  ASSERT_TRUE(wait_until([&] { return d.pv(1) == PV_STAT_CLOUD; }));

  mq->kill_broker();
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 0; }));
  OBJ_DP_S v{2, PROP_VALUE, {}, 0};
  v.value.dp_value = 33;
  EXPECT_EQ(dev_report_dp_json_async(nullptr, &v, 1, 0), OPRT_MQ_OFFLINE);
  EXPECT_EQ(d.pv(2), PV_STAT_LOCAL);
  ASSERT_TRUE(mq->start());
  // After the reconnect the synchronisation pass resends what was not acknowledged.
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
  ASSERT_TRUE(wait_until([&] { return get_mqtt_conn_stat(cloud) == 1; }));
  ASSERT_TRUE(wait_until([] { return got(R"("data":{"dps":{"2":33}})"); }, 30000));
  ASSERT_TRUE(wait_until([&] { return d.pv(2) == PV_STAT_CLOUD; }));
}

// Protocol 41 takes the daylight-saving table into the activation record, writes the record to
// the store (so the next start has it) and puts the table into effect; one over 256 characters,
// or none, changes nothing.
TEST_F(App, DaylightSavingTableIsKept) {
  const char* table = "[[1711846800,1729990800]]";
  GW_ACTV_IF_S before{};
  gw_get_actv_copy(&before);
  before.s_time_z[0] = 0;
  ASSERT_EQ(wd_gw_actv_if_write(&before), 0);
  uni_set_dst_intervals(nullptr, 0);
  send_cmd(PRO_SUMMER_TABLE, (std::string(R"({"dstIntervals":)") + table + "}").c_str());
  ASSERT_TRUE(wait_until([&] {
    GW_ACTV_IF_S stored{};
    return wd_gw_actv_if_read(&stored) == 0 && !strcmp(stored.s_time_z, table);
  }));
  gw_cntl_rec_lock();
  EXPECT_STREQ(get_gw_cntl()->gw_actv.s_time_z, table);
  gw_cntl_rec_unlock();
  EXPECT_TRUE(wait_until([] { return uni_is_in_dst(1720000000) == 1; }));
  EXPECT_EQ(uni_is_in_dst(1729990801), 0);
  std::string longer = "[";
  for (int i = 0; i < 12; i++) longer += std::string(i ? "," : "") + "[1711846800,1729990800]";
  longer += "]";
  send_cmd(PRO_SUMMER_TABLE, (R"({"dstIntervals":)" + longer + "}").c_str(), 2);
  send_cmd(PRO_SUMMER_TABLE, R"({"other":1})", 3);
  send_cmd(PRO_MQ_DATA_REQ, R"({"reqType":"sigQry"})", 4);  // after the two, in order
  ASSERT_TRUE(wait_until([] { return got(R"("protocol":23)"); }));
  gw_cntl_rec_lock();
  EXPECT_STREQ(get_gw_cntl()->gw_actv.s_time_z, table);
  gw_cntl_rec_unlock();
  GW_ACTV_IF_S stored{};
  ASSERT_EQ(wd_gw_actv_if_read(&stored), 0);
  EXPECT_STREQ(stored.s_time_z, table);
  uni_set_dst_intervals(nullptr, 0);
}

TEST_F(App, RawReportWaitsForItsAcknowledgement) {
  const uint8_t raw[] = {0, 1, 2, 3};
  EXPECT_EQ(dev_report_dp_raw_sync(nullptr, 5, raw, 4, 5, 0), 0);
  EXPECT_TRUE(wait_until([] { return got(R"("data":{"dps":{"5":"AAECAw=="}})"); }));
  EXPECT_EQ(d.pv(5), PV_STAT_CLOUD);
}

TEST_F(App, LogSequencesSpoolOfflineWithinTheLimitAndUploadWhenBack) {
  char tmpl[] = "/tmp/gw_logserv_XXXXXX";
  std::string dir = std::string(mkdtemp(tmpl)) + "/";
  log_serv_reset_for_restart();
  gw_log_install();
  ASSERT_EQ(log_serv_init(nullptr, dir.c_str()), 0);
  mq->kill_broker();
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 0; }));
  // 600-character texts: one per 1024-byte file; the 17th file is never made.
  for (int i = 0; i < 18; i++) {
    std::string t = "seq-" + std::to_string(i) + " | " + std::string(600, 'x');
    log_serv_post_seq_text(t.c_str());
  }
  uint32_t mx = 0, first = 0, last = 0;
  log_serv_counters(&mx, &first, &last);
  EXPECT_EQ(mx, 16u);
  struct stat st;
  EXPECT_EQ(stat((dir + "logseq15").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1024);
  EXPECT_NE(stat((dir + "logseq16").c_str(), &st), 0);
  FILE* f = fopen((dir + "log_seq_stat").c_str(), "rb");
  char buf[65] = {};
  ASSERT_TRUE(f);
  EXPECT_EQ(fread(buf, 1, 64, f), 64u);
  fclose(f);
  EXPECT_STREQ(buf, R"({"max":16,"last":15,"first":0})");
  ASSERT_TRUE(mq->start());
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
  ASSERT_TRUE(wait_until([&] { return get_mqtt_conn_stat(cloud) == 1; }));
  for (int i = 0; i < 40 && mx; i++) {
    log_serv_sync_now();
    log_serv_counters(&mx, &first, &last);
  }
  EXPECT_EQ(mx, 0u);
  EXPECT_TRUE(wait_until([] { return got("raw:seq-0 | ") && got("raw:seq-15 | "); }));
  EXPECT_FALSE(got("raw:seq-16 | "));
  Mosquitto::run({"rm", "-rf", dir});
}

// Booking the wake-up topic opens the "lowpower" log sequence; each of its errors reaches the
// online log service at once. Offline nothing is booked.
TEST_F(App, WakeUpTopicOpensALowPowerSequenceWhoseErrorsArePosted) {
  char tmpl[] = "/tmp/gw_lowpower_XXXXXX";
  std::string dir = std::string(mkdtemp(tmpl)) + "/";
  log_serv_reset_for_restart();
  gw_log_install();
  ASSERT_EQ(log_serv_init(nullptr, dir.c_str()), 0);
  ASSERT_EQ(mqc_book_wakeup_topic(), 0);
  LOG_SEQ_S* seq = mqc_lowpower_log_seq();
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(mqc_book_wakeup_topic(), 0);
  EXPECT_EQ(mqc_lowpower_log_seq(), seq);  // one sequence, however often it is booked
  LOG_SEQ_DATA_S ev{};
  ev.id = 1;
  ev.type = LOG_SEQ_INT;
  ev.val.i = 7;
  for (int i = 0; i < 2; i++) {  // the same error twice: both posted
    ASSERT_EQ(insert_error_log_seq(seq, &ev), 0);
    for (int k = 0; k < 20; k++) log_serv_sync_now();
    reset_log_seq(seq);
  }
  EXPECT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lk(g_mu);
    int n = 0;
    for (auto& s : g_up) n += s.find("raw:lowpower") != std::string::npos;
    return n >= 2;
  }));
  mq->kill_broker();
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 0; }));
  EXPECT_EQ(mqc_book_wakeup_topic(), OPRT_MQ_OFFLINE);
  Mosquitto::run({"rm", "-rf", dir});
}

// Real-time log lines taken from the cloud side's subscription, raw.
std::vector<std::string> g_rlog;
void rlog_recv(const uint8_t* d, uint32_t n) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_rlog.emplace_back(reinterpret_cast<const char*>(d), n);
}
bool rlog_has(const std::string& needle) {
  std::lock_guard<std::mutex> lk(g_mu);
  for (auto& s : g_rlog)
    if (s.find(needle) != std::string::npos) return true;
  return false;
}

// The log's sink runs under the log's mutex; a line the MQTT client logs while it cannot send
// (the link is down) must neither hang the logging thread nor come back as a forwarded line.
TEST_F(App, RealtimeLogForwardsLinesWhileTheRequestLastsAndSurvivesALinkDown) {
  char tmpl[] = "/tmp/gw_rlog_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  log_serv_reset_for_restart();
  gw_log_install();
  ASSERT_EQ(log_serv_init(nullptr, dir.c_str()), 0);
  const char* hosts[] = {"broker.test"};
  MQ_CLIENT_IF_S ci{"log/realtime/gw1", "cloud-rlog", "cloud", "cloudpw"};
  MQTT_CLIENT_S* watcher = nullptr;
  ASSERT_EQ(create_mqtt_hand(hosts, 1, mq->port, 0, &ci, 60, rlog_recv, &watcher), 0);
  mqtt_client_start(watcher, "rlog");
  ASSERT_TRUE(wait_until([&] { return get_mqtt_conn_stat(watcher) == 1; }));

  // The request lasts long enough for a broker restart on a loaded machine (4 s was overrun).
  const uint32_t until = sdk_time_s() + 12;
  std::string req = R"({"protocol":55,"t":1,"data":{"reqType":"mqttRLog","data":{"ts":)" +
                    std::to_string(until) + "}}}";
  cJSON* root = cJSON_Parse(req.c_str());
  ASSERT_EQ(log_serv_handle_mqtt_req(root), 0);
  cJSON_Delete(root);
  PR_ERR("realtime probe %d", 1);
  EXPECT_TRUE(wait_until([] { return rlog_has("realtime probe 1"); }));

  // Link down: the forwarder's publish fails and logs; logging goes on.
  mq->kill_broker();
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 0; }));
  for (int i = 0; i < 20; i++) PR_ERR("realtime while down %d", i);
  ASSERT_TRUE(mq->start());
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
  ASSERT_TRUE(wait_until([&] { return get_mqtt_conn_stat(watcher) == 1; }));
  PR_ERR("realtime probe %d", 2);
  EXPECT_TRUE(wait_until([] { return rlog_has("realtime probe 2"); }));
  EXPECT_FALSE(rlog_has("mqtt is close"));

  // Once the request's time is over, lines stay on the device.
  bool stopped = false;
  for (int i = 0; !stopped && sdk_time_s() <= until + 10; i++) {
    std::string marker = "realtime after " + std::to_string(i);
    PR_ERR("%s", marker.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopped = !rlog_has(marker);
  }
  EXPECT_TRUE(stopped);
  log_forward_stop();  // joined before the client goes: a slow timer may not have run yet
  mqtt_client_release(watcher);
  Mosquitto::run({"rm", "-rf", dir});
}

TEST(AppRegistration, TableIsBoundedAndLowPowerPackets) {
  mqc_app_release();
  int calls = 0;
  static int* pc = &calls;
  for (int i = 0; i < MQC_MAX_HANDLERS; i++) EXPECT_EQ(mqc_app_register_cb(1000 + i, nullptr), 0);
  EXPECT_EQ(mqc_app_register_cb(9999, [](cJSON*) { return (*pc)++, 0; }), -2);
  mqc_app_release();
  uint8_t buf[9];
  uint32_t n = 8;
  EXPECT_EQ(mqc_get_wakeup_data(buf, &n), -2);
  n = 9;
  ASSERT_EQ(mqc_get_wakeup_data(buf, &n), 0);
  EXPECT_EQ(buf[0], 0x30);
  EXPECT_EQ(buf[1], 0x07);
  EXPECT_EQ(buf[4], 'w');
  EXPECT_EQ(mqc_upgd_progress_rept_v41(101, nullptr, 1), -2);
}

}  // namespace
