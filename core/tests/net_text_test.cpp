// The network's text formats: the daemons' configuration files byte for byte, the checks on what
// goes into them, and the readers of the tools' listings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/net/net_config.h"
#include "core/net/wifi_parse.h"

namespace {

// Pins the text that the network code writes for the Wi-Fi daemons and what it reads back from
// command-line tools, with no device or emulator behind it. The NetConfig tests compare generated
// files and try the checks that keep bad names, keys and addresses out of them. The WifiParse
// tests feed sample listings, well formed and broken, to the parsers and check the values or the
// fallback for each. The tests share no state, so they can run in any order.
TEST(NetConfig, AccessPointFilesAreTheDevicesText) {
  std::string hostapd;
  ASSERT_TRUE(HostapdConfText("Lumavista-1A2B", "", hostapd));
  EXPECT_EQ(hostapd,
            "ctrl_interface=/dev/hostapd\n"
            "interface=wlan0\n"
            "ssid2=4c756d6176697374612d31413242\n"
            "channel=1\n"
            "macaddr_acl=0\n"
            "auth_algs=1\n"
            "ignore_broadcast_ssid=0\n"
            "hw_mode=g\n");
  EXPECT_EQ(UdhcpdConfText(NetApDefaults()),
            "start           192.168.1.20\n"
            "end             192.168.1.254\n"
            "interface        wlan0\n"
            "opt \tdns \t192.168.1.1\n"
            "option\tsubnet\t255.255.255.0\n"
            "opt \trouter\t192.168.1.1\n"
            "opt \twins\t192.168.1.1\n"
            "option\tdns \t9.9.9.9\n"
            "option\tdomain\tlocal\n"
            "option\tlease\t864000\n");
  // With a WPA passphrase the access point is WPA2/CCMP, keyed by the derived PSK only.
  ASSERT_TRUE(HostapdConfText("IEEE", "password", hostapd));
  // The PSK is derived from the passphrase with the SSID as salt, so this key holds for the pair
  // "IEEE" and "password" and changes if either does. The supplicant test expects the same key for
  // the same pair, which is what lets both ends meet.
  EXPECT_NE(hostapd.find("wpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_psk="
                         "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e\n"),
            std::string::npos);
  EXPECT_EQ(hostapd.find("password"), std::string::npos);
}

TEST(NetConfig, SupplicantFileHoldsHexSsidAndDerivedKey) {
  std::string conf;
  ASSERT_TRUE(WpaConfText("IEEE", "password", conf));
  const std::string block24 =
      "network={\n"
      "ssid=49454545\n"
      "key_mgmt=WPA-PSK\n"
      "proto=RSN WPA WPA2\n"
      "pairwise=TKIP CCMP\n"
      "group=TKIP CCMP\n"
      "psk=f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e\n"
      "freq_list=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472\n"
      "priority=5\n"
      "}\n\n";
  // The three header lines are 35, 11 and 16 characters with their line ends, 62 together, so the
  // first network block must start at offset 62. A change to the header moves both substr calls.
  EXPECT_EQ(conf.substr(0, 62),
            "ctrl_interface=/tmp/wpa_supplicant\ncountry=EU\nupdate_config=1\n");
  EXPECT_EQ(conf.substr(62, block24.size()), block24);
  // The same network appears again for the 5 GHz channels. The supplicant prefers the higher
  // priority number, so 6 here wins over the 2.4 GHz block's 5 when both are in range.
  EXPECT_NE(conf.find("freq_list=5745 5765 5785 5805 5825 5320 5300 5280 5260 5240 5220 5200 "
                      "5180\npriority=6\n}\n\n"),
            std::string::npos);
  EXPECT_EQ(conf.find("password"), std::string::npos);

  // An open network: no key at all, so the supplicant can join it.
  ASSERT_TRUE(WpaConfText("cafe", "", conf));
  EXPECT_NE(conf.find("network={\nssid=63616665\nkey_mgmt=NONE\nfreq_list=2412"),
            std::string::npos);
  EXPECT_EQ(conf.find("psk="), std::string::npos);
  // A 64-digit key is the PSK itself.
  const std::string psk(64, 'A');
  // The key goes in undigested but in lower case: 64 times A comes out as 64 times a.
  ASSERT_TRUE(WpaConfText("x", psk, conf));
  EXPECT_NE(conf.find("psk=" + std::string(64, 'a') + "\n"), std::string::npos);
}

TEST(NetConfig, OutsideTextIsCheckedBeforeUse) {
  // At 64 characters the text is past the 63 allowed for a passphrase and can be nothing but a hex
  // key, which g is not.
  const std::string not_hex(64, 'g');
  struct Case {
    const char* ssid;
    size_t ssid_len;
    const char* pass;
    bool ok;
  } cases[] = {
      {"home", 4, "", true},
      {"my \"home\"", 9, "secret12", true},     // quotes go in as hex, harmlessly
      {"a\nnetwork={", 11, "secret12", false},  // a line end would add lines
      {"", 0, "", false},
      {"123456789012345678901234567890123", 33, "", false},
      {"home", 4, "short", false},          // WPA needs 8 to 63 characters
      {"home", 4, "pass\"word\n", false},   // control characters
      {"home", 4, not_hex.c_str(), false},  // 64 characters but not hex
      {"tab\tname", 8, "", false},
  };
  for (const auto& c : cases) {
    std::string conf;
    const std::string ssid(c.ssid, c.ssid_len);
    EXPECT_EQ(WpaConfText(ssid, c.pass, conf), c.ok) << ssid;
    // With an empty passphrase the SSID alone decides, so the result must agree with NetSsidValid.
    // The "short" row, for one, fails above for its key but passes here.
    EXPECT_EQ(HostapdConfText(ssid, "", conf), NetSsidValid(ssid)) << ssid;
  }
  // The explicit length keeps the zero byte inside the string; built from the bare literal it
  // would end at "ho" and be a valid name.
  const std::string nul_ssid("ho\0me", 5);
  EXPECT_FALSE(NetSsidValid(nul_ssid));

  struct Mac {
    const char* text;
    bool ok;
  } macs[] = {{"02:1A:2B:3C:4D:5E", true},
              {"02:1a:2b:3c:4d:5e", false},
              {"02:1A:2B:3C:4D", false},
              {"02:1A:2B:3C:4D:5E:6F", false},
              {"02:1A:2B:3C:4D:5E;reboot", false},
              {"02-1A-2B-3C-4D-5E", false},
              {"", false}};
  // The accepted form is exact: six upper-case pairs, colons between them and nothing after. The
  // lower-case row fails here although InitMacAddress takes such an address from its file, setting
  // it in upper case.
  for (const auto& m : macs) EXPECT_EQ(NetMacTextValid(m.text), m.ok) << m.text;
}

// A scan listing in iwlist's form with the given cells.
std::string scan_listing(int cells, const char* quality = "70/70", const char* essid = "net") {
  std::string s = "wlan0     Scan completed :\n";
  char b[512];
  for (int i = 1; i <= cells; ++i) {
    // The cell number becomes the last address byte, and the channel is i % 13 + 1: cell 1 gets 2,
    // cell 12 gets 13 and cell 13 gets 1. The frequency stays the same throughout, so it does not
    // match the channel. snprintf cuts a cell that outgrows the 512 bytes without any notice.
    std::snprintf(b, sizeof b,
                  "          Cell %02d - Address: 02:5A:00:00:00:%02X\n"
                  "                    Channel:%d\n"
                  "                    Frequency:2.437 GHz (Channel %d)\n"
                  "                    Quality=%s  Signal level=-40 dBm  \n"
                  "                    Encryption key:on\n"
                  "                    ESSID:\"%s\"\n",
                  i, i, i % 13 + 1, i % 13 + 1, quality, essid);
    s += b;
  }
  return s;
}

TEST(WifiParse, ScanListingTable) {
  WF_AP_INFO_S recs[kScanMaxRecords];
  bool more = false;
  // Of 25 cells 20 are stored, and the flag tells the caller that the listing held more than the
  // array could take.
  EXPECT_EQ(ParseScanListing(scan_listing(25), recs, kScanMaxRecords, &more), 20);
  EXPECT_TRUE(more);
  // Address byte 20 in the last record shows that the first 20 cells are kept, in listing order.
  EXPECT_EQ(recs[19].bssid[5], 20);
  EXPECT_EQ(recs[0].channel, 2);

  struct Case {
    const char* quality;
    const char* essid;  // as iwlist prints it
    // The value is not a plain percentage: 70/70 reads as 98 and 40/100 as 39, so these rows pin
    // the parser's own scaling. A -1 means that the value is not checked for that row.
    int rssi;
    const char* ssid;
    size_t len;
  } cases[] = {
      {"70/70", "home", 98, "home", 4},
      {"40/100", "my home net", 39, "my home net", 11},  // read whole, not cut at the blank
      {"0/70", "caf\\xC3\\xA9", 0, "caf\xC3\xA9", 5},    // escapes decoded
      {"100/70", "a\"b", 100, "a\"b", 3},                // quality kept within 100
      {"70/-1", "x\\xZZ", -1, "x\\xZZ", 5},              // no valid quality; a lone backslash stays
      {"99999999/1", "", -1, "", 0},                     // out of range: not a quality
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ParseScanListing(scan_listing(1, c.quality, c.essid), recs, kScanMaxRecords, &more),
              1);
    EXPECT_FALSE(more);
    if (c.rssi >= 0) {
      EXPECT_EQ(recs[0].rssi, c.rssi) << c.quality;
    }
    // The length counts decoded bytes: each \xHH escape is four characters in the listing and one
    // byte here, so the third row gives 3 + 2 = 5.
    EXPECT_EQ(recs[0].s_len, c.len) << c.essid;
    EXPECT_EQ(std::string(recs[0].ssid, recs[0].s_len), c.ssid) << c.essid;
    EXPECT_EQ(recs[0].ssid[c.len], '\0');
  }
  // 32 escaped bytes fit; more is cut at 32. A line without the closing quote gives no SSID.
  std::string long_essid;
  for (int i = 0; i < 40; ++i) long_essid += "\\x41";
  ParseScanListing(scan_listing(1, "1/1", long_essid.c_str()), recs, kScanMaxRecords, &more);
  EXPECT_EQ(recs[0].s_len, 32);
  // recs still holds the previous call's record, with 32 name bytes, channel 2 and a first address
  // byte of 02. The zeros below therefore show that unreadable fields are cleared and do not keep
  // old values.
  ParseScanListing("Cell 01 - Address: zz\n ESSID:\"open\n (Channel 300)\n", recs, 20, &more);
  EXPECT_EQ(recs[0].s_len, 0);
  EXPECT_EQ(recs[0].channel, 0);
  EXPECT_EQ(recs[0].bssid[0], 0);
  EXPECT_EQ(ParseScanListing("wlan0     No scan results\n", recs, 20, &more), 0);
}

TEST(WifiParse, InterfaceListingsInBothForms) {
  const char* busybox =
      "eth0      Link encap:Ethernet  HWaddr 02:1A:2B:3C:4D:5E  \n"
      "          inet addr:198.18.0.100  Bcast:198.18.0.255  Mask:255.255.255.0\n"
      "          inet6 addr: fe80::1/64 Scope:Link\n";
  const char* nettools =
      "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 198.18.0.100  netmask 255.255.255.0  broadcast 198.18.0.255\n"
      "        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n"
      "        ether 02:1a:2b:3c:4d:5e  txqueuelen 1000  (Ethernet)\n";
  for (const char* text : {busybox, nettools}) {
    // Both samples also carry an inet6 line, which must not be taken for the IPv4 address.
    const NET_IF_INFO_S i = ParseIfconfig(text);
    EXPECT_EQ(i.ip, "198.18.0.100") << text;
    EXPECT_EQ(i.mask, "255.255.255.0") << text;
    ASSERT_TRUE(i.has_mac) << text;
    EXPECT_EQ(i.mac[0], 0x02);
    EXPECT_EQ(i.mac[5], 0x5E);
  }
  // Labels in the right place are not enough: 999 is no address byte and "nothex" no MAC, so both
  // fields stay unset.
  const NET_IF_INFO_S none = ParseIfconfig(
      "wlan0     Link encap:Ethernet  HWaddr nothex\n"
      "          inet addr:999.1.1.1  Mask:x\n");
  EXPECT_TRUE(none.ip.empty());
  EXPECT_FALSE(none.has_mac);

  // The kernel prints these addresses as hex in little-endian order, so 010012C6 is read from the
  // right: C6, 12, 00, 01, or 198.18.0.1. The first eth0 row has a destination and is no default
  // route. The wlan0 default stands before eth0's, so the interface name must be matched too.
  const char* routes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t000012C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t010112C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t010012C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_EQ(ParseDefaultGateway(routes, "eth0"), "198.18.0.1");
  EXPECT_EQ(ParseDefaultGateway(routes, "wlan0"), "198.18.1.1");
  EXPECT_EQ(ParseDefaultGateway(routes, "eth1"), "");
  EXPECT_EQ(ParseDefaultGateway("eth0\t00000000\t010012C6\t0001\n", "eth0"),
            "");  // no gateway flag
}

TEST(WifiParse, RadioListingsTable) {
  struct Mode {
    const char* text;
    int mode;
  } modes[] = {{"wlan0  IEEE 802.11  ESSID:off/any\n  Mode:Managed  Frequency:2.412 GHz\n", 2},
               {"  Mode:master  Frequency", 3},
               {"  Mode:Monitor\n  Mode:Master\n", 1},
               {"  Mode:Ad-Hoc\n", 2},
               {"no mode here\n", 2}};
  // Monitor is 1, Master is 3 and other or absent modes fall back to 2. Case does not matter, and
  // the first mode in the text wins, as the third row shows.
  for (const auto& m : modes) EXPECT_EQ(ParseIwconfigMode(m.text), m.mode) << m.text;

  const char* iwconfig =
      "wlan0     IEEE 802.11bgn  ESSID:\"home\"  Nickname:\"<WIFI>\"\n"
      "          Link Quality=70/100  Signal level=-40 dBm  Noise level=0 dBm\n";
  EXPECT_EQ(ParseIwconfigQuality(iwconfig), 69);
  EXPECT_EQ(ParseIwconfigQuality("no link\n"), 0);
  std::string essid;
  EXPECT_TRUE(ParseIwconfigEssid(iwconfig, &essid));
  // The result is the rest of the line from "ESSID:" on, with quotes and nickname, not the bare
  // network name.
  EXPECT_EQ(essid, "ESSID:\"home\"  Nickname:\"<WIFI>\"");
  EXPECT_FALSE(ParseIwconfigEssid("", &essid));

  // The numbered lines list channels the radio supports; the current frequency line decides, and
  // without it the result is -1.
  EXPECT_EQ(ParseChannelListing("          Channel 01 : 2.412 GHz\n"
                                "          Current Frequency:2.437 GHz (Channel 6)\n"),
            6);
  EXPECT_EQ(ParseChannelListing("Channel 01 : 2.412 GHz\n"), -1);

  struct State {
    const char* text;
    const char* state;
  } states[] = {{"bssid=02:5a:00:00:00:01\nssid=COMPLETED\nwpa_state=SCANNING\n", "SCANNING"},
                {"wpa_state=COMPLETED\r\nip_address=198.18.1.100\r\n", "COMPLETED"},
                {"Failed to connect to non-global ctrl_ifname\n", ""},
                {"xwpa_state=COMPLETED\n", ""}};
  // The key must start its line, so neither an SSID named COMPLETED nor "xwpa_state" counts. A
  // carriage return is dropped, and no state gives an empty string.
  for (const auto& s : states) EXPECT_EQ(ParseWpaState(s.text), s.state) << s.text;

  // Only the flags column marks a refused key; an SSID may read like a flag.
  struct Refused {
    const char* text;
    bool refused;
  } lists[] = {{"network id / ssid / bssid / flags\n0\toffice\tany\t[TEMP-DISABLED]\n", true},
               {"network id / ssid / bssid / flags\r\n0\thome\tany\t[CURRENT]\r\n"
                "1\toffice\tany\t[TEMP-DISABLED]\r\n",
                true},
               {"network id / ssid / bssid / flags\n0\t[TEMP-DISABLED]\tany\t\n", false},
               {"network id / ssid / bssid / flags\n0\toffice\tany\t[CURRENT]\n", false},
               {"Failed to connect to non-global ctrl_ifname [TEMP-DISABLED]\n", false},
               {"", false}};
  // One disabled network is enough, even while another is current. The error text has the flag but
  // no table around it, so it does not count.
  for (const auto& l : lists) EXPECT_EQ(ParseWpaKeyRefused(l.text), l.refused) << l.text;

  EXPECT_TRUE(LsusbHasId("Bus 001 Device 002: ID 8065:6000 802.11n WLAN Adapter\n", "8065"));
  EXPECT_FALSE(LsusbHasId("Bus 001 Device 002: ID 0bda:f179 802.11n WLAN Adapter\n", "8065"));
}

}  // namespace
