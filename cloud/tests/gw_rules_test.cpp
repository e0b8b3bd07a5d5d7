// Pure rules of the gateway record: hash map, network status, reset choices, AP name,
// download percentages, token split and the device table's binding limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/gw/activation.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/gw/upgrade.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/hash_map.h"

namespace {

TEST(HashMap, VectorsAndChains) {
  EXPECT_EQ(0xD24E99D4u, hash_map_hash("abc"));
  EXPECT_EQ(3u, hash_map_hash("abc") % 5);
  EXPECT_EQ(0u, hash_map_hash("") % 5);
  HASH_MAP_S* m = hash_map_create(5, nullptr, nullptr);
  ASSERT_NE(nullptr, m);
  int a = 1, b = 2;
  ASSERT_EQ(0, hash_map_put(m, "k", &a));
  ASSERT_EQ(0, hash_map_put(m, "k", &b));
  void* v = nullptr;
  ASSERT_EQ(0, hash_map_get(m, "k", &v));
  EXPECT_EQ(&b, v);  // the later put wins
  EXPECT_EQ(-2, hash_map_remove(m, "absent", nullptr));
  EXPECT_EQ(0, hash_map_remove(m, "k", &b));
  ASSERT_EQ(0, hash_map_get(m, "k", &v));
  EXPECT_EQ(&a, v);
  EXPECT_EQ(0, hash_map_remove(m, "k", nullptr));
  EXPECT_EQ(-2, hash_map_get(m, "k", &v));
  hash_map_destroy(m);
  EXPECT_EQ(nullptr, hash_map_create(0, nullptr, nullptr));
}

TEST(NetworkStatus, Table) {
  struct Case {
    uint8_t ext;
    int mode;
    uint8_t nc_tp;
    int sta;
    int mqtt;
    uint8_t want;
    int reduced;
  } cases[] = {
      {0, 2, 6, 6, 1, 2, 1},                          // no identity overrides the radio
      {6, 2, 6, 6, 1, 9, 1},                          // failed for good: no cloud to post to
      {8, 2, 6, 6, 1, 13, 1}, {2, 0, 6, 6, 0, 0, 0},  // refused; low power
      {2, 2, 0, 6, 0, 0, 0},  {2, 1, 6, 6, 0, 1, 0},  // sniffer
      {2, 2, 1, 6, 0, 1, 0},  {2, 3, 2, 6, 0, 2, 1},  // AP provisioning
      {2, 3, 6, 6, 0, 3, 1},                          // AP only
      {2, 4, 6, 6, 0, 4, 1},  {2, 4, 6, 6, 1, 8, 2}, {2, 2, 6, 4, 0, 5, 0},  // connecting
      {2, 4, 6, 4, 0, 3, 1},  {2, 2, 6, 6, 0, 6, 1}, {2, 2, 6, 6, 1, 7, 2}, {7, 2, 6, 6, 0, 10, 2},
  };
  for (const auto& c : cases) {
    uint8_t st = gw_nw_status_compute(c.ext, c.mode, c.nc_tp, c.sta, c.mqtt);
    EXPECT_EQ(c.want, st) << int(c.ext) << " " << c.mode << " " << int(c.nc_tp);
    EXPECT_EQ(c.reduced, gw_nw_status_reduce(st)) << int(st);
  }
}

// An MQTT change hands the callback 11 or 12 and nothing else: the network status it moves
// (7 and back) is told by the 5 s poll, not at once.
std::vector<int> g_told;
void record_status(int st) {
  g_told.push_back(st);
}

TEST(NetworkStatus, MqttChangeTellsOnlyItsOwnCode) {
  GW_CNTL_S* g = get_gw_cntl();
  const GW_NW_STAT_CB before = g->nw_stat_cb.load();
  const int ext = get_gw_ext_stat();
  g->nw_stat_cb = record_status;
  g_told.clear();
  // Two different computed statuses: a poll at either change would report one of them.
  set_gw_ext_stat(EXT_STAT_NO_IDENTITY);
  EXPECT_EQ(0, gw_report_mqtt_stat(1));
  set_gw_ext_stat(EXT_STAT_CLOUD_FAILED);
  EXPECT_EQ(0, gw_report_mqtt_stat(0));
  EXPECT_EQ((std::vector<int>{STAT_MQTT_ONLINE, STAT_MQTT_OFFLINE}), g_told);
  g->nw_stat_cb = before;
  set_gw_ext_stat(ext);
}

TEST(ResetChoice, Table) {
  struct Case {
    uint8_t wf_cfg_mode, unact, sel;
    int remote;
    uint8_t nc_tp, md, want_nc, want_md;
  } cases[] = {
      {0, 1, 0, 0, 3, 0, 1, 0},  // smart first after sniffer credentials
      {0, 0, 1, 0, 3, 0, 2, 0},  // AP first
      {0, 2, 2, 0, 1, 0, 2, 0},  // alternate: after smart comes AP
      {0, 2, 2, 0, 2, 0, 1, 0},  // ... and after AP comes smart
      {0, 2, 2, 0, 6, 0, 2, 0},  // stored credentials with alternate: AP
      {2, 1, 0, 0, 6, 0, 6, 1},  // kept configuration, local: only md changes
      {2, 0, 1, 0, 6, 0, 6, 2}, {2, 1, 0, 1, 6, 0, 1, 0},  // remote clears
  };
  for (const auto& c : cases) {
    uint8_t nc = c.nc_tp, md = c.md;
    ASSERT_EQ(0, gw_wf_reset_choose(c.wf_cfg_mode, c.unact, c.sel, c.remote, &nc, &md));
    EXPECT_EQ(c.want_nc, nc) << int(c.wf_cfg_mode) << int(c.unact) << int(c.sel) << c.remote;
    EXPECT_EQ(c.want_md, md) << int(c.wf_cfg_mode) << int(c.unact) << int(c.sel) << c.remote;
  }
  uint8_t nc = 0, md = 0;
  EXPECT_EQ(-1, gw_wf_reset_choose(4, 0, 0, 0, &nc, &md));
}

TEST(SoftAp, NameFromMac) {
  const uint8_t mac[6] = {0, 1, 2, 3, 0xA1, 0xB2};
  char out[33];
  ASSERT_EQ(0, gw_soft_ap_name("", mac, out));
  EXPECT_STREQ("Lumavista-A1B2", out);
  ASSERT_EQ(0, gw_soft_ap_name("Door", mac, out));
  EXPECT_STREQ("Door-A1B2", out);
  EXPECT_EQ(-1, gw_soft_ap_name("", nullptr, out));
}

TEST(Upgrade, PercentAndTypes) {
  EXPECT_EQ(0u, gw_upgrade_percent(0, 1000));
  EXPECT_EQ(49u, gw_upgrade_percent(500, 1000));
  EXPECT_EQ(98u, gw_upgrade_percent(1000, 1000));  // capped until the digest is checked
  EXPECT_EQ(49u, gw_upgrade_percent(2147483647u, 4294967295u));  // no overflow near 4 GiB
  EXPECT_EQ(98u, gw_upgrade_percent(4294967295u, 4294967295u));
  EXPECT_EQ(9, get_cloud_fw_tp(1));
  EXPECT_EQ(4, get_local_fw_tp(1));
  EXPECT_EQ(-1, get_cloud_fw_tp(7));
}

TEST(TokenBind, SplitAndRefusals) {
  GW_CNTL_S* g = get_gw_cntl();
  g->gw_wsm.nc_tp = 6;
  EXPECT_EQ(-1, gw_user_token_bind("AYabcd1234wxyz123"));  // 17 characters
  EXPECT_EQ(-2, gw_user_token_bind(nullptr));
  EXPECT_EQ(-2, gw_user_token_bind("AYab\"d1234wxyz"));  // would break URL and JSON
  gw_user_token_bind("AYabcd1234wxyz");  // the post fails without cmmod: fields still set
  EXPECT_STREQ("AY", g->gw_wsm.region);
  EXPECT_STREQ("abcd1234", g->gw_wsm.token);
  EXPECT_STREQ("wxyz", g->gw_wsm.reg_key);
}

TEST(DstTable, Limits) {
  EXPECT_EQ(0, gw_load_sum_time_zone_tbl("[[1,2],[3,4],\"x\"]"));
  EXPECT_EQ(-2, gw_load_sum_time_zone_tbl("[[1,2],[1,2],[1,2],[1,2],[1,2],[1,2],[1,2]]"));
  EXPECT_EQ(-802, gw_load_sum_time_zone_tbl("[[1,2]"));
  EXPECT_EQ(-2, gw_load_sum_time_zone_tbl(""));
}

std::string schema_of(int n, const char* extra = "") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(i + 1) + ",\"mode\":\"rw\"" + extra +
         ",\"property\":{\"type\":\"bool\"}}";
  }
  return s + "]";
}

TEST(DeviceTable, BindLimitsRebindAndUnbind) {
  gw_dev_table_use_only(nullptr);
  DEV_DESC_IF_S d{};
  std::strcpy(d.id, "devA");
  EXPECT_EQ(-929, __gw_lc_bind_device(&d, "[]"));
  EXPECT_EQ(-929, __gw_lc_bind_device(&d, schema_of(255).c_str()));
  // Braces inside a name do not count as objects.
  ASSERT_EQ(0, __gw_lc_bind_dev_not_attach_dp(&d));
  ASSERT_EQ(0, __gw_lc_bind_device(&d, schema_of(254, ",\"name\":\"{x}\"").c_str()));
  DEV_CNTL_S* r = get_dev_cntl("devA");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1u, r->attach_dp);
  EXPECT_EQ(254, r->dp_num);
  // Already attached: kept as it is.
  EXPECT_EQ(0, __gw_lc_bind_device(&d, schema_of(1).c_str()));
  EXPECT_EQ(254, get_dev_cntl("devA")->dp_num);
  EXPECT_EQ(0, gw_lc_unbind_device("devA"));
  EXPECT_EQ(nullptr, get_dev_cntl("devA"));
  __tmm_dev_delete(nullptr);  // the deferred free
  EXPECT_EQ(0, gw_lc_unbind_device("devA"));
}

}  // namespace
