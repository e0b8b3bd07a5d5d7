/*
 * Brings the device onto its network at start and then watches, from one thread, whether the cable
 * or the Wi-Fi should carry it. hwl_bnw_station_conn sets the MAC address, probes eth0, records
 * the choice in the shared NET_STATE_S and starts the thread; each turn of the thread runs
 * NetStatusPass under mu. A pass refreshes the station status and counts how long the other medium
 * has looked better; most switches end in a reboot, so that the start code chooses again. The
 * daemons get their settings from files, which are written before the daemons are started.
 */
#include "core/net/net_manager.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/os/random.h"
#include "base/wifi/wf_types.h"
#include "core/board/led.h"
#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/door/call_state.h"
#include "core/log/app_log.h"
#include "core/net/net_config.h"
#include "core/net/net_state.h"
#include "core/net/wifi_parse.h"
#include "platform/board/net_lab.h"
#include "platform/board/runner.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

namespace {

constexpr const char* kMacConf = "/DeviceInfo/mac.conf";
constexpr const char* kZeroMac = "00:00:00:00:00:00";
constexpr const char* kHostapdConf = "/etc/hostapd_none.conf";
constexpr const char* kUdhcpdConf = "/etc/udhcpd.conf";
constexpr const char* kWpaConf = "/etc/wpa.conf";
constexpr const char* kFirstModuleId = "8065";
constexpr size_t kMacTextMax = 48;
constexpr size_t kStatusMax = 512;
// The counter is raised before it is compared: the 8th pass gives 8 > 8, false, and the 9th gives
// 9 > 8. With a second's sleep between passes, a cable pulled for a moment does not cause a
// switch.
constexpr int kPassesBeforeSwitch = 8;  // the 9th pass in a row switches

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

void leds_off(void) {
  for (int i = 0; i < 3; ++i) SetLed(i, 0);
}

// *ok tells only whether the file could be opened, so an empty file gives "" with *ok true. Text
// beyond max bytes is cut off.
std::string read_device_text(const char* path, size_t max, bool* ok) {
  std::ifstream f(plat::device_path(path), std::ios::binary);
  *ok = static_cast<bool>(f);
  std::string text(max, '\0');
  f.read(text.data(), static_cast<std::streamsize>(max));
  // A file shorter than max makes read() fail, yet gcount() still holds the bytes that arrived.
  text.resize(static_cast<size_t>(f.gcount()));
  return text;
}

void write_device_text(const char* path, const std::string& text) {
  std::ofstream f(plat::device_path(path), std::ios::binary | std::ios::trunc);
  f << text;
}

// The supervision's sleeps, cut short when the thread is told to stop (tests).
void sleep_unless_stopped(uint32_t ms) {
  // 2500 ms are slept as 1000, 1000 and 500, so a stop request waits for one slice at most.
  for (uint32_t left = ms; left > 0 && !NetState().stop.load();) {
    const uint32_t step = left > 1000 ? 1000 : left;
    AppSleepMs(step);
    left -= step;
  }
}

// Stops the daemons of the Wi-Fi role in use, then reboots. The wired link is not set up here: the
// start code finds it when it probes eth0 again.
void change_to_wired(bool access_point) {
  ALOG_ERR_AT("NetStatusDetThread", "Change to Wired");
  if (access_point) {
    ExecCmd({"killall", "hostapd"});
    ExecCmd({"ifconfig", "wlan0", "down"});
    ExecCmd({"killall", "udhcpd"});
  } else {
    ExecCmd({"killall", "wpa_supplicant"});
    ExecCmd({"killall", "udhcpc"});
    ExecCmd({"ifconfig", "wlan0", "down"});
  }
  leds_off();
  SystemReboot();
}

}  // namespace

NET_STATE_S& NetState(void) {
  static NET_STATE_S& s = *new NET_STATE_S;  // never destroyed: its thread may outlive main
  return s;
}

void NetStateReset(void) {
  NET_STATE_S& s = NetState();
  {
    std::lock_guard lock(s.thread_mu);
    // stop has to be set before the join, or the thread would loop on and the join never return.
    // The thread takes no thread_mu, so holding it here cannot block the join.
    s.stop = true;
    if (s.thread.joinable()) s.thread.join();
    s.stop = false;
  }
  // These words are reset after the join; a pass still running could otherwise overwrite them.
  s.wired = 0;
  s.mode = 2;
  s.sta_status = 6;
  s.dhcp_done = 1;
  s.pass_counter = 0;
  s.sniffer_used = 0;
  std::lock_guard lock(s.text_mu);
  s.sta_ssid.clear();
  s.sta_passwd.clear();
  s.ap_ssid.clear();
  s.ap_passwd.clear();
}

// The arguments are printed as they are, so a passphrase must not be passed in one; keys reach the
// daemons through their configuration files.
int ExecCmd(const std::vector<std::string>& argv) {
  std::printf("Exec Cmd:%s \r\n", joined(argv).c_str());
  return plat::run_program(argv);
}

int ExecCmdBackground(const std::vector<std::string>& argv) {
  std::printf("Exec Cmd:%s & \r\n", joined(argv).c_str());
  return plat::run_program_background(argv);
}

int hwl_bnw_station_conn(void) {
  NET_STATE_S& s = NetState();
  // The address is set before the DHCP client starts, so that the lease is requested under it.
  InitMacAddress();
  AppSleepMs(2000);
  const int link = GetEthLinkState();
  ALOG_INFO("hwl_bnw_station_conn()\t%d\n", link);
  // A link that cannot be asked (-1) is treated like one that is down: the Wi-Fi driver is loaded.
  if (link == 1) {
    AppSleepMs(2000);
    s.wired = 1;
    ExecCmdBackground({"udhcpc", "-T", "2", "-t", "30", "-A", "60"});
  } else {
    s.wired = 0;
    if (DetectWifiModule() == 1)
      ExecCmd({"insmod", "/customer/ko/ssv6x5x.ko",
               "stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"});
    else if (DetectWifiModule() == 0)
      ExecCmd({"insmod", "/customer/ko/rtl8188f.ko"});
  }
  std::lock_guard lock(s.thread_mu);
  // A second call finds the thread joinable, starts no other one and returns 0.
  if (!s.thread.joinable() &&
      plat::thread_start(&s.thread, "NetStatusDetThread", NetStatusDetThread, nullptr) != 0)
    return -1;
  return 0;
}

int DetectWifiModule(void) {
  std::string out;
  // When lsusb cannot be run the answer is 0, the same as for an absent id, and the start code
  // loads the rtl8188f driver.
  if (plat::run_program_output({"lsusb"}, out) < 0) return 0;
  return LsusbHasId(out, kFirstModuleId) ? 1 : 0;
}

void InitMacAddress(void) {
  bool ok = false;
  std::string text = read_device_text(kMacConf, kMacTextMax, &ok);
  if (!ok) {
    // A missing file is treated as one holding zeros, which leads to a random address below.
    text = kZeroMac;
    write_device_text(kMacConf, text);
  }
  // A line end or blanks a person left around the address are not part of it.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // NetMacTextValid accepts upper-case digits only, so a lower-case address in the file is
  // converted first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text == kZeroMac) {
    uint8_t b[6];
    if (uni_random_fill(b, sizeof b) == 0) {
      // For example 0x35 becomes 0x34 when the lowest bit is cleared and 0x36 when bit 1 is set.
      b[0] = static_cast<uint8_t>((b[0] & ~0x01) | 0x02);  // unicast, locally administered
      char mac[18];
      std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                    b[5]);
      text = mac;
    }
    // Stored so that the next start reads the same address instead of making another.
    write_device_text(kMacConf, text);
  }
  // The file's text reaches a command line: only an address of the device's own form does.
  if (!NetMacTextValid(text)) {
    ALOG_ERR("%s does not hold a MAC address; eth0 keeps its own", kMacConf);
    return;
  }
  ExecCmd({"ifconfig", "eth0", "hw", "ether", text});
}

int StartSoftAp(void) {
  NET_STATE_S& s = NetState();
  std::string ssid, pass;
  {
    // The texts are copied out so that text_mu is not held while files are written and programs
    // run.
    std::lock_guard lock(s.text_mu);
    ssid = s.ap_ssid;
    pass = s.ap_passwd;
  }
  std::string hostapd;
  if (!HostapdConfText(ssid, pass, hostapd)) {
    ALOG_ERR("access point name or key refused");
    return 0;
  }
  const NET_AP_SETTINGS_S& ap = NetApSettings();
  // Both files are written before the first command, so a failure here leaves wlan0 and the mode
  // untouched.
  if (NetWriteConfFile(kHostapdConf, hostapd) != 0 ||
      NetWriteConfFile(kUdhcpdConf, UdhcpdConfText(ap)) != 0) {
    ALOG_ERR("cannot write the access point's configuration");
    return 0;
  }
  ExecCmd({"ifconfig", "wlan0", ap.address});
  ExecCmdBackground({"udhcpd", kUdhcpdConf});
  const int r = ExecCmdBackground({"/customer/hostapd", kHostapdConf});
  // From now on NetStatusPass applies its access point rules, until hwl_wf_ap_stop sets the mode
  // back to 2.
  s.mode = 3;
  return r;
}

int StartWpaSupplicant(const char* ssid, const char* passwd) {
  std::string text;
  // A null SSID becomes "" and is refused; a null passphrase becomes "" and means an open network.
  if (!WpaConfText(ssid ? ssid : "", passwd ? passwd : "", text)) {
    ALOG_ERR("station SSID or passphrase refused");
    return -1;
  }
  // The file is in place before any daemon is killed, so a failed write leaves the running network
  // alone.
  if (NetWriteConfFile(kWpaConf, text) != 0) {
    ALOG_ERR("cannot write %s", kWpaConf);
    return -1;
  }
  ExecCmd({"killall", "hostapd"});
  // A supplicant still running would keep the networks it read before.
  ExecCmd({"killall", "wpa_supplicant"});
  ExecCmd({"ifconfig", "eth0", "down"});
  // 0 means only that the supplicant was started. Whether the router accepts the key shows later,
  // through StationKeyRefused.
  return ExecCmdBackground(
             {"/customer/wpa_supplicant", "-B", "-Dnl80211", "-iwlan0", "-c", kWpaConf}) == 0
             ? 0
             : -1;
}

void SaveStationInfo(const char* ssid, const char* passwd) {
  NET_STATE_S& s = NetState();
  // One lock covers both assignments, so SSID and passphrase are replaced together. Each is cut to
  // 128 bytes, and null is stored as "".
  std::lock_guard lock(s.text_mu);
  s.sta_ssid = std::string(ssid ? ssid : "").substr(0, 128);
  s.sta_passwd = std::string(passwd ? passwd : "").substr(0, 128);
}

std::string GetStationSsid(void) {
  std::lock_guard lock(NetState().text_mu);
  return NetState().sta_ssid;
}

std::string GetStationPasswd(void) {
  std::lock_guard lock(NetState().text_mu);
  return NetState().sta_passwd;
}

std::string GetApSsid(void) {
  std::lock_guard lock(NetState().text_mu);
  return NetState().ap_ssid;
}

uint8_t IsWiredNetwork(void) {
  return NetState().wired.load();
}

int GetWifiEssid(void) {
  std::string out, essid;
  if (plat::run_program_output({"iwconfig", "wlan0"}, out) < 0) {
    std::printf("WIFI Get Mode Fail. Force Set Station \r\n");
    return 0;
  }
  if (!ParseIwconfigEssid(out, &essid)) return 0;
  ALOG_INFO("ESSID: %s\n", essid.c_str());
  return 1;
}

void CheckWifiStatus(void) {
  NET_STATE_S& s = NetState();
  if (s.wired.load()) {
    s.sta_status = 6;
    return;
  }
  std::string out;
  // When wpa_cli cannot be run, the status of the previous pass stays.
  if (plat::run_program_output({"/customer/wpa_cli", "-p", "/tmp/wpa_supplicant", "status"}, out,
                               kStatusMax) < 0)
    return;
  // The state line, not any text: an SSID may read "COMPLETED".
  const std::string state = ParseWpaState(out);
  // States other than COMPLETED and SCANNING, such as those during a handshake, change nothing.
  if (state == "COMPLETED") {
    // dhcp_done makes this a single request for each new association: SCANNING clears it, the next
    // COMPLETED starts a client and sets it, and later COMPLETED passes skip this block.
    if (!s.dhcp_done.load()) {
      // Ends a client left from the earlier association, so that two do not work on wlan0.
      ExecCmd({"killall", "udhcpc"});
      // In the background: the client may wait for minutes, and the pass holds the mutex.
      ExecCmdBackground({"udhcpc", "-iwlan0", "-T", "2", "-t", "120", "-n"});
    }
    s.dhcp_done = 1;
    s.sta_status = 6;
  } else if (state == "SCANNING") {
    s.dhcp_done = 0;
    // A refused key is told apart from a router out of reach: only provisioning again helps.
    s.sta_status = StationKeyRefused() ? WSS_PASSWD_WRONG : WSS_CONNECTING;
  }
}

bool StationKeyRefused(void) {
  std::string out;
  // Any failure, a non-zero exit included, counts as "not refused", so a wrong passphrase is
  // reported only when the supplicant's list shows it.
  if (plat::run_program_output({"/customer/wpa_cli", "-p", "/tmp/wpa_supplicant", "list_networks"},
                               out, kStatusMax) != 0)
    return false;
  return ParseWpaKeyRefused(out);
}

int GetEthLinkState(void) {
  // The socket carries no traffic; it is only the handle that the interface ioctl needs.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "eth0");
  ethtool_value v{};
  v.cmd = ETHTOOL_GLINK;
  // The kernel reads the command from v and writes the link state into v.data, so v must outlive
  // the call.
  ifr.ifr_data = reinterpret_cast<char*>(&v);
  const int r = plat::net_ioctl(fd, SIOCETHTOOL, &ifr);
  ::close(fd);
  return r == 0 ? static_cast<int>(v.data) : -1;
}

int GetLocalIp(char* ip) {
  if (!ip) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ALOG_ERR("socket create failse...GetLocalIp!");
    return -1;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "eth0");
  const int r = plat::net_ioctl(fd, SIOCGIFADDR, &ifr);
  ::close(fd);
  if (r != 0) {
    ALOG_ERR("ioctl error");
    return -1;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
  return inet_ntop(AF_INET, &a->sin_addr, ip, 16) ? 0 : -1;
}

int hwl_bnw_set_station_connect(const char* ssid, const char* passwd) {
  // The passphrase is never logged.
  ALOG_INFO("%s %s", ssid ? ssid : "", passwd && *passwd ? "***" : "");
  return -1;
}

// The caller holds mu. The counter rises while the link and the wired flag disagree, and returns
// to 0 once both say the same.
void NetStatusPass(void) {
  NET_STATE_S& s = NetState();
  CheckWifiStatus();
  // Only a link the port reports up counts as up; "cannot ask" (-1) does not.
  const bool link_up = (GetEthLinkState() & 0xFF) == 1;
  const bool wired = s.wired.load();
  const int mode = s.mode.load();
  if (link_up && wired) {
    s.pass_counter = 0;
  } else if (link_up) {
    if (mode == 2) {
      if (++s.pass_counter > kPassesBeforeSwitch) change_to_wired(false);
    } else if (mode == 3 && GetWifiEssid() == 1) {
      if (++s.pass_counter > kPassesBeforeSwitch) change_to_wired(true);
    }
  } else if (wired) {
    if (++s.pass_counter > kPassesBeforeSwitch) {
      if (mode == 2) {
        const std::string ssid = GetStationSsid();
        ALOG_ERR_AT("NetStatusDetThread", "Change to Wifi %s\n", ssid.c_str());
        ExecCmd({"killall", "udhcpc"});
        ExecCmd({"killall", "wpa_supplicant"});
        AppSleepMs(2000);
        // With a saved network the LEDs are left as they are; without one they are switched off
        // before the reboot.
        if (ssid.empty()) leds_off();
        SystemReboot();
      } else {
        // An access point needs no reboot: only the flag is cleared. If the link is still down,
        // the next pass takes the last branch and zeroes the counter.
        s.wired = 0;
        SetLedMode(1);
      }
    }
  } else {
    s.pass_counter = 0;
  }
}

void* NetStatusDetThread(void*) {
  prctl(PR_SET_NAME, "NetStatusDetThread");
  ALOG_START("NetStatusDetThread start");
  NET_STATE_S& s = NetState();
  sleep_unless_stopped(10000);
  while (!s.stop.load()) {
    {
      // The lock ends before the sleep, so a station connect can get in between passes. While that
      // connect holds mu, no pass judges the half-made connection.
      std::lock_guard lock(s.mu);
      NetStatusPass();
    }
    sleep_unless_stopped(1000);
  }
  return nullptr;
}
