// The radio's scene (networks in reach, module, cable), kept under the device root so that it
// outlives a reboot, the control-socket commands that change it, and the lab's links.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/board/board.h"
#include "platform/board/net_lab.h"
#include "platform/board/radio_state.h"
#include "platform/device_root.h"

namespace plat {
namespace radio_internal {
namespace {

constexpr const char* kScenePath = "/run/radio_scene.json";
constexpr const char* kUsage =
    "error: wifi state | wifi radio | wifi ap add SSID [PASSPHRASE|-] [channel N] [quality A/B] "
    "[bssid MAC] | wifi ap del SSID | wifi ap clear | wifi module VVVV:PPPP\n";
constexpr const char* kEthUsage = "error: eth unplug|plug\n";

RADIO_AP_S default_ap() {
  RADIO_AP_S a;
  a.ssid = "home";
  a.bssid = bssid_for(a.ssid);
  return a;
}

// Replaces aps but leaves sta_ap, an index into it, alone. Both callers run power_up next under
// the same lock, which sets the index back to -1.
void default_scene(RadioState& s) {
  s.aps = {default_ap()};
  s.usb_id = "0bda:f179";
  s.cable = true;
}

// A power-up: the module unloaded, no daemon.
void power_up(RadioState& s) {
  s.driver.clear();
  s.mode = "Managed";
  s.channel = 1;
  s.supplicant = false;
  s.ctrl_dir.clear();
  s.networks.clear();
  s.sta_state.clear();
  s.sta_ap = -1;
  s.hostapd = false;
  s.ap_ssid.clear();
  s.ap_secure = false;
  // Neither 0 nor 1 equals -1, so in the lab the next apply_links sets both links, whatever state
  // an earlier run left them in.
  s.router_link = s.phone_link = -1;
}

// Returns false with s unchanged when the file is missing or is not JSON, and radio_start then
// writes the default scene. In a file that parses, a missing "aps" gives an empty list, a missing
// "usb_id" keeps the present id and a missing "cable" counts as plugged in.
bool load_scene(RadioState& s) {
  std::ifstream f(device_path(kScenePath));
  if (!f) return false;
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  cJSON* j = cJSON_Parse(text.c_str());
  if (!j) return false;
  std::vector<RADIO_AP_S> aps;
  const cJSON* arr = cJSON_GetObjectItem(j, "aps");
  const cJSON* e;
  cJSON_ArrayForEach(e, arr) {
    RADIO_AP_S a;
    const cJSON* ssid = cJSON_GetObjectItem(e, "ssid_hex");
    const cJSON* pass = cJSON_GetObjectItem(e, "passphrase");
    const cJSON* bssid = cJSON_GetObjectItem(e, "bssid");
    // SSIDs are kept as hex because they are arbitrary bytes, which JSON text cannot always hold:
    // "home" is stored as "686f6d65". An entry whose hex does not decode is skipped and the rest
    // still load.
    if (!cJSON_IsString(ssid) || !bytes_of_hex(ssid->valuestring, a.ssid)) continue;
    if (cJSON_IsString(pass)) a.passphrase = pass->valuestring;
    a.bssid = cJSON_IsString(bssid) ? bssid->valuestring : bssid_for(a.ssid);
    a.channel = cJSON_GetObjectItem(e, "channel") ? cJSON_GetObjectItem(e, "channel")->valueint : 6;
    const cJSON* q = cJSON_GetObjectItem(e, "quality");
    const cJSON* qm = cJSON_GetObjectItem(e, "quality_max");
    if (cJSON_IsNumber(q)) a.quality = q->valueint;
    if (cJSON_IsNumber(qm)) a.quality_max = qm->valueint;
    aps.push_back(a);
  }
  s.aps = aps;
  const cJSON* usb = cJSON_GetObjectItem(j, "usb_id");
  if (cJSON_IsString(usb)) s.usb_id = usb->valuestring;
  s.cable = !cJSON_IsFalse(cJSON_GetObjectItem(j, "cable"));
  // The strings taken from the tree were copied into s, so nothing points into it any more.
  cJSON_Delete(j);
  return true;
}

std::string scene_json(const RadioState& s) {
  cJSON* j = cJSON_CreateObject();
  cJSON_AddStringToObject(j, "usb_id", s.usb_id.c_str());
  cJSON_AddBoolToObject(j, "cable", s.cable);
  cJSON* arr = cJSON_AddArrayToObject(j, "aps");
  for (const auto& a : s.aps) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "ssid_hex", hex_of(a.ssid).c_str());
    cJSON_AddStringToObject(e, "passphrase", a.passphrase.c_str());
    cJSON_AddNumberToObject(e, "channel", a.channel);
    cJSON_AddNumberToObject(e, "quality", a.quality);
    cJSON_AddNumberToObject(e, "quality_max", a.quality_max);
    cJSON_AddStringToObject(e, "bssid", a.bssid.c_str());
    cJSON_AddItemToArray(arr, e);
  }
  char* text = cJSON_PrintUnformatted(j);
  // A failed print returns null; the text is then an empty object, which load_scene reads as a
  // scene without networks.
  std::string out = text ? text : "{}";
  cJSON_free(text);
  cJSON_Delete(j);
  return out;
}

// Pulls the cable at the far end, in the router's namespace, rather than setting eth0 down. A veth
// loses its carrier when its peer goes down, while its own administrative state stays as the
// application set it.
void apply_cable(const RadioState& s) {
  const std::string rt = net_lab_ns("rt");
  if (!rt.empty()) net_lab_ip(rt, {"link", "set", "eth", s.cable ? "up" : "down"});
}

bool mac_ok(const std::string& m) {
  // Six digit pairs and five colons make 17 characters, with the colons at 2, 5, 8, 11 and 14, the
  // indexes that leave 2 when divided by 3.
  if (m.size() != 17) return false;
  for (size_t i = 0; i < m.size(); ++i)
    if (i % 3 == 2 ? m[i] != ':' : !std::isxdigit(static_cast<unsigned char>(m[i]))) return false;
  return true;
}

// Sizes count bytes, not characters, so an SSID in UTF-8 reaches 32 sooner than its letters
// suggest. An empty passphrase means an open network and skips the length rule. A quality_max
// above 0 keeps the percentage in the iwconfig listing and the signal level in the iwlist scan
// defined.
bool ap_ok(const RADIO_AP_S& a) {
  if (a.ssid.empty() || a.ssid.size() > 32) return false;
  if (!a.passphrase.empty() && (a.passphrase.size() < 8 || a.passphrase.size() > 63)) return false;
  for (unsigned char c : a.passphrase)
    if (c < 0x20 || c > 0x7E) return false;
  const bool band24 = a.channel >= 1 && a.channel <= 14,
             band5 = a.channel >= 36 && a.channel <= 165;
  return (band24 || band5) && a.quality_max > 0 && a.quality >= 0 && a.quality <= a.quality_max &&
         mac_ok(a.bssid);
}

std::string ap_add_command(const std::vector<std::string>& w) {
  if (w.size() < 4) return kUsage;
  RADIO_AP_S a;
  a.ssid = w[3];
  size_t i = 4;
  // The passphrase is positional and optional, so a fifth word that is one of the three keys
  // starts the pairs instead. A passphrase spelled like a key cannot be given here.
  if (i < w.size() && w[i] != "channel" && w[i] != "quality" && w[i] != "bssid") {
    a.passphrase = w[i] == "-" ? "" : w[i];
    ++i;
  }
  // Reads key and value pairs. For "wifi ap add home - channel 11" there are 7 words, the pairs
  // start at i = 5 and the loop ends at 7. A key without its value stops the loop one word early,
  // and the check after it answers with the usage.
  for (; i + 1 < w.size(); i += 2) {
    if (w[i] == "channel") {
      // A whole number: "11abc" is no channel 11.
      if (!board_control_number(w[i + 1], 0, 255, &a.channel)) a.channel = -1;
    } else if (w[i] == "quality") {
      const size_t slash = w[i + 1].find('/');
      if (slash == std::string::npos ||
          !board_control_number(w[i + 1].substr(0, slash), 0, 1000, &a.quality) ||
          !board_control_number(w[i + 1].substr(slash + 1), 0, 1000, &a.quality_max))
        return kUsage;
    } else if (w[i] == "bssid") {
      a.bssid = w[i + 1];
    } else {
      return kUsage;
    }
  }
  if (i != w.size()) return kUsage;
  if (a.bssid.empty()) a.bssid = bssid_for(a.ssid);
  return radio_ap_add(a) == 0 ? "ok\n"
                              : "error: SSID 1-32 bytes, passphrase - or 8-63 characters, "
                                "channel 1-14 or 36-165, quality A/B with A <= B, bssid "
                                "XX:XX:XX:XX:XX:XX\n";
}

}  // namespace

RadioState& state() {
  static RadioState& s = *new RadioState;  // never destroyed: device threads may still ask
  return s;
}

// Raises the router's link only for an associated station and the phone's only for a running
// access point, so at most one is up, as the mode cannot be both. Every reassess ends here;
// comparing with the last state set avoids starting ip when nothing changed. A failed command
// stores -1, so the next call tries again.
void apply_links(RadioState& s) {
  const std::string air = net_lab_ns("air");
  if (air.empty()) return;
  const bool up = !s.driver.empty();
  const int router = up && s.mode == "Managed" && s.sta_state == "COMPLETED";
  const int phone = up && s.mode == "Master" && s.hostapd;
  if (router != s.router_link)
    s.router_link =
        net_lab_ip(air, {"link", "set", "rt", router ? "up" : "down"}) == 0 ? router : -1;
  if (phone != s.phone_link)
    s.phone_link = net_lab_ip(air, {"link", "set", "ph", phone ? "up" : "down"}) == 0 ? phone : -1;
}

void save_scene(const RadioState& s) {
  const std::string path = device_path(kScenePath);
  const std::string text = scene_json(s) + "\n";
  // The scene holds passphrases in clear text, so the file is created readable by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) std::perror("board: radio scene");
  ::close(fd);
}

}  // namespace radio_internal

using namespace radio_internal;

int radio_start() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!load_scene(s)) {
    default_scene(s);
    save_scene(s);
  }
  // Runs after the scene is loaded, since it resets only the module, the daemons and the links'
  // remembered state. With the driver cleared, the apply_links below takes both radio links down.
  power_up(s);
  net_lab_power_up();
  apply_links(s);
  apply_cable(s);
  return 0;
}

// Works on memory only: the scene file keeps its contents, and a later radio_start loads them
// again.
void radio_reset_scene() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  default_scene(s);
  power_up(s);
  apply_links(s);
}

int radio_ap_add(const RADIO_AP_S& ap) {
  RADIO_AP_S a = ap;
  if (a.bssid.empty()) a.bssid = bssid_for(a.ssid);
  // Checked before the lock and before any change, so a refused network leaves the scene and the
  // file as they were.
  if (!ap_ok(a)) return -2;
  auto& s = state();
  std::lock_guard lock(s.mu);
  bool replaced = false;
  for (auto& e : s.aps) {
    if (e.ssid == a.ssid) {
      e = a;
      replaced = true;
    }
  }
  if (!replaced) s.aps.push_back(a);
  // The new entry may have another key or channel than the one the station used, so the
  // association is worked out again before the lock is released.
  reassess(s);
  save_scene(s);
  return 0;
}

int radio_ap_del(const std::string& ssid) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const size_t before = s.aps.size();
  std::erase_if(s.aps, [&](const RADIO_AP_S& a) { return a.ssid == ssid; });
  if (s.aps.size() == before) return -2;
  // sta_ap is an index, and erasing shifts the entries behind it. With two networks and the
  // station on index 1, deleting the first would leave the index past the end until reassess finds
  // the station's network again.
  reassess(s);
  save_scene(s);
  return 0;
}

void radio_set_usb_id(const std::string& id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The association does not depend on the id, so no reassess is needed.
  s.usb_id = id;
  save_scene(s);
}

int radio_eth_set_cable(bool plugged) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.cable = plugged;
  save_scene(s);
  apply_cable(s);
  return 0;
}

bool radio_eth_cable() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.cable;
}

// Returns a copy made under the lock, so the caller can read it at leisure while tools go on
// changing the state.
RADIO_VIEW_S radio_view() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  RADIO_VIEW_S v;
  v.driver = s.driver;
  v.mode = s.mode;
  v.channel = s.channel;
  v.sta_state = s.sta_state;
  // sta_ap is -1 without an association, and the SSID then stays empty.
  if (s.sta_ap >= 0) v.sta_ssid = s.aps[static_cast<size_t>(s.sta_ap)].ssid;
  for (const auto& n : s.networks) v.sta_key_refused = v.sta_key_refused || n.key_refused;
  v.ap_running = s.hostapd;
  v.ap_ssid = s.ap_ssid;
  v.ap_secure = s.ap_secure;
  v.cable = s.cable;
  return v;
}

// Call it without the radio's mutex held: the functions it uses lock that mutex themselves, and it
// is not recursive.
std::string radio_control(const std::string& line) {
  std::vector<std::string> w;
  if (!board_control_words(line, w) || w.empty()) return kUsage;
  if (w.size() < 2) return w[0] == "eth" ? kEthUsage : kUsage;
  if (w[0] == "eth") {
    if (w.size() != 2 || (w[1] != "unplug" && w[1] != "plug")) return kEthUsage;
    radio_eth_set_cable(w[1] == "plug");
    return "ok\n";
  }
  if (w[0] != "wifi") return kUsage;
  if ((w[1] == "state" || w[1] == "radio") && w.size() != 2) return kUsage;
  if (w[1] == "state") {
    // This takes and releases the lock; the network list below locks again. A change between the
    // two can therefore show in the list but not in the JSON line.
    const RADIO_VIEW_S v = radio_view();
    cJSON* j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "lab", net_lab().c_str());
    cJSON_AddStringToObject(j, "air", net_lab_ns("air").c_str());
    cJSON_AddBoolToObject(j, "cable", v.cable);
    cJSON_AddStringToObject(j, "driver", v.driver.c_str());
    cJSON_AddStringToObject(j, "mode", v.mode.c_str());
    cJSON_AddNumberToObject(j, "channel", v.channel);
    cJSON_AddStringToObject(j, "station", v.sta_state.c_str());
    cJSON_AddStringToObject(j, "station_ssid", v.sta_ssid.c_str());
    cJSON_AddBoolToObject(j, "station_key_refused", v.sta_key_refused);
    cJSON_AddBoolToObject(j, "access_point", v.ap_running);
    cJSON_AddStringToObject(j, "access_point_ssid", v.ap_ssid.c_str());
    cJSON_AddBoolToObject(j, "access_point_secure", v.ap_secure);
    char* text = cJSON_PrintUnformatted(j);
    std::string out = std::string(text ? text : "{}") + "\n";
    cJSON_free(text);
    cJSON_Delete(j);
    // The scene itself, passphrases left out.
    auto& s = state();
    std::lock_guard lock(s.mu);
    for (const auto& a : s.aps) {
      char b[160];
      std::snprintf(b, sizeof b, "ap \"%s\" channel %d quality %d/%d bssid %s %s\n",
                    essid_escape(a.ssid).c_str(), a.channel, a.quality, a.quality_max,
                    a.bssid.c_str(), a.passphrase.empty() ? "open" : "wpa2");
      out += b;
    }
    return out;
  }
  if (w[1] == "radio") {
    const RADIO_VIEW_S v = radio_view();
    return "mode " + v.mode + " channel " + std::to_string(v.channel) + "\n";
  }
  if (w[1] == "module" && w.size() == 3) {
    unsigned v, p;
    char tail;
    // The tail catches a leftover character. "0bda:f179" converts two items and passes, while
    // "0bda:f17g" has the right length but converts three and is refused.
    if (w[2].size() != 9 || std::sscanf(w[2].c_str(), "%4x:%4x%c", &v, &p, &tail) != 2)
      return kUsage;
    radio_set_usb_id(w[2]);
    return "ok\n";
  }
  if (w[1] == "ap" && w.size() >= 3) {
    if (w[2] == "add") return ap_add_command(w);
    if (w[2] == "del" && w.size() == 4)
      return radio_ap_del(w[3]) == 0 ? "ok\n" : "error: no such network\n";
    if (w[2] == "clear" && w.size() == 3) {
      auto& s = state();
      // Unlike add and del, which lock inside the functions they call, clear changes the list here
      // and must hold the mutex through reassess and save_scene.
      std::lock_guard lock(s.mu);
      s.aps.clear();
      reassess(s);
      save_scene(s);
      return "ok\n";
    }
  }
  return kUsage;
}

}  // namespace plat
