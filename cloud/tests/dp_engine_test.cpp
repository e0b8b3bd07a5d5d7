#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "cloud/dp/dp_engine.h"
#include "cloud/dp/dp_internal.h"
#include "cloud/dp/dp_report.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_api.h"
#include "dp_fixture.h"
#include "hook_doubles.h"

using namespace dpfix;

namespace {

struct Engine : ::testing::Test {
  Device d;
  void SetUp() override {
    install(d);
    hook_calls().clear();
    smart_frame_init();
  }
  void run(const char* json, uint8_t src = DP_CMD_MQ) {
    SF_GW_DEV_CMD_S c{src, cJSON_Parse(json)};
    ASSERT_NE(c.cmd_js, nullptr) << json;
    sf_handle_dev_cmd(&c);
  }
  std::vector<std::string> obj() {
    std::lock_guard<std::mutex> lk(seen().mu);
    return seen().obj;
  }
};

TEST_F(Engine, CommandKeepsOnlyValidMembers) {
  run(R"({"dps":{"1":true,"200":5,"300":1,"2":101,"101":"zzz","x":1,"3":"hi"},"ctype":7})");
  ASSERT_EQ(obj().size(), 1u);
  // 200 unknown, 300 no DP id, 2 out of range, bad enum name: dropped, not zeroed.
  EXPECT_EQ(obj()[0], "1 0 - | 1:0:1 3:2:hi");
  run(R"({"dps":{"5":"AAECAw==","2":50},"devId":"GW1"})", DP_CMD_LAN);
  EXPECT_EQ(obj()[1], "0 0 - | 2:1:50");
  std::lock_guard<std::mutex> lk(seen().mu);
  ASSERT_EQ(seen().raw.size(), 1u);
  EXPECT_EQ(seen().raw[0], std::string("5:") + std::string("\x00\x01\x02\x03", 4));
}

// A bitmap is 32 bits: -1 or 2^32 is no bitmap (it was cast, undefined, to one).
TEST_F(Engine, BitmapOutside32BitsIsDropped) {
  run(R"({"dps":{"6":-1,"1":true}})");
  run(R"({"dps":{"6":4294967296,"1":false}})");
  ASSERT_EQ(obj().size(), 2u);
  for (const auto& o : obj()) EXPECT_EQ(o.find(" 6:"), std::string::npos) << o;
}

TEST_F(Engine, UnchangedCommandAnswersAtOnceAndCtype3CallsBackFirst) {
  d.dp(1)->pv_stat = PV_STAT_CLOUD;
  d.dp(1)->prop.prop_bool.value = 1;
  run(R"({"dps":{"1":true}})");
  EXPECT_EQ(hook_calls().count("lan_dp_sata_report"), 1u);
  EXPECT_EQ(obj().size(), 1u);
  // Never reported: not "unchanged".
  d.dp(2)->pv_stat = PV_STAT_INVALID;
  run(R"({"dps":{"2":0}})");
  EXPECT_EQ(hook_calls().count("lan_dp_sata_report"), 1u);
  // Commands do not change the stored value or the state.
  EXPECT_EQ(d.dp(2)->pv_stat, PV_STAT_INVALID);
  hook_calls().clear();
  run(R"({"dps":{"1":true},"ctype":3})");
  std::vector<std::string> names = hook_calls().names();
  ASSERT_GE(names.size(), 1u);
  EXPECT_EQ(names.back(), "lan_dp_sata_report");  // the answer comes after the callback
  EXPECT_EQ(obj().size(), 3u);
}

TEST_F(Engine, Queries) {
  cJSON* ids = cJSON_Parse("[]");
  EXPECT_EQ(sf_respone_obj_dp_query(nullptr, ids), 0);
  EXPECT_EQ(sf_respone_obj_dp_query(nullptr, nullptr), -2);
  cJSON* cids = cJSON_Parse(R"(["sub1","sub2"])");
  cJSON* two = cJSON_Parse("[1,2]");
  EXPECT_EQ(sf_respone_obj_dp_query(cids, two), 0);
  {
    std::lock_guard<std::mutex> lk(seen().mu);
    EXPECT_EQ(seen().qry, (std::vector<std::string>{"gw1 0", "sub1 2", "sub2 2"}));
  }
  // Without "cid" the gateway's own device must be in the table.
  GW_VIEW_S v = gw_view_get();
  snprintf(v.dev_id, sizeof v.dev_id, "gw-unknown");
  gw_view_set(&v);
  EXPECT_EQ(sf_respone_obj_dp_query(nullptr, two), -1);
  install(d);  // back to gw1, seen lists cleared
  EXPECT_EQ(sf_respone_obj_dp_query(nullptr, two), 0);
  std::lock_guard<std::mutex> lk(seen().mu);
  EXPECT_EQ(seen().qry, (std::vector<std::string>{"gw1 2"}));
  cJSON_Delete(ids);
  cJSON_Delete(cids);
  cJSON_Delete(two);
}

TEST_F(Engine, ReportVerificationAndChangeFilter) {
  // MQTT is offline here: an object report that needs sending fails with -916 and the DPs
  // wait in state 1 for the synchronisation pass.
  struct Case {
    const char* dps;
    int rc;
    uint8_t id;
    uint8_t state;
  } cases[] = {
      {R"({"1":true})", OPRT_MQ_OFFLINE, 1, PV_STAT_LOCAL},
      {R"({"2":101})", 0, 2, PV_STAT_INVALID},        // out of range: dropped
      {R"({"3":"toolong"})", 0, 3, PV_STAT_INVALID},  // over maxlen
      {R"({"101":"zz"})", 0, 101, PV_STAT_INVALID},   // not a name
      {R"({"7":true})", 0, 7, PV_STAT_INVALID},       // write-only
      {R"({"5":"AA=="})", 0, 5, PV_STAT_INVALID},     // raw in an object report
      {R"({"42":1})", 0, 42, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, c.dps, 0), c.rc) << c.dps;
    if (DP_CNTL_S* dp = d.dp(c.id)) {
      EXPECT_EQ(dp->pv_stat, c.state) << c.dps;
    }
  }
  // Acknowledged and unchanged: nothing to send, unless forced or a trigger DP.
  d.dp(1)->pv_stat = PV_STAT_CLOUD;
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), 0);
  EXPECT_EQ(d.dp(1)->pv_stat, PV_STAT_CLOUD);
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 1), OPRT_MQ_OFFLINE);
  d.dp(8)->pv_stat = PV_STAT_CLOUD;
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"8":false})", 0), OPRT_MQ_OFFLINE);
  // No network at all: the station has no address.
  hook_calls().set_result("wf_station_stat_get", -1);
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":7})", 0), -906);
  EXPECT_EQ(d.dp(2)->pv_stat, PV_STAT_LOCAL);
  EXPECT_EQ(d.dp(2)->prop.prop_value.value, 7);
  // Device not in the table, or not bound.
  EXPECT_EQ(sf_obj_dp_report_async("nobody", R"({"1":true})", 0), -901);
  d.dev->dev_if.bind = 0;
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), -910);
  d.dev->dev_if.bind = 1;
}

// Raw and statistics reports are events: one that never reached the broker (MQTT offline, no
// network) is over, state 3, whatever the caller's retransmission choice.
TEST_F(Engine, RawAndStatReportsFailingBeforePublishingAreDone) {
  const uint8_t data[] = {0, 1, 2, 3};
  for (int net : {1, 0}) {
    if (!net) hook_calls().set_result("wf_station_stat_get", -1);
    const int rc = net ? OPRT_MQ_OFFLINE : -906;
    for (uint8_t retrans : {0, 1}) {
      d.dp(5)->pv_stat = PV_STAT_LOCAL;
      EXPECT_EQ(sf_raw_dp_report_sync(nullptr, 5, data, 4, 2, retrans), rc);
      EXPECT_EQ(d.pv(5), PV_STAT_CLOUD) << "raw, net " << net << " retrans " << (int)retrans;
      d.dp(9)->pv_stat = PV_STAT_LOCAL;
      EXPECT_EQ(sf_stat_dp_report_sync(nullptr, R"({"9":12})", "1700000000", 2, retrans), rc);
      EXPECT_EQ(d.pv(9), PV_STAT_CLOUD) << "stat, net " << net << " retrans " << (int)retrans;
      EXPECT_EQ(d.dp(9)->prop.prop_value.value, 12);
    }
  }
}

// A raw value is passed as it comes, string or not; only the DP's kind is checked.
TEST_F(Engine, RawReportPassesAValueThatIsNoString) {
  int sent = 0;
  EXPECT_EQ(__sf_dp_report_aysnc(nullptr, 0, DP_FILTER_RAW, R"({"5":17})", nullptr, 1, 2, nullptr,
                                 nullptr, &sent),
            OPRT_MQ_OFFLINE);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(d.pv(5), PV_STAT_CLOUD);
}

// The sync pass resends what failed and what a trigger DP still waits for; a pulse DP in
// state 2 with its value unchanged is left alone.
TEST_F(Engine, SyncPassResendsTriggerDpsWaitingForTheirAck) {
  gw_nw_status_override(2);
  gw_dev_lock();
  d.dp(8)->pv_stat = PV_STAT_ULING;  // trigger
  d.dp(1)->pv_stat = PV_STAT_ULING;  // pulse
  d.dp(2)->pv_stat = PV_STAT_LOCAL;
  d.dp(2)->prop.prop_value.value = 33;
  gw_dev_unlock();
  __tmm_dp_sync_cb();  // MQTT is offline: what was resent fails back to state 1
  EXPECT_EQ(d.pv(8), PV_STAT_LOCAL);
  EXPECT_EQ(d.pv(1), PV_STAT_ULING);
  EXPECT_EQ(d.pv(2), PV_STAT_LOCAL);
  EXPECT_EQ(d.dp(2)->prop.prop_value.value, 33);
  gw_nw_status_override(-1);
}

TEST_F(Engine, FlowControlHoldsTheDpInsideItsWindow) {
  d.dp(2)->pv_stat = PV_STAT_LOCAL;
  d.dp(2)->send = 200;
  d.dp(2)->first_t = sdk_time_s();
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":9})", 1), 0);  // skipped: nothing sent
  EXPECT_EQ(d.dp(2)->prop.prop_value.value, 0);
  d.dp(2)->first_t = sdk_time_s() - 61;
  EXPECT_EQ(sf_obj_dp_report_async(nullptr, R"({"2":9})", 1), OPRT_MQ_OFFLINE);
  EXPECT_EQ(d.dp(2)->prop.prop_value.value, 9);
}

TEST_F(Engine, PackAndWrap) {
  EXPECT_EQ(__sf_pack_local_obj_data(d.dev, 0xFFFFFFFF, 1, nullptr, 1),
            nullptr);  // nothing reportable
  d.dp(1)->pv_stat = PV_STAT_LOCAL;
  d.dp(1)->prop.prop_bool.value = 1;
  d.dp(101)->pv_stat = PV_STAT_ULING;
  d.dp(101)->prop.prop_enum.value = 2;
  char* t = __sf_pack_local_obj_data(d.dev, 0xFFFFFFFF, 1, nullptr, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, R"({"dps":{"1":true,"101":"auto"}})");
  free(t);
  Device sub("sub\"1");
  char* w = nullptr;
  ASSERT_EQ(__sf_add_devid_time_to_dpstr(sub.dev, R"({"1":true})", "123", &w), 0);
  EXPECT_STREQ(w, R"({"dps":{"1":true},"cid":"sub\"1","t":123})");
  free(w);
}

TEST_F(Engine, CompositionErrorsAndEscaping) {
  OBJ_DP_S a[2] = {};
  a[0].dpid = 1, a[0].type = PROP_BOOL, a[0].value.dp_bool = 1;
  a[1].dpid = 101, a[1].type = PROP_ENUM, a[1].value.dp_enum = 2;
  char* dps = nullptr;
  char* tm = nullptr;
  ASSERT_EQ(__dp_data_composition(nullptr, a, 2, &dps, &tm), 0);
  EXPECT_STREQ(dps, R"({"1":true,"101":"auto"})");
  EXPECT_EQ(tm, nullptr);
  cJSON_free(dps);
  struct Case {
    OBJ_DP_S dp;
    int rc;
  } cases[] = {
      {{44, PROP_BOOL, {1}, 0}, -944},
      {{2, PROP_BOOL, {1}, 0}, -945},
      {{101, PROP_ENUM, {3}, 0}, -903},
      {{1, 9, {1}, 0}, -1},
  };
  for (auto& c : cases) EXPECT_EQ(__dp_data_composition(nullptr, &c.dp, 1, &dps, nullptr), c.rc);
  EXPECT_EQ(dev_report_dp_json_async(nullptr, &cases[0].dp, 1, 0), -944);
  // A quote in a string value stays inside the string.
  OBJ_DP_S s{3, PROP_STR, {}, 77};
  s.value.dp_str = (char*)"a\",\"2\":5";
  ASSERT_EQ(__dp_data_composition(nullptr, &s, 1, &dps, &tm), 0);
  EXPECT_STREQ(dps, R"({"3":"a\",\"2\":5"})");
  EXPECT_STREQ(tm, R"({"3":77})");
  cJSON_free(dps);
  cJSON_free(tm);
}

TEST_F(Engine, SdkLooksUpADataPointAndItsProperty) {
  DP_CNTL_S* dp = vexo_iot_get_dp_cntl("gw1", 2);
  ASSERT_NE(nullptr, dp);
  EXPECT_EQ(2, dp->dp_desc.dp_id);
  DP_PROP_VALUE_U* prop = vexo_iot_get_dp_prop("gw1", 2);
  EXPECT_EQ(&dp->prop, prop);
  EXPECT_EQ(100, prop->prop_value.max);
  EXPECT_EQ(nullptr, vexo_iot_get_dp_cntl("gw1", 44));
  EXPECT_EQ(nullptr, vexo_iot_get_dp_prop("nobody", 2));
}

}  // namespace
