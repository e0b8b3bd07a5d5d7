// The hook tables through which the cloud connection calls up: a registered slot is called, a
// slot left empty and a forgotten table answer with the not-set defaults.
#include <gtest/gtest.h>

#include "cloud_test_env.h"

CLOUD_TEST_ENVIRONMENT;

namespace {

class HookTable : public ::testing::Test {
 protected:
  void SetUp() override { hook_calls().clear(); }
  // The doubles again, for the tests that run after this one in the same process.
  void TearDown() override { hookdbl::install(); }
};

TEST_F(HookTable, ForgottenTablesAnswerWithTheirDefaults) {
  iot_reg_netcfg_hooks(nullptr);
  iot_reg_camera_hooks(nullptr);
  iot_reg_p2p_hooks(nullptr);
  WF_WK_MODE_E mode = WWM_SNIFFER;
  EXPECT_EQ(iot_netcfg().wf_wk_mode_get(&mode), -1);
  EXPECT_EQ(mode, WWM_SNIFFER);
  EXPECT_EQ(iot_netcfg().lan_dp_sata_report(nullptr, 0), -1);
  iot_netcfg().wf_nw_cfg_stop();
  EXPECT_EQ(iot_camera().iot_register_extra_mqt_cb(), -1);
  EXPECT_EQ(iot_camera().vexo_ipc_ring_buffer_get_video_num(), 0);
  EXPECT_EQ(iot_p2p().iot_gw_reset_cb(), -1);
  // Without a peer-to-peer side there is no password to wait for.
  EXPECT_EQ(iot_p2p().iot_permit_mqtt_connect_cb(), 0);
  EXPECT_EQ(hook_calls().names().size(), 0u);
}

TEST_F(HookTable, RegisteredSlotsAreCalledAndEmptyOnesKeepTheirDefault) {
  IOT_NETCFG_HOOKS_S some{};
  some.wf_station_connect = [](const char*, const char*) { return -1006; };
  iot_reg_netcfg_hooks(&some);
  EXPECT_EQ(iot_netcfg().wf_station_connect("home", "pw"), -1006);
  EXPECT_EQ(iot_netcfg().wf_ap_stop(), -1);

  IOT_P2P_HOOKS_S p2p{};
  p2p.iot_permit_mqtt_connect_cb = [] { return -1; };
  iot_reg_p2p_hooks(&p2p);
  EXPECT_EQ(iot_p2p().iot_permit_mqtt_connect_cb(), -1);
  EXPECT_EQ(iot_p2p().iot_gw_reset_cb(), -1);

  // The registered table is a copy: changing the caller's record later changes nothing.
  some.wf_station_connect = nullptr;
  EXPECT_EQ(iot_netcfg().wf_station_connect("home", "pw"), -1006);
}

}  // namespace
