// The emulated Wi-Fi module and the air around it: the access points in reach, the module's USB
// id and driver, the radio's mode and channel, the station and access-point daemons, and the
// wired port's cable. The radio tools the application runs (lsusb, insmod, iwconfig, iwlist,
// wpa_supplicant, wpa_cli, hostapd) are answered from this scene; a person changes the scene
// through the board's control socket ("wifi ...", "eth ..."). In the network lab the radio
// also connects wlan0 for real: to the router while the station is associated, to the phone
// while the access point runs, to nobody otherwise.
#pragma once
#include <string>
#include <vector>

namespace plat {

struct RADIO_AP_S {
  std::string ssid;        // 1 to 32 bytes
  std::string passphrase;  // "" for an open network, else 8 to 63 characters
  int channel = 6;         // 1 to 14, or a 5 GHz channel
  int quality = 70;        // link quality, quality of quality_max
  int quality_max = 70;
  std::string bssid;  // "02:.." (made from the SSID when empty)
};

// What the radio looks like now.
struct RADIO_VIEW_S {
  std::string driver;  // the module loaded by insmod, "" none
  std::string mode;    // "Managed", "Monitor" or "Master"
  int channel = 1;
  std::string sta_state;         // the supplicant's wpa_state ("" when it does not run)
  std::string sta_ssid;          // the network it is associated with
  bool sta_key_refused = false;  // a router in reach refused the supplicant's key
  bool ap_running = false;
  std::string ap_ssid;
  bool ap_secure = false;
  bool cable = true;
};

// The radio tools and daemons the board answers itself.
bool radio_is_tool(const std::string& program);
// Runs one of them with the application's argument vector: its exit status; what it prints goes
// to out (when given).
int radio_tool(const std::vector<std::string>& argv, std::string* out);
// killall of an emulated daemon ("hostapd", "wpa_supplicant"): true when name is one of them,
// with its exit status in rc.
bool radio_killall(const std::string& name, int* rc);

// At board start (a power-up): loads the scene kept under the device root, leaves the module
// unloaded and every daemon stopped, and puts the lab's links in line with it.
int radio_start();
// Tests: the default scene (one open network "home" on channel 6, cable in), radio off.
void radio_reset_scene();

int radio_ap_add(const RADIO_AP_S& ap);  // replaces a network of the same SSID; 0 or -2
int radio_ap_del(const std::string& ssid);
void radio_set_usb_id(const std::string& id);  // "vvvv:pppp"
int radio_eth_set_cable(bool plugged);
bool radio_eth_cable();
RADIO_VIEW_S radio_view();

// A control-socket line ("wifi ..." or "eth ..."): the reply.
std::string radio_control(const std::string& line);

}  // namespace plat
