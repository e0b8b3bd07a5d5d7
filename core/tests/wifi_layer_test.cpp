// The Wi-Fi layer against the emulated radio: answers on a wired device, the station's
// configuration and association, the access point, scans and modes.
#include <cstring>

#include "core/net/net_config.h"
#include "core/net/wifi_layer.h"
#include "net_test_env.h"

namespace {

TEST_F(NetTest, WiredDeviceAnswersFromTheNetworkState) {
  NetState().wired = 1;
  WF_STATION_STAT_E stat = WSS_CONNECTING;
  int8_t rssi = 0;
  WF_WK_MODE_E mode = WWM_SOFTAP;
  WF_AP_CFG_S cfg{};
  std::strcpy(cfg.ssid, "Lumavista-1A2B");
  EXPECT_EQ(hwl_wf_station_stat_get(&stat), 0);
  EXPECT_EQ(stat, WSS_GOT_IP);
  EXPECT_EQ(hwl_wf_station_get_conn_ap_rssi(&rssi), 0);
  EXPECT_EQ(rssi, 100);
  EXPECT_EQ(hwl_wf_wk_mode_get(&mode), 0);
  EXPECT_EQ(mode, WWM_STATION);
  EXPECT_EQ(hwl_wf_ap_start(&cfg), -2);
  EXPECT_EQ(hwl_wf_ap_stop(), -2);
  // A station connect only keeps the credentials for a later change of medium.
  EXPECT_EQ(hwl_wf_station_connect("home", "secret12"), 0);
  EXPECT_EQ(GetStationSsid(), "home");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/wpa.conf"));
  EXPECT_FALSE(RanAnyWith("wpa_supplicant"));
  WF_IP_INFO_S ip{};
  EXPECT_EQ(hwl_wf_get_ip(WF_STATION, &ip), 0);
  EXPECT_STREQ(ip.ip, "127.0.0.1");  // off the lab the wired port is the host's network
  // Missing outs.
  EXPECT_EQ(hwl_wf_station_stat_get(nullptr), -2);
  EXPECT_EQ(hwl_wf_station_get_conn_ap_rssi(nullptr), -2);
  EXPECT_EQ(hwl_wf_wk_mode_get(nullptr), -2);
  EXPECT_EQ(hwl_wf_get_ip(WF_STATION, nullptr), -2);
  EXPECT_EQ(hwl_wf_get_mac(WF_STATION, nullptr), -2);
  EXPECT_EQ(hwl_wf_get_cur_channel(nullptr), -2);
  EXPECT_EQ(hwl_wf_all_ap_scan(nullptr, nullptr), -2);
}

TEST_F(NetTest, StationJoinsWithAProtectedConfigurationAndNoPassphraseInTheLogs) {
  LoadDriver();
  plat::RADIO_AP_S office;
  office.ssid = "office \"3\"";
  office.passphrase = "correct horse";
  office.channel = 11;
  ASSERT_EQ(plat::radio_ap_add(office), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hwl_wf_station_connect(office.ssid.c_str(), "correct horse"), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
  for (const auto& c : plat::run_history()) EXPECT_EQ(c.find("correct"), std::string::npos) << c;

  const std::string conf = Read("/etc/wpa.conf");
  EXPECT_EQ(Mode("/etc/wpa.conf"), 0600u);
  EXPECT_NE(conf.find("ssid=" + NetHex(office.ssid) + "\n"), std::string::npos);
  EXPECT_EQ(conf.find("correct horse"), std::string::npos);
  EXPECT_TRUE(Ran("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf"));
  EXPECT_TRUE(Ran("udhcpc -iwlan0 -T 2 -t 30 -A 60 -b"));
  EXPECT_EQ(plat::radio_view().sta_state, "COMPLETED");
  EXPECT_EQ(plat::radio_view().sta_ssid, office.ssid);
  CheckWifiStatus();
  WF_STATION_STAT_E stat = WSS_CONNECTING;
  hwl_wf_station_stat_get(&stat);
  EXPECT_EQ(stat, WSS_GOT_IP);
  WF_IP_INFO_S ip{};
  hwl_wf_get_ip(WF_STATION, &ip);
  EXPECT_STREQ(ip.ip, "127.0.0.1");  // off the lab the router's network is the host's

  // The router's key changes: the router refuses the station's key (status 2, not 4 as for a
  // router out of reach) and it has no address; back again, it asks DHCP anew.
  office.passphrase = "another one";
  plat::radio_ap_add(office);
  CheckWifiStatus();
  hwl_wf_station_stat_get(&stat);
  EXPECT_EQ(stat, WSS_PASSWD_WRONG);
  EXPECT_TRUE(plat::radio_view().sta_key_refused);
  ip = {};
  hwl_wf_get_ip(WF_STATION, &ip);
  EXPECT_STREQ(ip.ip, "");
  office.passphrase = "correct horse";
  plat::radio_ap_add(office);
  plat::run_clear_history();
  CheckWifiStatus();
  hwl_wf_station_stat_get(&stat);
  EXPECT_EQ(stat, WSS_GOT_IP);
  EXPECT_TRUE(Ran("udhcpc -iwlan0 -T 2 -t 120 -n"));

  // Out of reach it is only scanning.
  ASSERT_EQ(plat::radio_ap_del(office.ssid), 0);
  CheckWifiStatus();
  hwl_wf_station_stat_get(&stat);
  EXPECT_EQ(stat, WSS_CONNECTING);
  plat::radio_ap_add(office);

  // Provisioned with a wrong password: the connect reports it and asks DHCP for nothing.
  plat::run_clear_history();
  EXPECT_EQ(hwl_wf_station_connect(office.ssid.c_str(), "wrong horse"), WF_ERR_PASSWD_WRONG);
  hwl_wf_station_stat_get(&stat);
  EXPECT_EQ(stat, WSS_PASSWD_WRONG);
  EXPECT_FALSE(RanAnyWith("udhcpc"));
  CheckWifiStatus();
  hwl_wf_station_stat_get(&stat);
  EXPECT_EQ(stat, WSS_PASSWD_WRONG);

  // A second router replaces the first: the supplicant is restarted with the new file.
  EXPECT_EQ(hwl_wf_station_connect("home", ""), 0);
  EXPECT_NE(Read("/etc/wpa.conf").find("ssid=686f6d65\nkey_mgmt=NONE\n"), std::string::npos);
  EXPECT_EQ(plat::radio_view().sta_ssid, "home");
}

TEST_F(NetTest, StationRefusesTextThatWouldBreakItsFile) {
  LoadDriver();
  struct Case {
    const char* ssid;
    const char* pass;
  } cases[] = {{"home\"\nnetwork={", "secret12"}, {"home", "secret\n12"}, {"home", "short"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hwl_wf_station_connect(c.ssid, c.pass), -1) << c.ssid;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/wpa.conf"));
    EXPECT_EQ(GetStationSsid(), "");
  }
  EXPECT_EQ(hwl_wf_station_connect(nullptr, "x"), -2);
  // The empty SSID of a token-only provisioning stops the access point.
  EXPECT_EQ(hwl_wf_station_connect("", nullptr), 0);
  EXPECT_TRUE(Ran("killall hostapd"));
}

TEST_F(NetTest, AccessPointStartsWithItsFilesAndStops) {
  LoadDriver();
  struct Case {
    const char* pass;
    uint32_t md;
    bool secure;
  } cases[] = {{"", WF_AP_SECURITY_OPEN, false},
               {"secret12", WF_AP_SECURITY_WPA2, true},
               {"secret12", WF_AP_SECURITY_OPEN, false},  // not asked for
               {"short", WF_AP_SECURITY_WPA2, false}};    // not a WPA passphrase
  for (const auto& c : cases) {
    plat::run_clear_history();
    WF_AP_CFG_S cfg{};
    std::strcpy(cfg.ssid, "Lumavista-1A2B");
    std::strcpy(cfg.passwd, c.pass);
    cfg.md = c.md;
    ASSERT_EQ(hwl_wf_ap_start(&cfg), 0);
    EXPECT_EQ(Mode("/etc/hostapd_none.conf"), 0600u);
    EXPECT_EQ(Read("/etc/udhcpd.conf"), UdhcpdConfText(NetApDefaults()));
    EXPECT_TRUE(Ran("ifconfig wlan0 192.168.1.1"));
    EXPECT_TRUE(Ran("udhcpd /etc/udhcpd.conf"));
    EXPECT_TRUE(Ran("/customer/hostapd /etc/hostapd_none.conf"));
    const plat::RADIO_VIEW_S v = plat::radio_view();
    EXPECT_TRUE(v.ap_running);
    EXPECT_EQ(v.ap_ssid, "Lumavista-1A2B");
    EXPECT_EQ(v.ap_secure, c.secure) << c.pass << " " << c.md;
    EXPECT_EQ(NetState().mode.load(), 3);
    WF_IP_INFO_S ip{};
    hwl_wf_get_ip(WF_AP, &ip);
    EXPECT_STREQ(ip.ip, "192.168.1.1");
    EXPECT_STREQ(ip.mask, "255.255.255.0");
    ip = {};
    hwl_wf_get_ip(WF_STATION, &ip);
    EXPECT_STREQ(ip.ip, "127.0.0.1");  // off the lab the phone reaches the access point there
    EXPECT_EQ(hwl_wf_ap_stop(), 0);
    EXPECT_FALSE(plat::radio_view().ap_running);
    EXPECT_TRUE(Ran("killall udhcpd"));
    EXPECT_EQ(NetState().mode.load(), 2);
  }
  WF_AP_CFG_S bad{};
  std::strcpy(bad.ssid, "a\nb");
  EXPECT_EQ(hwl_wf_ap_start(&bad), -1);
}

TEST_F(NetTest, ScansModesAndChannelsThroughTheTools) {
  LoadDriver();
  for (int i = 0; i < 25; ++i) {
    plat::RADIO_AP_S a;
    a.ssid = "net " + std::to_string(i);
    a.channel = i % 13 + 1;
    a.quality = 40;
    a.quality_max = 100;
    plat::radio_ap_add(a);
  }
  WF_AP_INFO_S* table = nullptr;
  uint32_t n = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(hwl_wf_all_ap_scan(&table, &n), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Reach Max Record \r\nWIFI Scan AP Begin\r\n"), std::string::npos) << out;
  EXPECT_EQ(test_env::unended_lines(out), std::vector<std::string>{});
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(std::string(table[0].ssid), "home");
  EXPECT_EQ(std::string(table[1].ssid), "net 0");  // a blank inside an SSID is kept
  EXPECT_EQ(table[1].rssi, 39);

  WF_AP_INFO_S* ap = nullptr;
  EXPECT_EQ(hwl_wf_assign_ap_scan("net 3", &ap), 0);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ap->channel, 4);
  for (const char* other : {"net", "net 33", "hom"}) {
    EXPECT_EQ(hwl_wf_assign_ap_scan(other, &ap), 0);
    EXPECT_EQ(ap, nullptr) << other;
  }

  struct Mode {
    WF_WK_MODE_E set;
    WF_WK_MODE_E read;
  } modes[] = {{WWM_SNIFFER, WWM_SNIFFER}, {WWM_SOFTAP, WWM_SOFTAP}, {WWM_STATION, WWM_STATION}};
  for (const auto& m : modes) {
    WF_WK_MODE_E got = WWM_LOWPOWER;
    EXPECT_EQ(hwl_wf_wk_mode_set(m.set), 0);
    EXPECT_EQ(hwl_wf_wk_mode_get(&got), 0);
    EXPECT_EQ(got, m.read);
  }
  uint8_t ch = 0;
  hwl_wf_set_cur_channel(9);
  EXPECT_EQ(hwl_wf_get_cur_channel(&ch), 0);
  EXPECT_EQ(ch, 9);
  // A monitor-mode radio cannot scan: no records, no error.
  hwl_wf_wk_mode_set(WWM_SNIFFER);
  EXPECT_EQ(hwl_wf_all_ap_scan(&table, &n), 0);
  EXPECT_EQ(n, 0u);
}

}  // namespace
