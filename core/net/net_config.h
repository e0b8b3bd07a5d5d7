// The texts of the network daemons' configuration files (access point, its DHCP server, the
// station's supplicant) and the checks on everything from outside that goes into them or onto a
// command line.
#pragma once
#include <string>
#include <string_view>

// The access point's own address and the DHCP pool it hands to phones: settings GW_AP_ADDRESS,
// GW_AP_POOL_START, GW_AP_POOL_END and GW_AP_DNS (the second DNS server offered), each a dotted
// IPv4 address; a missing or malformed one keeps its default (192.168.1.1, 192.168.1.20,
// 192.168.1.254, 9.9.9.9).
struct NET_AP_SETTINGS_S {
  std::string address;
  std::string pool_start;
  std::string pool_end;
  std::string dns;
};
const NET_AP_SETTINGS_S& NetApSettings(void);
NET_AP_SETTINGS_S NetApDefaults(void);

// An SSID as a network carries it: 1 to 32 bytes, no control characters.
bool NetSsidValid(std::string_view ssid);
// What a station passphrase is.
enum NET_KEY_E {
  NET_KEY_INVALID = -1,
  NET_KEY_OPEN = 0,        // empty: an open network
  NET_KEY_PASSPHRASE = 1,  // 8 to 63 printable ASCII characters
  NET_KEY_PSK_HEX = 2,     // 64 hexadecimal digits: the key itself
};
NET_KEY_E NetKeyKind(std::string_view passphrase);
// A MAC address text as the device keeps it: six two-digit upper-case hexadecimal numbers
// joined by colons.
bool NetMacTextValid(std::string_view mac);

std::string NetHex(std::string_view bytes);  // lower-case hexadecimal digits
// The WPA key of a passphrase for an SSID (PBKDF2-HMAC-SHA1, 4096 rounds, 32 bytes) in
// hexadecimal; a 64-digit key is taken as it stands (lower-cased). "" for an invalid key.
std::string NetWpaPskHex(std::string_view ssid, std::string_view passphrase);

// "/etc/hostapd_none.conf": an open access point, or WPA2 with CCMP when a passphrase of 8 to 63
// characters is given. The SSID goes in as hexadecimal (ssid2), the key as the derived PSK.
// false when the SSID or the passphrase is not valid.
bool HostapdConfText(std::string_view ssid, std::string_view passphrase, std::string& out);
// "/etc/udhcpd.conf" for the settings.
std::string UdhcpdConfText(const NET_AP_SETTINGS_S& s);
// "/etc/wpa.conf": two network blocks (2.4 GHz priority 5, 5 GHz priority 6) with the SSID in
// hexadecimal and the derived PSK, or key_mgmt=NONE for an open network. false when the SSID or
// the passphrase is not valid.
bool WpaConfText(std::string_view ssid, std::string_view passphrase, std::string& out);

// Writes a configuration file (a device path) with mode 0600: it may hold a key. 0, or -1.
int NetWriteConfFile(const char* path, const std::string& text);
