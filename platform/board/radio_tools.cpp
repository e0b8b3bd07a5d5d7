// The radio tools of the emulated Wi-Fi module, answered from the scene with the texts and exit
// statuses of the real tools: lsusb, insmod, iwconfig, iwlist, wpa_supplicant, wpa_cli, hostapd
// (and killall of the two daemons).
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/board/radio_state.h"
#include "platform/device_root.h"

namespace plat {
namespace radio_internal {
namespace {

constexpr const char* kIf = "wlan0";
// The drivers of the two Wi-Fi modules the device may carry.
const std::string kWifiModules[] = {"ssv6x5x", "rtl8188f"};

using ToolFn = int (*)(RadioState& s, const std::vector<std::string>& argv, std::string& out);

int tool_lsusb(RadioState& s, const std::vector<std::string>&, std::string& out);
int tool_insmod(RadioState& s, const std::vector<std::string>& argv, std::string& out);
int tool_iwconfig(RadioState& s, const std::vector<std::string>& argv, std::string& out);
int tool_iwlist(RadioState& s, const std::vector<std::string>& argv, std::string& out);
int tool_supplicant(RadioState& s, const std::vector<std::string>& argv, std::string& out);
int tool_wpa_cli(RadioState& s, const std::vector<std::string>& argv, std::string& out);
int tool_hostapd(RadioState& s, const std::vector<std::string>& argv, std::string& out);

// One table serves both radio_is_tool and radio_tool, so a tool added here is recognised and run
// alike. The functions run with the state's mutex held and must not call those that lock it, such
// as radio_view or radio_eth_cable.
const struct {
  const char* name;
  ToolFn run;
} kTools[] = {
    {"lsusb", tool_lsusb},
    {"insmod", tool_insmod},
    {"iwconfig", tool_iwconfig},
    {"iwlist", tool_iwlist},
    {"wpa_supplicant", tool_supplicant},
    {"wpa_cli", tool_wpa_cli},
    {"hostapd", tool_hostapd},
};

// Lets a tool be called by path: "/usr/sbin/iwlist" gives "iwlist", and a name without a slash
// comes back whole.
std::string base_name(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// ok tells a file that cannot be opened from an empty one, since both give "". The path is the
// application's and is mapped by device_path before opening.
std::string read_device_file(const std::string& path, bool& ok) {
  std::ifstream f(device_path(path), std::ios::binary);
  ok = static_cast<bool>(f);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string ghz(int channel) {
  char b[16];
  // Splits whole MHz without floating point: channel 6 is 2437 and prints as "2.437", channel 36
  // is 5180 and prints as "5.180".
  std::snprintf(b, sizeof b, "%d.%03d", freq_of(channel) / 1000, freq_of(channel) % 1000);
  return b;
}

// Options of the form "-x value" or "-xvalue".
std::string option(const std::vector<std::string>& argv, char flag) {
  // The first match wins: "-iwlan0" and "-i" followed by "wlan0" both give "wlan0", and a flag at
  // the very end gives "". Only the letter right after the dash is compared, so in a group such as
  // "-Bi" the i is not found.
  for (size_t i = 1; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (a.size() >= 2 && a[0] == '-' && a[1] == flag)
      return a.size() > 2 ? a.substr(2) : (i + 1 < argv.size() ? argv[i + 1] : "");
  }
  return "";
}

int tool_lsusb(RadioState& s, const std::vector<std::string>&, std::string& out) {
  out += "Bus 001 Device 001: ID 1d6b:0002 USB 2.0 root hub\n";
  // The adapter is listed whether or not a driver is loaded, so an application can pick its module
  // from the id before calling insmod.
  out += "Bus 001 Device 002: ID " + s.usb_id + " 802.11n WLAN Adapter\n";
  return 0;
}

int tool_insmod(RadioState& s, const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() < 2) return 1;
  // "/lib/rtl8188f.ko" becomes "rtl8188f", the form in which kWifiModules lists it and s.driver
  // keeps it.
  std::string module = base_name(argv[1]);
  if (module.size() > 3 && module.compare(module.size() - 3, 3, ".ko") == 0)
    module.resize(module.size() - 3);
  // Other devices' modules (the video receiver's) load without touching the radio.
  if (std::find(std::begin(kWifiModules), std::end(kWifiModules), module) == std::end(kWifiModules))
    return 0;
  // The radio has room for one driver. A second Wi-Fi module is refused even if it is the other
  // one, until a power-up clears the first.
  if (!s.driver.empty()) {
    out += "insmod: ERROR: could not insert module " + argv[1] + ": File exists\n";
    return 1;
  }
  s.driver = module;
  reassess(s);
  return 0;
}

// Chooses between three cases: the device's own access point, an associated station, and neither,
// which keeps the defaults. Only the station case has a quality. At 35 of 70 it is 50, and the
// level below is 50 / 2 - 95 = -70 dBm; a quality of 0 prints -100.
std::string iwconfig_listing(const RadioState& s) {
  std::string essid = "off/any", ap = "Not-Associated";
  int quality = 0, channel = s.channel;
  if (s.mode == "Master" && s.hostapd) {
    essid = "\"" + essid_escape(s.ap_ssid) + "\"";
    ap = bssid_for(s.ap_ssid);
  } else if (s.mode == "Managed" && s.sta_ap >= 0) {
    const RADIO_AP_S& a = s.aps[static_cast<size_t>(s.sta_ap)];
    essid = "\"" + essid_escape(a.ssid) + "\"";
    ap = a.bssid;
    quality = a.quality_max > 0 ? a.quality * 100 / a.quality_max : 0;
    // The access point's channel is shown, not s.channel, because an iwconfig channel command may
    // have changed the latter since the association.
    channel = a.channel;
  }
  char b[512];
  std::snprintf(b, sizeof b,
                "%-10sIEEE 802.11bgn  ESSID:%s  Nickname:\"<WIFI>\"\n"
                "          Mode:%s  Frequency:%s GHz  Access Point: %s   \n"
                "          Bit Rate:72.2 Mb/s   Sensitivity:0/0  \n"
                "          Retry:off   RTS thr:off   Fragment thr:off\n"
                "          Power Management:off\n"
                "          Link Quality=%d/100  Signal level=%d dBm  Noise level=0 dBm\n\n",
                kIf, essid.c_str(), s.mode.c_str(), ghz(channel).c_str(), ap.c_str(), quality,
                quality ? quality / 2 - 95 : -100);
  return b;
}

int tool_iwconfig(RadioState& s, const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() < 2 || argv[1] != kIf || s.driver.empty()) return 1;  // "No such device"
  if (argv.size() == 2) {
    out += iwconfig_listing(s);
    return 0;
  }
  if (argv.size() == 4 && argv[2] == "channel") {
    // Text that is not a number gives 0, which the range check refuses.
    int ch = std::atoi(argv[3].c_str());
    if (ch < 1 || ch > 14) return 1;
    s.channel = ch;
    return 0;
  }
  if (argv.size() == 4 && argv[2] == "mode") {
    std::string m = argv[3];
    for (const char* known : {"Managed", "Monitor", "Master"}) {
      if (strcasecmp(m.c_str(), known) == 0) {
        // Any spelling is accepted but the listed one is stored, because the rest of the code
        // compares s.mode exactly: "monitor" becomes "Monitor". The reassess that follows drops
        // the station when the mode is no longer Managed.
        s.mode = known;
        reassess(s);
        return 0;
      }
    }
    return 1;
  }
  return 1;
}

int tool_iwlist(RadioState& s, const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() != 3 || argv[1] != kIf || s.driver.empty()) return 1;
  char b[256];
  if (argv[2] == "channel") {
    std::snprintf(b, sizeof b, "%-10s13 channels in total; available frequencies :\n", kIf);
    out += b;
    for (int ch = 1; ch <= 13; ++ch) {
      std::snprintf(b, sizeof b, "          Channel %02d : %s GHz\n", ch, ghz(ch).c_str());
      out += b;
    }
    std::snprintf(b, sizeof b, "          Current Frequency:%s GHz (Channel %d)\n\n",
                  ghz(s.channel).c_str(), s.channel);
    out += b;
    return 0;
  }
  if (argv[2] != "scan") return 1;
  // Only Monitor mode refuses a scan. An empty scene is a successful scan without results, with
  // status 0.
  if (s.mode == "Monitor") {
    std::snprintf(b, sizeof b,
                  "%-10sInterface doesn't support scanning : Device or resource busy\n", kIf);
    out += b;
    return 1;
  }
  if (s.aps.empty()) {
    std::snprintf(b, sizeof b, "%-10sNo scan results\n\n", kIf);
    out += b;
    return 0;
  }
  std::snprintf(b, sizeof b, "%-10sScan completed :\n", kIf);
  out += b;
  int cell = 0;
  for (const auto& a : s.aps) {
    // The level runs from -100 dBm at quality 0 to -40 at full quality: 35 of 70 gives 35 * 60 /
    // 70 - 100 = -70. This scale differs from the one in iwconfig_listing.
    std::snprintf(b, sizeof b,
                  "          Cell %02d - Address: %s\n"
                  "                    Channel:%d\n"
                  "                    Frequency:%s GHz (Channel %d)\n"
                  "                    Quality=%d/%d  Signal level=%d dBm  \n"
                  "                    Encryption key:%s\n",
                  ++cell, a.bssid.c_str(), a.channel, ghz(a.channel).c_str(), a.channel, a.quality,
                  a.quality_max, a.quality_max ? a.quality * 60 / a.quality_max - 100 : -100,
                  a.passphrase.empty() ? "off" : "on");
    out += b;
    // Appended directly rather than through b, since escaping can stretch a 32-byte SSID to 128
    // characters.
    out += "                    ESSID:\"" + essid_escape(a.ssid) + "\"\n";
    out += "                    Bit Rates:1 Mb/s; 2 Mb/s; 5.5 Mb/s; 11 Mb/s; 54 Mb/s\n";
    out += "                    Mode:Master\n";
    if (!a.passphrase.empty()) out += "                    IE: IEEE 802.11i/WPA2 Version 1\n";
  }
  out += "\n";
  return 0;
}

// The supplicant's configuration: global lines and network blocks; false when it cannot be read
// as wpa_supplicant would read it.
bool parse_value_text(const std::string& v, std::string& out) {
  // A quoted value ends at its last quote, so quotes inside it survive: "a"b" gives a"b. A lone
  // quote is refused. Without quotes the value must be hex, as in 686f6d65 for home. An empty
  // quoted text passes here, and the callers check the length.
  if (v.size() >= 2 && v.front() == '"') {
    const size_t end = v.rfind('"');
    if (end == 0) return false;
    out = v.substr(1, end - 1);
    return true;
  }
  return bytes_of_hex(v, out);
}

// On false, nets may already hold the blocks read so far, so the caller must drop it. Keys that
// are not known here are passed over, inside and outside a block, but a line without "=" fails the
// whole text.
bool parse_supplicant(const std::string& text, std::string& ctrl,
                      std::vector<SupplicantNetwork>& nets) {
  std::istringstream in(text);
  std::string line;
  SupplicantNetwork cur;
  bool in_block = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line == "network={") {
      if (in_block) return false;
      in_block = true;
      // Starts from a fresh record, so no key or frequency of the previous block carries over.
      cur = SupplicantNetwork{};
      continue;
    }
    if (line == "}") {
      if (!in_block || cur.ssid.empty()) return false;
      nets.push_back(cur);
      in_block = false;
      continue;
    }
    // Splits at the first "=", so a passphrase may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    if (!in_block) {
      if (key == "ctrl_interface") ctrl = val;
      continue;
    }
    if (key == "ssid") {
      if (!parse_value_text(val, cur.ssid) || cur.ssid.empty() || cur.ssid.size() > 32)
        return false;
    } else if (key == "psk") {
      if (!val.empty() && val[0] == '"') {
        if (!parse_value_text(val, cur.psk_text) || cur.psk_text.size() < 8 ||
            cur.psk_text.size() > 63)
          return false;
      } else {
        // Unquoted, the key is the finished PSK: exactly 64 hex digits. Decoding and encoding it
        // again checks the digits and turns them to lower case, which the string comparison in
        // reassess relies on.
        std::string raw;
        if (val.size() != 64 || !bytes_of_hex(val, raw)) return false;
        cur.psk_hex = hex_of(raw);
      }
    } else if (key == "key_mgmt") {
      cur.key_mgmt = val;
    } else if (key == "priority") {
      cur.priority = std::atoi(val.c_str());
    } else if (key == "freq_list") {
      // Reads numbers up to the first thing that is not one: "2412 2437" allows channels 1 and 6.
      std::istringstream f(val);
      int mhz;
      while (f >> mhz) cur.freqs.push_back(mhz);
    }
  }
  // A block left open at the end of the text, or a text without any block, is a failure.
  return !in_block && !nets.empty();
}

// State is changed only after the interface, the running daemon and the configuration have all
// been checked, so a failed start leaves the radio as it was.
int tool_supplicant(RadioState& s, const std::vector<std::string>& argv, std::string& out) {
  const std::string iface = option(argv, 'i'), conf = option(argv, 'c');
  if (iface != kIf || s.driver.empty()) {
    out += "Could not read interface " + iface + " flags: No such device\n";
    return 255;
  }
  if (s.supplicant) {
    out += "ctrl_iface exists and seems to be in use - cannot override it\n";
    return 255;
  }
  bool ok = false;
  const std::string text = conf.empty() ? "" : read_device_file(conf, ok);
  std::string ctrl;
  std::vector<SupplicantNetwork> nets;
  if (!ok || !parse_supplicant(text, ctrl, nets)) {
    out += "Failed to read or parse configuration '" + conf + "'.\n";
    return 255;
  }
  // reassess takes the first network that fits, so the order is the preference: the highest
  // priority first, with equal ones in the file's order thanks to the stable sort.
  std::stable_sort(nets.begin(), nets.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  s.supplicant = true;
  s.ctrl_dir = ctrl;
  s.networks = std::move(nets);
  // The station associates only in Managed mode, so this must come before reassess.
  s.mode = "Managed";
  reassess(s);
  return 0;
}

// list_networks: one line per network block, flagged as the supplicant flags them.
void list_networks(const RadioState& s, std::string& out) {
  out += "network id / ssid / bssid / flags\n";
  for (size_t i = 0; i < s.networks.size(); ++i) {
    const SupplicantNetwork& n = s.networks[i];
    // The current network is matched by SSID and is tested before key_refused, so a network in use
    // is not shown as disabled.
    const bool current = s.sta_ap >= 0 && s.aps[static_cast<size_t>(s.sta_ap)].ssid == n.ssid;
    out += std::to_string(i) + "\t" + essid_escape(n.ssid) + "\tany\t" +
           (current         ? "[CURRENT]"
            : n.key_refused ? "[TEMP-DISABLED]"
                            : "") +
           "\n";
  }
}

int tool_wpa_cli(RadioState& s, const std::vector<std::string>& argv, std::string& out) {
  const std::string dir = option(argv, 'p');
  if (argv.empty() || (argv.back() != "status" && argv.back() != "list_networks")) return 1;
  // The directory must match the configuration's ctrl_interface character for character. Without
  // -p, a running supplicant is enough.
  if (!s.supplicant || (!dir.empty() && dir != s.ctrl_dir)) {
    out += "Failed to connect to non-global ctrl_ifname: (nil)  error: No such file or directory\n";
    return 255;
  }
  if (argv.back() == "list_networks") {
    list_networks(s, out);
    return 0;
  }
  // sta_ap is set exactly when the state is COMPLETED. While scanning, only the state and the
  // address are printed.
  if (s.sta_ap >= 0) {
    const RADIO_AP_S& a = s.aps[static_cast<size_t>(s.sta_ap)];
    out += "bssid=" + a.bssid + "\nfreq=" + std::to_string(freq_of(a.channel)) +
           "\nssid=" + essid_escape(a.ssid) + "\nid=0\nmode=station\n";
    out += a.passphrase.empty() ? "pairwise_cipher=NONE\ngroup_cipher=NONE\nkey_mgmt=NONE\n"
                                : "pairwise_cipher=CCMP\ngroup_cipher=CCMP\nkey_mgmt=WPA2-PSK\n";
  }
  out += "wpa_state=" + s.sta_state + "\naddress=02:00:00:5a:00:01\n";
  return 0;
}

int tool_hostapd(RadioState& s, const std::vector<std::string>& argv, std::string& out) {
  std::string conf;
  // The last argument without a leading dash is the configuration file: for "hostapd -B
  // /etc/ap.conf" that is the path.
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i][0] != '-') conf = argv[i];
  bool ok = false;
  const std::string text = conf.empty() ? "" : read_device_file(conf, ok);
  if (!ok) {
    out += "Could not open configuration file '" + conf + "' for reading.\n";
    return 1;
  }
  std::istringstream in(text);
  std::string line, iface, ssid;
  int wpa = 0;
  bool key = false;
  // Lines are not trimmed here, unlike in the supplicant's parser, so a space before "=" makes the
  // key an unknown one, which is ignored.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return 1;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "interface") iface = v;
    if (k == "ssid") ssid = v;
    // The form P"name" is read as "name" once the P is dropped, and an unquoted value is hex. ssid
    // and ssid2 fill the same variable, so the later line wins.
    if (k == "ssid2" && !parse_value_text(v.rfind("P\"", 0) == 0 ? v.substr(1) : v, ssid)) {
      out += "Line: invalid SSID '" + v + "'\n";
      return 1;
    }
    if (k == "wpa") wpa = std::atoi(v.c_str());
    if (k == "wpa_psk" || k == "wpa_passphrase") key = true;
  }
  if (iface != kIf || s.driver.empty()) {
    out += "Could not read interface " + iface + " flags: No such device\n";
    return 1;
  }
  if (ssid.empty() || ssid.size() > 32 || s.hostapd) return 1;
  s.hostapd = true;
  s.ap_ssid = ssid;
  // The network counts as secure only with WPA2 enabled, bit value 2, and a key given: wpa=2 and
  // wpa=3 qualify, wpa=1 does not.
  s.ap_secure = (wpa & 2) && key;
  // Leaving Managed mode makes reassess drop any station association, and its apply_links then
  // raises the phone's link in the lab.
  s.mode = "Master";
  reassess(s);
  return 0;
}

}  // namespace

std::string hex_of(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // The bytes are taken as unsigned, since a negative char would index before the digits: 0xF1
  // gives digits 15 and 1, "f1".
  for (unsigned char c : bytes) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Empty or odd-length input is refused with out untouched, but a bad digit further on leaves it
// partly filled. Use out only when the result is true.
bool bytes_of_hex(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    // stoi alone would accept a sign or a space, as in "+1", and throws when there is no digit at
    // all.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return true;
}

// Hashes the SSID in 32-bit arithmetic that wraps, and prints the four bytes after a fixed 02:5A.
// The same SSID therefore has the same address in every run, without storing it. The leading 02
// marks a locally administered unicast address, outside the vendors' ranges.
std::string bssid_for(const std::string& ssid) {
  uint32_t h = 2166136261u;
  for (unsigned char c : ssid) h = (h ^ c) * 16777619u;
  char b[24];
  std::snprintf(b, sizeof b, "02:5A:%02X:%02X:%02X:%02X", h >> 24, (h >> 16) & 255, (h >> 8) & 255,
                h & 255);
  return b;
}

int freq_of(int channel) {
  // Channel 14 is off the 5 MHz grid: the formula below would give 2477. Channel 6 gives 2407 + 30
  // = 2437, and numbers outside 1 to 14 use the 5 GHz rule, so 36 gives 5180.
  if (channel == 14) return 2484;
  if (channel >= 1 && channel <= 13) return 2407 + 5 * channel;
  return 5000 + 5 * channel;
}

std::string essid_escape(const std::string& ssid) {
  std::string out;
  for (size_t i = 0; i < ssid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(ssid[i]);
    // A backslash that would read as an escape is escaped itself.
    const bool looks_escape = c == '\\' && i + 3 < ssid.size() && ssid[i + 1] == 'x' &&
                              std::isxdigit(static_cast<unsigned char>(ssid[i + 2])) &&
                              std::isxdigit(static_cast<unsigned char>(ssid[i + 3]));
    // Bytes from 0x7F up are escaped one by one, so a two-byte UTF-8 letter prints as two escapes.
    // The literal text \x41 in an SSID prints as \x5Cx41, which keeps it apart from an escaped
    // byte.
    if (looks_escape || c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string wpa_psk_hex(const std::string& passphrase, const std::string& ssid) {
  unsigned char psk[32];
  // The SSID is the salt, so one passphrase gives different keys on different networks, and a
  // change of either needs a new derivation. The 32 bytes become 64 hex digits.
  PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                         reinterpret_cast<const unsigned char*>(ssid.data()),
                         static_cast<int>(ssid.size()), 4096, sizeof psk, psk);
  return hex_of(std::string(reinterpret_cast<char*>(psk), sizeof psk));
}

// Works the association out from scratch, so it can be called after any change without knowing
// what changed. Networks are tried in their sorted order and, for each, the access points in the
// scene's order; the first with the right name, frequency and key is taken. With the supplicant
// stopped the state is empty, and with no driver or another mode it stays at SCANNING.
void reassess(RadioState& s) {
  s.sta_ap = -1;
  if (!s.supplicant) {
    s.sta_state.clear();
  } else if (s.driver.empty() || s.mode != "Managed") {
    s.sta_state = "SCANNING";
  } else {
    s.sta_state = "SCANNING";
    // All flags are cleared before the search, because it stops at the first match and would leave
    // old refusals on the networks behind it.
    for (auto& n : s.networks) n.key_refused = false;
    for (auto& n : s.networks) {
      for (size_t i = 0; i < s.aps.size() && s.sta_ap < 0; ++i) {
        const RADIO_AP_S& a = s.aps[i];
        if (a.ssid != n.ssid) continue;
        if (!n.freqs.empty() &&
            std::find(n.freqs.begin(), n.freqs.end(), freq_of(a.channel)) == n.freqs.end())
          continue;
        bool key_ok;
        if (a.passphrase.empty()) {
          // An open access point needs key_mgmt to be exactly NONE. A block that leaves it out is
          // refused and flagged like one with a wrong key.
          key_ok = n.key_mgmt == "NONE";
        } else {
          // Both sides are compared as derived keys, so a block may give either the passphrase or
          // the 64 digits; the digits win if both are present. A block with neither gives "",
          // which cannot equal 64 digits.
          const std::string want = wpa_psk_hex(a.passphrase, a.ssid);
          const std::string have = !n.psk_hex.empty()    ? n.psk_hex
                                   : !n.psk_text.empty() ? wpa_psk_hex(n.psk_text, a.ssid)
                                                         : "";
          key_ok = n.key_mgmt.find("WPA-PSK") != std::string::npos && have == want;
        }
        if (key_ok)
          s.sta_ap = static_cast<int>(i);
        else
          n.key_refused = true;
      }
      if (s.sta_ap >= 0) break;
    }
    if (s.sta_ap >= 0) {
      s.sta_state = "COMPLETED";
      // The radio follows the access point's channel and stays on it after the association is
      // lost, until a tool or a power-up sets another.
      s.channel = s.aps[static_cast<size_t>(s.sta_ap)].channel;
    }
  }
  // Comes last because it reads the sta_state settled above, and runs on every path so that a lost
  // station takes its link down.
  apply_links(s);
}

}  // namespace radio_internal

using namespace radio_internal;

bool radio_is_tool(const std::string& program) {
  const std::string name = base_name(program);
  for (const auto& t : kTools)
    if (name == t.name) return true;
  return false;
}

int radio_tool(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  const std::string name = base_name(argv[0]);
  std::string text;
  // Stays -1 when the name is no tool of the table, which sets it apart from the tools' own
  // statuses of 0, 1 and 255.
  int rc = -1;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    for (const auto& t : kTools)
      if (name == t.name) rc = t.run(s, argv, text);
  }
  // Appends after the lock is released; text the caller already had in out is kept.
  if (out) *out += text;
  return rc;
}

bool radio_killall(const std::string& name, int* rc) {
  const bool supplicant = name == "wpa_supplicant", hostapd = name == "hostapd";
  if (!supplicant && !hostapd) return false;
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Read before the flags are cleared, as it decides the exit status: killing a stopped daemon
  // gives 1, but the function still returns true because the name was handled.
  const bool running = supplicant ? s.supplicant : s.hostapd;
  if (supplicant) {
    s.supplicant = false;
    s.networks.clear();
  } else {
    // The mode stays Master. Clearing hostapd is enough for the apply_links in reassess to take
    // the phone's link down, and a later wpa_supplicant sets Managed itself.
    s.hostapd = false;
    s.ap_ssid.clear();
    s.ap_secure = false;
  }
  reassess(s);
  if (rc) *rc = running ? 0 : 1;  // "no process killed"
  return true;
}

}  // namespace plat
