/*
 * Checks Wi-Fi names and keys and builds the text of the hostapd, udhcpd and wpa_supplicant
 * configurations. The text builders validate first and touch the output only once the input is
 * accepted; network names go out as hex and passphrases as derived keys, so no character typed by
 * a user can break a line. Access point addresses come from the environment, with built-in
 * defaults. NetWriteConfFile is the separate last step that puts a text on disk.
 */
#include "core/net/net_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "platform/device_root.h"

namespace {

// Centre frequencies in MHz, 2412 to 2472 being channels 1 to 13. Each list limits one network
// block to one band.
constexpr const char* kFreqs24 =
    "freq_list=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472\n";
constexpr const char* kFreqs5 =
    "freq_list=5745 5765 5785 5805 5825 5320 5300 5280 5260 5240 5220 5200 5180\n";

bool dotted_ok(const char* text) {
  in_addr a;
  return text && inet_pton(AF_INET, text, &a) == 1;
}

// An unset variable and one that is not a full dotted IPv4 address are treated alike: the default
// is used.
std::string setting(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return dotted_ok(v) ? std::string(v) : std::string(dflt);
}

// The name and key are written without quotes, which wpa_supplicant reads as raw hex. An empty key
// makes an open network, so a caller must not pass one for a key that could not be derived.
void wpa_block(std::string& out, const std::string& ssid_hex, const std::string& psk_hex,
               const char* freqs, int priority) {
  out += "network={\n";
  out += "ssid=" + ssid_hex + "\n";
  if (psk_hex.empty()) {
    out += "key_mgmt=NONE\n";
  } else {
    out += "key_mgmt=WPA-PSK\n";
    out += "proto=RSN WPA WPA2\n";
    out += "pairwise=TKIP CCMP\n";
    out += "group=TKIP CCMP\n";
    out += "psk=" + psk_hex + "\n";
  }
  out += freqs;
  out += "priority=" + std::to_string(priority) + "\n";
  out += "}\n\n";
}

}  // namespace

NET_AP_SETTINGS_S NetApDefaults(void) {
  return {"192.168.1.1", "192.168.1.20", "192.168.1.254", "9.9.9.9"};
}

// Read once, on the first call; later changes to the environment have no effect in this process.
const NET_AP_SETTINGS_S& NetApSettings(void) {
  static const NET_AP_SETTINGS_S s = [] {
    const NET_AP_SETTINGS_S d = NetApDefaults();
    return NET_AP_SETTINGS_S{setting("GW_AP_ADDRESS", d.address.c_str()),
                             setting("GW_AP_POOL_START", d.pool_start.c_str()),
                             setting("GW_AP_POOL_END", d.pool_end.c_str()),
                             setting("GW_AP_DNS", d.dns.c_str())};
  }();
  return s;
}

// The limit of 32 counts bytes, not characters, so accented letters in UTF-8 use two each. Bytes
// from 0x80 up are accepted; control characters are not.
bool NetSsidValid(std::string_view ssid) {
  if (ssid.empty() || ssid.size() > 32) return false;
  for (unsigned char c : ssid)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The length decides: 0 is open, 8 to 63 a printable ASCII passphrase, and exactly 64 a ready key
// that must be all hex digits. A 64-character text with another character is invalid, not a
// passphrase.
NET_KEY_E NetKeyKind(std::string_view p) {
  if (p.empty()) return NET_KEY_OPEN;
  if (p.size() == 64) {
    for (unsigned char c : p)
      if (!std::isxdigit(c)) return NET_KEY_INVALID;
    return NET_KEY_PSK_HEX;
  }
  if (p.size() < 8 || p.size() > 63) return NET_KEY_INVALID;
  for (unsigned char c : p)
    if (c < 0x20 || c > 0x7E) return NET_KEY_INVALID;
  return NET_KEY_PASSPHRASE;
}

// Takes six colon-separated pairs with upper-case hex digits only; a lower-case address is
// refused.
bool NetMacTextValid(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

std::string NetHex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string h;
  h.reserve(bytes.size() * 2);
  // The bytes are read as unsigned, so one above 0x7F cannot give a negative index into the
  // digits. "AB" becomes "4142".
  for (unsigned char c : bytes) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Returns 64 lower-case hex digits, or an empty string for an open or invalid key and for a failed
// derivation, so callers must tell these apart themselves.
std::string NetWpaPskHex(std::string_view ssid, std::string_view passphrase) {
  switch (NetKeyKind(passphrase)) {
    case NET_KEY_PSK_HEX: {
      std::string h(passphrase);
      for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return h;
    }
    case NET_KEY_PASSPHRASE: {
      unsigned char psk[32];
      // The standard WPA derivation, with the network name as salt: the same passphrase gives
      // another key under another name, so a renamed network needs its key derived again.
      if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                                 reinterpret_cast<const unsigned char*>(ssid.data()),
                                 static_cast<int>(ssid.size()), 4096, sizeof psk, psk) != 1)
        return "";
      return NetHex(std::string_view(reinterpret_cast<const char*>(psk), sizeof psk));
    }
    default:
      return "";
  }
}

bool HostapdConfText(std::string_view ssid, std::string_view passphrase, std::string& out) {
  if (!NetSsidValid(ssid)) return false;
  std::string psk;
  if (!passphrase.empty()) {
    // For the access point only a passphrase is accepted; a ready 64-digit key is refused here,
    // though WpaConfText takes one.
    if (NetKeyKind(passphrase) != NET_KEY_PASSPHRASE) return false;
    psk = NetWpaPskHex(ssid, passphrase);
  }
  out = "ctrl_interface=/dev/hostapd\n";
  out += "interface=wlan0\n";
  out += "ssid2=" + NetHex(ssid) + "\n";
  out += "channel=1\n";
  out += "macaddr_acl=0\n";
  out += "auth_algs=1\n";
  out += "ignore_broadcast_ssid=0\n";
  out += "hw_mode=g\n";
  if (!psk.empty()) {
    out += "wpa=2\n";
    out += "wpa_key_mgmt=WPA-PSK\n";
    out += "rsn_pairwise=CCMP\n";
    out += "wpa_psk=" + psk + "\n";
  }
  return true;
}

std::string UdhcpdConfText(const NET_AP_SETTINGS_S& s) {
  std::string out;
  out += "start           " + s.pool_start + "\n";
  out += "end             " + s.pool_end + "\n";
  out += "interface        wlan0\n";
  out += "opt \tdns \t" + s.address + "\n";
  out += "option\tsubnet\t255.255.255.0\n";
  out += "opt \trouter\t" + s.address + "\n";
  out += "opt \twins\t" + s.address + "\n";
  out += "option\tdns \t" + s.dns + "\n";
  out += "option\tdomain\tlocal\n";
  // The lease is in seconds: 864000 is ten days.
  out += "option\tlease\t864000\n";
  return out;
}

bool WpaConfText(std::string_view ssid, std::string_view passphrase, std::string& out) {
  if (!NetSsidValid(ssid)) return false;
  const NET_KEY_E kind = NetKeyKind(passphrase);
  if (kind == NET_KEY_INVALID) return false;
  const std::string psk = kind == NET_KEY_OPEN ? "" : NetWpaPskHex(ssid, passphrase);
  // A failed derivation must stop here: wpa_block would take the empty key for an open network and
  // write a block that joins without encryption.
  if (kind != NET_KEY_OPEN && psk.size() != 64) return false;
  const std::string ssid_hex = NetHex(ssid);
  out = "ctrl_interface=/tmp/wpa_supplicant\n";
  out += "country=EU\n";
  out += "update_config=1\n";
  // The same network is written once per band. wpa_supplicant prefers the higher priority, so 5
  // GHz is chosen when both are in range.
  wpa_block(out, ssid_hex, psk, kFreqs24, 5);
  wpa_block(out, ssid_hex, psk, kFreqs5, 6);
  return true;
}

// The file is rewritten in place, so after a failure it may be empty or cut short; on -1 the
// caller must not count on the old contents.
int NetWriteConfFile(const char* path, const std::string& text) {
  const std::string p = plat::device_path(path);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // A file that existed before keeps its old mode through O_CREAT: set it.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    // A write may take only part of the text, so the loop goes on from the offset reached. An
    // error or a zero count ends it as a failure.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) ok = false;
    off += n > 0 ? static_cast<size_t>(n) : 0;
  }
  // The close stands first in the test, so the descriptor is released after a failed write too,
  // and an error reported only at close also counts.
  return ::close(fd) == 0 && ok ? 0 : -1;
}
