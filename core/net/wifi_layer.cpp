// The Wi-Fi layer over the tools of the radio on "wlan0"; on a wired device it answers from the
// network manager's state.
#include "core/net/wifi_layer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/clock/app_clock.h"
#include "core/core_hooks.h"
#include "core/net/net_config.h"
#include "core/net/net_manager.h"
#include "core/net/net_state.h"
#include "core/net/wifi_parse.h"
#include "platform/board/net_lab.h"
#include "platform/board/runner.h"

namespace {

enum { kOk = 0, kFailed = -1, kMissing = -2 };

constexpr const char* kIf = "wlan0";
constexpr const char* kApMask = "255.255.255.0";

// The mode words of iwconfig, by work mode.
const char* const kModeWord[] = {nullptr, "Monitor", "Managed", "Master"};

struct Layer {
  std::mutex scan_mu;  // the scan table, filled by one scan at a time
  WF_AP_INFO_S table[kScanMaxRecords];
  std::atomic<int> channel{1};  // the channel set last
};

Layer& layer() {
  static Layer& l = *new Layer;  // never destroyed: handed out by pointer
  return l;
}

bool wired() {
  return IsWiredNetwork() != 0;
}

void copy_text(char* dst, size_t cap, const std::string& src) {
  std::snprintf(dst, cap, "%s", src.c_str());
}

// An interface's address, mask and default gateway; -1 when "ifconfig" cannot be run.
int GetIfAddr(const char* ifname, WF_IP_INFO_S* info) {
  std::string out;
  if (plat::run_program_output({"ifconfig", ifname}, out) < 0) return kFailed;
  const NET_IF_INFO_S parsed = ParseIfconfig(out);
  copy_text(info->ip, sizeof info->ip, parsed.ip);
  copy_text(info->mask, sizeof info->mask, parsed.mask);
  copy_text(info->gw, sizeof info->gw, ParseDefaultGateway(plat::net_route_table(), ifname));
  return kOk;
}

}  // namespace

extern "C" {

int hwl_wf_all_ap_scan(WF_AP_INFO_S** ap_ary, uint32_t* num) {
  if (!ap_ary || !num) return kMissing;
  Layer& l = layer();
  std::lock_guard lock(l.scan_mu);
  std::memset(l.table, 0, sizeof l.table);
  std::string out;
  if (plat::run_program_output({"iwlist", kIf, "scan"}, out) < 0) {
    std::printf("popen fails\r\n");
    return kFailed;
  }
  bool more = false;
  const int count = ParseScanListing(out, l.table, kScanMaxRecords, &more);
  if (more) std::printf(" Reach Max Record \r\n");
  std::printf("WIFI Scan AP Begin\r\n");
  for (int i = 0; i < count; ++i) {
    const WF_AP_INFO_S& a = l.table[i];
    std::printf("index:%d bssid:%02X-%02X-%02X-%02X-%02X-%02X RSSI:%d SSID:%s\r\n", i, a.bssid[0],
                a.bssid[1], a.bssid[2], a.bssid[3], a.bssid[4], a.bssid[5], a.rssi, a.ssid);
  }
  std::printf("WIFI Scan AP End\r\n");
  *ap_ary = l.table;
  *num = static_cast<uint32_t>(count);
  return kOk;
}

int hwl_wf_assign_ap_scan(const char* ssid, WF_AP_INFO_S** ap) {
  if (!ssid || !ap) return kMissing;
  *ap = nullptr;
  WF_AP_INFO_S* table = nullptr;
  uint32_t n = 0;
  if (hwl_wf_all_ap_scan(&table, &n) != kOk) return kOk;
  // The whole SSID must match: a record of "home" is not the network "home2", and a hidden
  // network (no SSID) is none of them.
  const size_t len = std::strlen(ssid);
  for (uint32_t i = 0; i < n; ++i) {
    if (table[i].s_len == len && len > 0 && std::memcmp(table[i].ssid, ssid, len) == 0) {
      *ap = &table[i];
      break;
    }
  }
  return kOk;
}

int hwl_wf_release_ap(WF_AP_INFO_S*) {
  return kOk;  // the table is static
}

int hwl_wf_set_cur_channel(uint8_t chan) {
  ExecCmd({"iwconfig", kIf, "channel", std::to_string(chan)});
  layer().channel = chan;
  std::printf("WIFI Set Channel:%d \r\n", chan);
  return kOk;
}

int hwl_wf_get_cur_channel(uint8_t* chan) {
  if (!chan) return kMissing;
  std::string out;
  if (plat::run_program_output({"iwlist", kIf, "channel"}, out) < 0) return kFailed;
  const int ch = ParseChannelListing(out);
  *chan = static_cast<uint8_t>(ch > 0 ? ch : layer().channel.load());
  std::printf("WIFI Get Curr Channel:%d \r\n", *chan);
  return kOk;
}

int hwl_wf_get_ip(WF_IF_E wf, WF_IP_INFO_S* ip) {
  if (!ip) return kMissing;
  if (wf == WF_AP) {
    const NET_AP_SETTINGS_S& ap = NetApSettings();
    copy_text(ip->ip, sizeof ip->ip, ap.address);
    copy_text(ip->mask, sizeof ip->mask, kApMask);
    copy_text(ip->gw, sizeof ip->gw, ap.address);
  } else if (wf == WF_STATION) {
    if (wired()) {
      GetIfAddr("eth0", ip);
    } else {
      WF_IP_INFO_S found{};
      if (GetIfAddr(kIf, &found) == kOk && found.ip[0]) *ip = found;
    }
  }
  // The caller's record is left as it was when no address was found: bounded.
  std::printf("WIFI[%d] Get IP:%.*s\r\n", static_cast<int>(wf),
              static_cast<int>(strnlen(ip->ip, sizeof ip->ip)), ip->ip);
  return kOk;
}

int hwl_wf_get_mac(WF_IF_E, uint8_t mac[6]) {
  if (!mac) return kMissing;
  std::string out;
  if (plat::run_program_output({"ifconfig", wired() ? "eth0" : kIf}, out) < 0) return kFailed;
  const NET_IF_INFO_S parsed = ParseIfconfig(out);
  std::memcpy(mac, parsed.mac, 6);
  std::printf("WIFI Get MAC %02X-%02X-%02X-%02X-%02X-%02X\r\n", mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5]);
  return kOk;
}

int hwl_wf_set_mac(WF_IF_E, const uint8_t mac[6]) {
  if (!mac) return kMissing;
  std::printf("WIFI Set MAC\r\n");
  return kOk;
}

int hwl_wf_wk_mode_set(WF_WK_MODE_E mode) {
  ExecCmd({"ifconfig", kIf, "up"});
  if (mode >= WWM_SNIFFER && mode <= WWM_SOFTAP) {
    ExecCmd({"ifconfig", kIf, "down"});
    ExecCmd({"iwconfig", kIf, "mode", kModeWord[static_cast<int>(mode)]});
    ExecCmd({"ifconfig", kIf, "up"});
  }
  std::printf("WIFI Set Mode %d\r\n", static_cast<int>(mode));
  return kOk;
}

int hwl_wf_wk_mode_get(WF_WK_MODE_E* mode) {
  if (!mode) return kMissing;
  if (wired()) {
    *mode = WWM_STATION;
    return kOk;
  }
  std::string out;
  if (plat::run_program_output({"iwconfig", kIf}, out) < 0) {
    std::printf("WIFI Get Mode Fail. Force Set Station \r\n");
    *mode = WWM_STATION;
    return kOk;
  }
  *mode = static_cast<WF_WK_MODE_E>(ParseIwconfigMode(out));
  return kOk;
}

int hwl_wf_station_connect(const char* ssid, const char* passwd) {
  if (!ssid) return kMissing;
  NET_STATE_S& s = NetState();
  if (s.sniffer_used.exchange(0)) {
    core_hook::SetLedByEvent(2);
    AppSleepMs(1000);
  }
  core_hook::SetLedByEvent(3);
  bool refused = false;
  std::printf("ssid %d\n", static_cast<int>(std::strlen(ssid)));
  if (!*ssid) {
    ExecCmd({"killall", "hostapd"});
    std::printf("get bind info ...\n");
  } else {
    // What goes into the supplicant's file is checked before anything is stored or run.
    if (!NetSsidValid(ssid) || NetKeyKind(passwd ? passwd : "") == NET_KEY_INVALID) {
      std::printf("station SSID or passphrase refused\r\n");
      return kFailed;
    }
    SaveStationInfo(ssid, passwd);
    if (!wired()) {
      // The passphrase stays out of the log: only whether there is one.
      std::printf("get wifi info ...%s %s\n", ssid, passwd && *passwd ? "(passphrase set)" : "");
      std::lock_guard lock(s.mu);
      if (StartWpaSupplicant(ssid, passwd) != 0) return kFailed;
      AppSleepMs(8000);
      if (StationKeyRefused()) {
        // Nothing to ask DHCP for: the supplicant scans on and the user has to provision again.
        s.dhcp_done = 0;
        s.sta_status = WSS_PASSWD_WRONG;
        std::printf("STA passphrase refused by the router\r\n");
        refused = true;
      } else {
        // -b: after the tries without a lease the client goes on in the background, so the
        // network mutex is not held for ever.
        ExecCmd({"udhcpc", "-iwlan0", "-T", "2", "-t", "30", "-A", "60", "-b"});
        ExecCmd({"ifconfig", "eth0", "up"});
        AppSleepMs(4000);
      }
    }
  }
  AppSleepMs(2000);
  return refused ? static_cast<int>(WF_ERR_PASSWD_WRONG) : kOk;
}

int hwl_wf_station_disconnect(void) {
  std::printf("STA Disconn AP\r\n");
  return kOk;
}

int hwl_wf_station_get_conn_ap_rssi(int8_t* rssi) {
  if (!rssi) return kMissing;
  *rssi = 0;
  if (wired()) {
    *rssi = 100;
  } else {
    std::string out;
    if (plat::run_program_output({"iwconfig", kIf}, out) < 0) return kFailed;
    *rssi = static_cast<int8_t>(ParseIwconfigQuality(out));
  }
  std::printf("Get Conn AP RSSI:%d\r\n", *rssi);
  return kOk;
}

int hwl_wf_station_stat_get(WF_STATION_STAT_E* stat) {
  if (!stat) return kMissing;
  *stat = wired() ? WSS_GOT_IP : static_cast<WF_STATION_STAT_E>(NetState().sta_status.load());
  return kOk;
}

int hwl_wf_ap_start(WF_AP_CFG_S* cfg) {
  if (!cfg || wired()) return kMissing;
  std::printf("Start AP SSID:%d \r\n", cfg->chan);
  const std::string ssid(cfg->ssid, strnlen(cfg->ssid, 32));
  // A password is honoured when the record asks for one and it is a WPA passphrase; otherwise
  // the access point is open, as it always was.
  const std::string pass(cfg->passwd, strnlen(cfg->passwd, 64));
  const bool secure = cfg->md == WF_AP_SECURITY_WPA2 && NetKeyKind(pass) == NET_KEY_PASSPHRASE;
  if (!NetSsidValid(ssid)) {
    std::printf("access point SSID refused\r\n");
    return kFailed;
  }
  NET_STATE_S& s = NetState();
  {
    std::lock_guard lock(s.text_mu);
    s.ap_ssid = ssid;
    s.ap_passwd = secure ? pass : "";
  }
  std::string probe;
  if (!HostapdConfText(ssid, secure ? pass : "", probe) ||
      NetWriteConfFile("/etc/hostapd_none.conf", probe) != 0)
    return kFailed;
  StartSoftAp();
  return kOk;
}

int hwl_wf_ap_stop(void) {
  std::printf("Stop AP \r\n");
  if (wired()) return kMissing;
  ExecCmd({"killall", "hostapd"});
  ExecCmd({"killall", "udhcpd"});
  ExecCmd({"ifconfig", "eth0", "down"});
  NetState().mode = 2;
  return kOk;
}

int hwl_wf_set_country_code(const char* p_country_code) {
  if (!p_country_code) return kMissing;
  std::printf("Set Country Code:%s \r\n", p_country_code);
  return kOk;
}

}  // extern "C"
