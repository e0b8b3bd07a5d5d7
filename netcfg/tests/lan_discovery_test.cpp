// The discovery broadcast of the 5 s LAN tick, received on a loopback port in place of
// 255.255.255.255:6667, and the AirKiss LAN messages of the other mode through their entry points.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>

#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/port/cmmod.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_ap_cfg.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg/lan/lan_internal.h"
#include "netcfg_test_util.h"

namespace {

using nct::Bytes;

class LanDiscovery : public ::testing::Test {
 protected:
  nct::Udp rx_;
  nct::Setting addr_{"GW_LAN_BROADCAST_ADDR", "127.0.0.1"};
  nct::Setting port_{"GW_LAN_DISC_PORT", std::to_string(rx_.port())};
  nct::Setting tcp_{"GW_LAN_TCP_PORT", "0"};

  static void SetUpTestSuite() { ASSERT_EQ(cmmod_init(), 0); }
  void SetUp() override {
    nct::register_station_hooks();
    GW_CNTL_S* g = get_gw_cntl();
    gw_cntl_rec_lock();
    std::snprintf(g->gw_base.uuid, sizeof g->gw_base.uuid, "uuid0123456789");
    std::snprintf(g->gw_if.product_key, sizeof g->gw_if.product_key, "pk0123456789abcd");
    g->gw_wsm.nc_tp = 3;
    gw_cntl_rec_unlock();
    set_gw_ext_stat(EXT_STAT_NORMAL);
    view(false);
  }
  void TearDown() override {
    lan_pro_cntl_exit();
    iot_reg_netcfg_hooks(nullptr);
    gw_view_set(nullptr);
  }
  static void view(bool activated) {
    GW_VIEW_S v{};
    std::snprintf(v.dev_id, sizeof v.dev_id, "%s", activated ? "devid0123" : "");
    std::snprintf(v.local_key, sizeof v.local_key, "0123456789abcdef");
    v.wsm_stat = activated ? 2 : 1;
    gw_view_set(&v);
  }
  // The JSON of the next discovery frame after one tick, or "" when none came.
  std::string tick() {
    netcfg::lan_dev_tm_cb(0, nullptr);
    Bytes d;
    if (!rx_.recv(&d, 500)) return "";
    EXPECT_GE(d.size(), 28u);
    EXPECT_EQ(nct::get32(&d[4]), 0u);   // fr_num
    EXPECT_EQ(nct::get32(&d[8]), 19u);  // fr_type
    EXPECT_EQ(nct::get32(&d[16]), 0u);  // ret_code
    uint8_t k[16];
    lan_key_discovery(k);
    return nct::ecb_decrypt(k, Bytes(d.begin() + 20, d.end() - 8));
  }
};

TEST_F(LanDiscovery, BroadcastNamesTheGatewayBeforeAndAfterActivation) {
  ASSERT_EQ(lan_pro_cntl_init(0), 0);
  EXPECT_EQ(tick(),
            R"({"ip":"127.0.0.1","gwId":"uuid0123456789","active":0,"ablilty":0,"encrypt":true,)"
            R"("productKey":"pk0123456789abcd","version":"3.3","token":true})");
  view(true);
  EXPECT_EQ(tick(), R"({"ip":"127.0.0.1","gwId":"devid0123","active":2,"ablilty":0,"encrypt":true,)"
                    R"("productKey":"pk0123456789abcd","version":"3.3","token":true})");
  // The skip flag that token binding sets never holds a broadcast back.
  lan_set_disc_skip(1);
  EXPECT_NE(tick(), "");
}

TEST_F(LanDiscovery, NoBroadcastWithThreeHealthyPhones) {
  ASSERT_EQ(lan_pro_cntl_init(0), 0);
  ASSERT_TRUE(nct::wait_until([] { return netcfg::lan_pro_cntl_port() != 0; }));
  nct::Phone a(netcfg::lan_pro_cntl_port()), b(netcfg::lan_pro_cntl_port());
  ASSERT_TRUE(nct::wait_until([] { return lan_get_valid_socket_num() == 2; }));
  EXPECT_NE(tick(), "");
  nct::Phone c(netcfg::lan_pro_cntl_port());
  ASSERT_TRUE(nct::wait_until([] { return lan_get_valid_socket_num() == 3; }));
  EXPECT_EQ(tick(), "");
}

// Mode 1 is fixed at the first start and never chosen in this device; its messages are tried
// through their entry points.
TEST_F(LanDiscovery, AirKissLanMessages) {
  nct::Udp notice;
  nct::Setting np("GW_AIRKISS_NOTICE_PORT", std::to_string(notice.port()));
  EXPECT_EQ(ak_lan_nwc_fin_inform(0x5A), 0);
  for (int i = 0; i < 10; ++i) {
    Bytes d;
    ASSERT_TRUE(notice.recv(&d)) << i;
    EXPECT_EQ(d, Bytes{0x5A});
  }
  EXPECT_EQ(ak_lan_disc_pack_send(), -2);  // no packet made yet
  nct::Udp disc;
  nct::Setting lp("GW_AIRKISS_LAN_PORT", std::to_string(disc.port()));
  ASSERT_EQ(ak_lan_disc_pack_init("wxapp1", "wxdev2"), 0);
  EXPECT_EQ(ak_lan_disc_pack_init("other", "other"), 0);  // once per process
  EXPECT_EQ(ak_lan_disc_pack_send(), 0);
  Bytes d;
  ASSERT_TRUE(disc.recv(&d));
  const std::string json = R"({"deviceInfo":{"deviceType":"wxapp1","deviceId":"wxdev2"}})";
  Bytes want = nct::hex("fd01fefc001000010000");
  want.push_back(static_cast<uint8_t>((16 + json.size()) >> 8));
  want.push_back(static_cast<uint8_t>(16 + json.size()));
  for (uint8_t b : nct::hex("00001002")) want.push_back(b);
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(d, want);
}

TEST_F(LanDiscovery, AirKissActivationRequestIsRecognised) {
  const uint16_t port = nct::free_udp_port();
  std::atomic<bool> stop{false};
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  {
    nct::Setting lp("GW_AIRKISS_LAN_PORT", std::to_string(port));
    std::thread t([&] { netcfg::ak_lan_rev_active_task(&stop, wake[0]); });
    nct::Udp phone;
    const Bytes other = nct::hex(
        "fd01fefc0000000000000000"
        "00000003");
    const Bytes req = nct::hex(
        "fd01fefc0000000000000000"
        "00000002");
    // The receiver may not be bound yet: the ignored request is sent a few times too.
    for (int i = 0; i < 5; ++i) {
      phone.send_to(port, other);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(ak_lan_is_airlink_start(), 0);
    EXPECT_TRUE(nct::wait_until([&] {
      phone.send_to(port, req);
      return ak_lan_is_airlink_start() == 1;
    }));
    stop = true;
    if (write(wake[1], "x", 1) < 0) {
    }
    t.join();
  }
  close(wake[0]);
  close(wake[1]);
}

}  // namespace
