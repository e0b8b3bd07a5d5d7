// Readers of what the network tools print: the scan and channel listings of iwlist, the
// iwconfig listing, both forms of the ifconfig listing, the routing table, the supplicant's
// status and lsusb. Text in, values out; every length is checked.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/wifi/wf_types.h"

constexpr int kScanMaxRecords = 20;

// "iwlist wlan0 scan": at most `max` records into out (cleared first); the count. A line with
// " - Address: " opens a record; "Quality=a/b" gives a x 100 / (b + 1); "(Channel n)" the channel;
// ESSID:"..." the SSID up to the closing quote, with \xNN escapes decoded. *more is set when a
// further record was cut off.
int ParseScanListing(std::string_view text, WF_AP_INFO_S* out, int max, bool* more);
// The quality of "Quality=a/b" in a line: a x 100 / (b + 1), kept within 0..100; -1 when the
// line has none.
int ParseQuality(std::string_view line);
// "iwlist wlan0 channel": the number after the first " (Channel "; -1 when there is none.
int ParseChannelListing(std::string_view text);
// "iwconfig wlan0": the work mode of the word after the first "Mode:" (2 Managed, 3 Master,
// 1 Monitor, compared without regard to case; 2 for anything else).
int ParseIwconfigMode(std::string_view text);
// "iwconfig wlan0": the quality of the first line with "Quality=", 0 when there is none.
int ParseIwconfigQuality(std::string_view text);
// "iwconfig wlan0": whether a line carries "ESSID:"; the text from "ESSID:" on goes to essid.
bool ParseIwconfigEssid(std::string_view text, std::string* essid);

// An interface's addresses from "ifconfig <if>", in either form: busybox's ("HWaddr", "inet
// addr:", "Mask:") and net-tools' ("ether", "inet", "netmask").
struct NET_IF_INFO_S {
  std::string ip;
  std::string mask;
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  bool has_mac = false;
};
NET_IF_INFO_S ParseIfconfig(std::string_view text);
// The default gateway of an interface from /proc/net/route's text, dotted; "" when none.
std::string ParseDefaultGateway(std::string_view route_table, std::string_view ifname);

// "wpa_cli status": the value of its wpa_state line ("" when there is none).
std::string ParseWpaState(std::string_view text);
// "wpa_cli list_networks": whether a network is temporarily disabled, as the supplicant leaves a
// network whose access point refused the key. Only the flags column counts (an SSID may read so).
bool ParseWpaKeyRefused(std::string_view text);
// "lsusb": whether a line contains `id`.
bool LsusbHasId(std::string_view text, std::string_view id);
