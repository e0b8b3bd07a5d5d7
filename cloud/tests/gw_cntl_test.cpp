// gw_cntl_init over stored records: which stores load as they are and which lead to the
// factory reset of the records (identity kept), including damaged and quoted records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/kvs/kvs.h"
#include "base/tests/base_test_util.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_control.h"
#include "cloud/gw/net_cfg.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/hooks/reset_hooks.h"
#include "cloud/log/log_seq.h"
#include "cloud/port/cmmod.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_records.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/sdk/iot_records.h"
#include "cmmod_test_util.h"
#include "hook_doubles.h"
#include "platform/tests/scratch_dir.h"

namespace {

const char kGwCntlPk[] = "pkinit0123456789";

struct Store {
  bool activated = true;
  const char* pk = kGwCntlPk;
  uint8_t nc_tp = 6;
  uint8_t md = 0;
  const char* token = "abcd1234";
  const char* hs_url = "https://h/d.json";
  const char* mq_url = "localhost";
  const char* raw_ai = nullptr;  // written instead of the activation record
  bool prod_test = false;
};

class GwCntlInit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = gwtest::scratch_dir("gw-cntl-kv") + "/";
    const uint8_t key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    ws_db_init(dir.c_str(), key, 16);
    ASSERT_EQ(0, cmmod_init());
    gw_nw_status_override(0);  // no network: the steps after init wait
  }
  static void TearDownTestSuite() {
    cmmod_barrier();
    gw_cntl_reset_for_restart();
    cmmod_quiesce();
    gw_nw_status_override(-1);
  }
  void SetUp() override {
    cmmod_barrier();  // a restart happens with no step half-way
    gw_cntl_reset_for_restart();
    kvs_format();
  }

  static void write(const Store& s) {
    GW_BASE_IF_S b{};
    std::strcpy(b.uuid, "uuidinit01234567");
    std::strcpy(b.auth_key, "AuthKeyInit0123456789abcdefABCDE");
    b.prod_test = s.prod_test;
    ASSERT_EQ(0, wd_gw_base_if_write(&b));
    GW_WSM_S w{};
    w.nc_tp = s.nc_tp;
    w.md = s.md;
    w.stat = s.activated ? GW_ACTIVED : GW_UNREGISTERED;
    std::strcpy(w.ssid, "home");
    std::snprintf(w.token, sizeof(w.token), "%s", s.token);
    ASSERT_EQ(0, wd_gw_wsm_write(&w));
    GW_DESC_IF_S d{};
    std::strcpy(d.sw_ver, "1.0.0");
    std::snprintf(d.product_key, sizeof(d.product_key), "%s", s.pk);
    std::strcpy(d.id, "vdevinit");
    ASSERT_EQ(0, wd_gw_desc_if_write(&d));
    if (s.raw_ai) {
      ASSERT_EQ(0, kvs_write("gw_ai", reinterpret_cast<const uint8_t*>(s.raw_ai),
                             static_cast<uint32_t>(std::strlen(s.raw_ai))));
    } else {
      GW_ACTV_IF_S a{};
      std::strcpy(a.key, "0123456789abcdef");
      std::strcpy(a.lckey, "fedcba9876543210");
      std::snprintf(a.hs_url, sizeof(a.hs_url), "%s", s.hs_url);
      std::snprintf(a.h_url, sizeof(a.h_url), "%s", s.hs_url);
      std::snprintf(a.mq_url, sizeof(a.mq_url), "%s", s.mq_url);
      // No pre-shared-key URL: the start fetches addresses first and, without network, waits.
      std::strcpy(a.time_z, "+01:00");
      ASSERT_EQ(0, wd_gw_actv_if_write(&a));
    }
    ASSERT_EQ(0, wd_dev_schema_write("", R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])"));
  }
  static int init(uint8_t wf_cfg_mode = 0) {
    GW_INIT_CFG_S cfg{0, wf_cfg_mode, 0, 0};
    return gw_cntl_init(&cfg, "PKINIT0123456789", "1.0.0", nullptr, 0, nullptr, 0);
  }
};

TEST_F(GwCntlInit, StoredRecordsDecideAboutTheFactoryReset) {
  struct Case {
    const char* name;
    Store s;
    bool reset;
  } cases[] = {
      {"activated, product key differs only in case", Store{}, false},
      {"quote in a stored URL", Store{.hs_url = "https://h/d.json?x=\"1\""}, false},
      {"other product key", Store{.pk = "otherpk012345678"}, true},
      {"activated without broker", Store{.mq_url = ""}, true},
      {"damaged activation record", Store{.raw_ai = "{\"key\":\"0123"}, true},
      {"provisioned kind with an SSID and no token",
       Store{.activated = false, .nc_tp = 3, .token = ""}, false},
      {"next method set", Store{.md = 1}, true},
      {"idle kind with normal mode", Store{.activated = false, .nc_tp = 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmmod_barrier();
    gw_cntl_reset_for_restart();
    kvs_format();
    write(c.s);
    ASSERT_EQ(0, init());
    GW_CNTL_S* g = get_gw_cntl();
    if (c.reset) {
      // Work state wiped to AP provisioning, descriptor rewritten, identity kept.
      EXPECT_EQ(GW_UNREGISTERED, g->gw_wsm.stat);
      EXPECT_EQ(2, g->gw_wsm.nc_tp);
      EXPECT_STREQ("PKINIT0123456789", g->gw_if.product_key);
      EXPECT_STREQ("uuidinit01234567", g->gw_base.uuid);
    } else {
      EXPECT_EQ(c.s.activated ? GW_ACTIVED : GW_UNREGISTERED, g->gw_wsm.stat);
      EXPECT_STREQ(c.s.hs_url, g->gw_actv.hs_url);
    }
  }
}

// The network-configuration sequence hands its errors to the log service (which keeps those of
// the provisioning steps in the provisioning log).
TEST_F(GwCntlInit, NetConfigSequenceReportsItsErrors) {
  write(Store{});
  ASSERT_EQ(0, init());
  LOG_SEQ_S* seq = get_gw_cntl()->nc_log_seq;
  ASSERT_NE(nullptr, seq);
  base_test::LogCapture log;
  log_set_level(LOG_LEVEL_DEBUG);  // the capture puts the level back
  LOG_SEQ_DATA_S ev{};
  ev.id = 3;
  ev.type = LOG_SEQ_INT;
  ev.val.i = -5;
  ASSERT_EQ(0, insert_error_log_seq(seq, &ev));
  EXPECT_TRUE(log.contains("write def log"));
  reset_log_seq(seq);
}

int g_reset_type = -1;
int record_reset_type(int type) {
  g_reset_type = type;
  return type;
}

// An unactivation (remote from protocol 11, or local) clears the router and the binding token,
// goes back to registered and hands the application its reset type (1 remote, 2 local).
TEST_F(GwCntlInit, UnactivationClearsTheBindingAndTellsItsType) {
  struct Case {
    int source, type;
  } cases[] = {{1, 1}, {0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    cmmod_barrier();
    gw_cntl_reset_for_restart();
    kvs_format();
    write(Store{});
    ASSERT_EQ(0, init());
    get_gw_cntl()->cbs.gw_reset_cb = record_reset_type;
    g_reset_type = -1;
    ASSERT_EQ(0, gw_unactive(c.source));
    cmmod_barrier();
    EXPECT_EQ(c.type, g_reset_type);
    GW_WSM_S w{};
    ASSERT_EQ(0, wd_gw_wsm_read(&w));
    EXPECT_EQ(GW_REGISTERED, w.stat);
    EXPECT_STREQ("", w.ssid);
    EXPECT_STREQ("", w.token);
    EXPECT_STREQ("uuidinit01234567", get_gw_cntl()->gw_base.uuid);
  }
}

// What the application hears of a reset, in order; its start with the token stored then.
std::mutex g_events_mu;
std::vector<std::string> g_events;
void reset_event(const std::string& e) {
  std::lock_guard<std::mutex> lk(g_events_mu);
  g_events.push_back(e);
}
const IOT_RESET_HOOKS_S kResetWatch = {
    [] {
      GW_WSM_S w{};
      reset_event(wd_gw_wsm_read(&w) == 0 ? std::string("starts, token ") + w.token
                                          : "starts, no work state");
    },
    [] { reset_event("failed"); },
};
int reset_cb_event(int type) {
  reset_event("reset " + std::to_string(type));
  return type;
}

// A reset holds provisioning off from when it is asked for, before it calls the cloud or wipes
// anything (a binding taken then would be wiped), to its end: the application's reset, or its
// failure, after which the gateway goes on and takes a provisioning again.
TEST_F(GwCntlInit, AResetHoldsProvisioningOffFromItsRequestToItsEnd) {
  struct Case {
    const char* name;
    bool store_lost;  // the work state cannot be read: the reset fails
    int (*ask)(int source);
    std::vector<std::string> events;
  } cases[] = {
      {"unactivation", false, gw_unactive, {"starts, token abcd1234", "reset 2"}},
      {"factory reset", false, gw_unregister, {"starts, token abcd1234", "reset 0"}},
      {"failed unactivation", true, gw_unactive, {"starts, no work state", "failed"}},
  };
  iot_reg_reset_hooks(&kResetWatch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmmod_barrier();
    gw_cntl_reset_for_restart();
    kvs_format();
    write(Store{});
    // With the store lost, mode 2's reset reads the stored work state first. The mode goes in
    // through init: the message thread reads it while this one runs.
    ASSERT_EQ(0, init(c.store_lost ? 2 : 0));
    cmmod_barrier();  // what the start posted has run: it reads the fields set below
    GW_CNTL_S* g = get_gw_cntl();
    g->cbs.gw_reset_cb = reset_cb_event;
    if (c.store_lost) {
      ASSERT_EQ(0, kvs_delete("gw_wsm"));
    }
    {
      std::lock_guard<std::mutex> lk(g_events_mu);
      g_events.clear();
    }
    ASSERT_EQ(0, c.ask(0));
    cmmod_barrier();
    std::lock_guard<std::mutex> lk(g_events_mu);
    EXPECT_EQ(c.events, g_events);
  }
  hookdbl::install();
}

TEST_F(GwCntlInit, IdentityAndProductionTest) {
  GW_INIT_CFG_S cfg{0, 0, 0, 0};
  EXPECT_EQ(-936,
            gw_cntl_init(&cfg, kGwCntlPk, "1.0.0", nullptr, 0, nullptr, 0));  // nothing stored
  EXPECT_EQ(-2, gw_cntl_init(&cfg, kGwCntlPk, "not a version", nullptr, 0, nullptr, 0));
  EXPECT_EQ(-2, gw_cntl_init(nullptr, kGwCntlPk, "1.0.0", nullptr, 0, nullptr, 0));
  Store s;
  s.prod_test = true;
  write(s);
  ASSERT_EQ(0, init());
  EXPECT_EQ(EXT_STAT_PROD_TEST, get_gw_ext_stat());
  EXPECT_EQ(0, get_gw_cntl()->gw_wsm.stat);  // nothing else loaded
}

TEST_F(GwCntlInit, NewFirmwareVersionAsksForAVersionsUpload) {
  write(Store{});
  GW_INIT_CFG_S cfg{0, 0, 0, 0};
  ASSERT_EQ(0, gw_cntl_init(&cfg, kGwCntlPk, "1.1.0", nullptr, 0, nullptr, 0));
  EXPECT_EQ(1u, get_gw_cntl()->gw_if.sync);
  EXPECT_STREQ("1.1.0", get_gw_cntl()->gw_if.sw_ver);
}

void on_sub_device_deleted(const char*) {}

// The starts with attributes: a device with modules (abi 1) and a gateway (abi 2) keep their
// attributes and the gateway's callbacks; the factory-key option set before the start holds.
TEST_F(GwCntlInit, StartsWithAttributes) {
  IOT_DEV_CBS_S cbs{};
  IOT_GW_CBS_S gw_cbs{};
  gw_cbs.gw_del_cb = on_sub_device_deleted;
  const GW_ATTACH_ATTR_T attrs[] = {{1, "2.0.1"}, {4, "0.9"}};
  EXPECT_EQ(-2, vexo_iot_wf_gw_dev_init(0, 0, &cbs, nullptr, kGwCntlPk, "1.0.0", attrs, 2));
  EXPECT_EQ(-2,
            vexo_iot_wf_soc_dev_attr_init(0, 0, nullptr, &gw_cbs, kGwCntlPk, "1.0.0", attrs, 2));

  write(Store{});
  vexo_iot_set_fk_option(1);
  ASSERT_EQ(0, vexo_iot_wf_soc_dev_attr_init(0, 0, &cbs, &gw_cbs, kGwCntlPk, "1.0.0", attrs, 2));
  vexo_iot_set_fk_option(0);
  GW_CNTL_S* g = get_gw_cntl();
  EXPECT_EQ(1, g->gw_if.abi);
  EXPECT_STREQ("1.0.0", g->gw_if.dev_sw_ver);
  ASSERT_EQ(2, g->gw_if.attr_num);
  EXPECT_STREQ("0.9", g->gw_if.attr[1].ver);
  EXPECT_EQ(on_sub_device_deleted, g->gw_cbs.gw_del_cb);
  EXPECT_EQ(1u, gw_get_fk_flag());
  GW_DESC_IF_S stored{};
  ASSERT_EQ(0, iot_wd_gw_desc_if_read(&stored));
  EXPECT_EQ(1, stored.abi);

  cmmod_barrier();
  gw_cntl_reset_for_restart();
  kvs_format();
  write(Store{});
  ASSERT_EQ(0, vexo_iot_wf_gw_dev_init(0, 0, &cbs, &gw_cbs, kGwCntlPk, "1.0.0", attrs, 1));
  EXPECT_EQ(2, g->gw_if.abi);
  EXPECT_EQ(1, g->gw_if.attr_num);
  EXPECT_EQ(0u, gw_get_fk_flag());
}

// A reset step that holds at its start until released, and the steps it is ordered with.
struct HeldReset {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, entered = false, released = false, resetting = false;
  std::vector<std::string> order;
};
HeldReset& held() {
  static HeldReset h;
  return h;
}

void on_reset_status(int status) {
  HeldReset& h = held();
  std::unique_lock<std::mutex> lk(h.mu);
  if (status != GW_STATUS_RESET || !h.armed) return;
  h.armed = false;
  h.entered = h.resetting = true;
  h.order.push_back("reset begins");
  h.cv.notify_all();
  h.cv.wait_for(lk, std::chrono::seconds(20), [&] { return h.released; });
  h.order.push_back("reset ends");
  h.resetting = false;
}

void on_command(const RECV_OBJ_DP_S* d) {
  HeldReset& h = held();
  std::lock_guard<std::mutex> lk(h.mu);
  h.order.push_back(std::string(h.resetting ? "command during reset " : "command ") +
                    std::to_string(d->dps_cnt));
}

// A data-point command that arrives while a reset step runs waits for it: both are steps of the
// one "cmmod" thread, never run side by side.
TEST_F(GwCntlInit, DataPointCommandRunsAfterAResetStepNotBesideIt) {
  write(Store{});
  IOT_DEV_CBS_S cbs{};
  cbs.gw_status_cb = on_reset_status;
  cbs.dev_obj_dp_cb = on_command;
  ASSERT_EQ(0, vexo_iot_wf_soc_dev_init(0, 0, &cbs, kGwCntlPk, "1.0.0"));
  ASSERT_EQ(0, smart_frame_init());
  cmmod_barrier();
  HeldReset& h = held();
  {
    std::lock_guard<std::mutex> lk(h.mu);
    h.order.clear();
    h.entered = h.released = h.resetting = false;
    h.armed = true;
  }
  ASSERT_EQ(0, gw_unactive(0));
  {
    std::unique_lock<std::mutex> lk(h.mu);
    ASSERT_TRUE(h.cv.wait_for(lk, std::chrono::seconds(10), [&] { return h.entered; }));
  }
  SF_GW_DEV_CMD_S cmd{DP_CMD_MQ, cJSON_Parse(R"({"dps":{"1":true}})")};
  ASSERT_EQ(0, send_gw_dev_cmd(&cmd));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lk(h.mu);
    EXPECT_EQ(h.order, std::vector<std::string>{"reset begins"});
    h.released = true;
    h.cv.notify_all();
  }
  cmmod_barrier();
  {
    std::lock_guard<std::mutex> lk(h.mu);
    EXPECT_EQ(h.order, (std::vector<std::string>{"reset begins", "reset ends", "command 1"}));
  }
  smart_frame_reset_for_restart();
}

}  // namespace
