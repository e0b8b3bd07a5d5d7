// The emulated radio's state record, shared by its tools and its scene (board internal).
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/board/radio.h"

namespace plat::radio_internal {

// One network block of the supplicant's configuration.
struct SupplicantNetwork {
  std::string ssid;        // bytes
  std::string psk_hex;     // 64 hex digits, or "" (then psk_text)
  std::string psk_text;    // a quoted passphrase
  std::string key_mgmt;    // "WPA-PSK", "NONE", ...
  std::vector<int> freqs;  // MHz, empty: any
  int priority = 0;
  // Its access point is in reach and refused the key (the 4-way handshake failed): the supplicant
  // keeps the network temporarily disabled and scans on.
  bool key_refused = false;
};

struct RadioState {
  std::mutex mu;
  // The scene: what is around the device.
  std::vector<RADIO_AP_S> aps;
  std::string usb_id = "0bda:f179";
  bool cable = true;
  // The module and its daemons: reset at every power-up.
  std::string driver;
  std::string mode = "Managed";
  int channel = 1;
  bool supplicant = false;
  std::string ctrl_dir;
  std::vector<SupplicantNetwork> networks;
  std::string sta_state;  // "" while the supplicant does not run
  int sta_ap = -1;        // index into aps while COMPLETED
  bool hostapd = false;
  std::string ap_ssid;
  bool ap_secure = false;
  // The lab's links as last set (-1 unknown).
  int router_link = -1;
  int phone_link = -1;
};

RadioState& state();

// With the state's mutex held.
void reassess(RadioState& s);  // the station's association after any change
void apply_links(RadioState& s);
void save_scene(const RadioState& s);

// Helpers shared by the tools and the scene.
std::string hex_of(const std::string& bytes);
bool bytes_of_hex(const std::string& hex, std::string& out);
std::string bssid_for(const std::string& ssid);
int freq_of(int channel);
// The text iwlist and iwconfig print for an SSID: non-printable bytes as \xNN.
std::string essid_escape(const std::string& ssid);
// WPA's PSK of a passphrase for an SSID (PBKDF2-HMAC-SHA1, 4096 rounds), 64 hex digits.
std::string wpa_psk_hex(const std::string& passphrase, const std::string& ssid);

}  // namespace plat::radio_internal
