/*
 * Turns the text printed by the wireless, interface, supplicant and USB tools, and the kernel's
 * route table, into numbers, addresses and records. The functions run nothing and keep no state;
 * the caller passes the text in. Most walk it with each_line, whose callback returns true to go on
 * and false to stop, and read fields with small helpers that work at the start of a view. A
 * missing or malformed field yields a fallback such as -1, 0 or an empty string.
 */
#include "core/net/wifi_parse.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

constexpr std::string_view kAddress = " - Address: ";
constexpr std::string_view kQuality = "Quality=";
constexpr std::string_view kChannel = "(Channel ";
constexpr std::string_view kEssid = "ESSID:\"";
// Keeps the product in ParseQuality small: 1000000 * 100 is 100000000, which fits a 32-bit long.
constexpr int kMaxNumber = 1000000;

// Calls fn(line) for every line of text, without its line end.
template <typename Fn>
void each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    // The last line may lack a line end. Without this return, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool is_space(char c) {
  // The cast is needed because isspace is undefined for negative char values, which bytes above
  // 0x7F can be.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most kMaxNumber at the start of s; its length in *used, -1 for none.
int number_at(std::string_view s, size_t* used) {
  size_t i = 0;
  int v = 0;
  // Seven digits at most keep v below 10000000, so it cannot overflow; "12345678" is read as
  // 1234567 and then refused as too large.
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i < 7) {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  *used = i;
  return i == 0 || v > kMaxNumber ? -1 : v;
}

std::string_view word_at(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && !is_space(s[n])) ++n;
  return s.substr(0, n);
}

// Six groups of one or two hexadecimal digits joined by colons.
bool mac_at(std::string_view s, uint8_t mac[6]) {
  // Text after the sixth group is not looked at. On failure the groups read so far remain in mac,
  // so the callers clear it.
  size_t i = 0;
  for (int g = 0; g < 6; ++g) {
    int v = 0, digits = 0;
    while (i < s.size() && digits < 2 && hex_digit(s[i]) >= 0)
      v = v * 16 + hex_digit(s[i++]), ++digits;
    if (digits == 0) return false;
    mac[g] = static_cast<uint8_t>(v);
    if (g < 5) {
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
    }
  }
  return true;
}

// The SSID of an ESSID:"..." field: up to the last quote of the line, \xNN decoded, at most 32
// bytes; its length.
size_t essid_at(std::string_view rest, char ssid[33]) {
  std::memset(ssid, 0, 33);
  // The last quote is taken because an SSID may contain quotes itself: a"b" gives a"b.
  const size_t end = rest.rfind('"');
  if (end == std::string_view::npos) return 0;
  rest = rest.substr(0, end);
  size_t n = 0;
  for (size_t i = 0; i < rest.size() && n < 32; ++i) {
    if (rest[i] == '\\' && i + 3 < rest.size() && rest[i + 1] == 'x' &&
        hex_digit(rest[i + 2]) >= 0 && hex_digit(rest[i + 3]) >= 0) {
      // "\x41" gives 4 * 16 + 1 = 65, the letter A. Adding 3 here and 1 in the loop skips all four
      // characters.
      ssid[n++] = static_cast<char>(hex_digit(rest[i + 2]) * 16 + hex_digit(rest[i + 3]));
      i += 3;
    } else {
      ssid[n++] = rest[i];
    }
  }
  // The length is returned because a decoded \x00 may stand inside the SSID, where strlen would
  // stop early.
  return n;
}

bool dotted(std::string_view w, std::string& out) {
  if (w.empty() || w.size() > 15) return false;
  // inet_pton needs a closing zero, which a view does not have. out changes only when the address
  // is valid.
  const std::string text(w);
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = text;
  return true;
}

}  // namespace

int ParseQuality(std::string_view line) {
  const size_t at = line.find(kQuality);
  if (at == std::string_view::npos) return -1;
  std::string_view s = line.substr(at + kQuality.size());
  size_t used;
  const int a = number_at(s, &used);
  if (a < 0 || used >= s.size() || s[used] != '/') return -1;
  s.remove_prefix(used + 1);
  const int b = number_at(s, &used);
  if (b < 0) return -1;
  // The added 1 prevents a division by zero: "0/0" gives 0, and "70/70" gives 7000 / 71 = 98. A
  // value above its maximum, such as "150/100", gives 148 and is capped at 100.
  const long q = static_cast<long>(a) * 100 / (static_cast<long>(b) + 1);
  return q > 100 ? 100 : static_cast<int>(q);
}

int ParseScanListing(std::string_view text, WF_AP_INFO_S* out, int max, bool* more) {
  if (more) *more = false;
  if (!out || max <= 0) return 0;
  std::memset(out, 0, sizeof(WF_AP_INFO_S) * static_cast<size_t>(max));
  int count = 0;
  WF_AP_INFO_S* cur = nullptr;
  each_line(text, [&](std::string_view line) {
    if (const size_t at = line.find(kAddress); at != std::string_view::npos) {
      // more is set only when a further record turns up; a listing of exactly max records leaves
      // it false.
      if (count == max) {
        if (more) *more = true;
        return false;
      }
      cur = &out[count++];
      // A record with an unreadable address is kept, with a zero bssid.
      if (!mac_at(line.substr(at + kAddress.size()), cur->bssid))
        std::memset(cur->bssid, 0, sizeof cur->bssid);
      return true;
    }
    // Lines before the first address belong to no record.
    if (!cur) return true;
    if (const int q = ParseQuality(line); q >= 0) {
      // rssi holds the quality from 0 to 100, not a level in dBm.
      cur->rssi = static_cast<int8_t>(q);
    } else if (const size_t at = line.find(kChannel); at != std::string_view::npos) {
      size_t used;
      const int ch = number_at(line.substr(at + kChannel.size()), &used);
      if (ch > 0 && ch <= 255) cur->channel = static_cast<uint8_t>(ch);
    } else if (const size_t e = line.find(kEssid); e != std::string_view::npos) {
      cur->s_len = static_cast<uint8_t>(essid_at(line.substr(e + kEssid.size()), cur->ssid));
    }
    return true;
  });
  return count;
}

int ParseChannelListing(std::string_view text) {
  const size_t at = text.find(" (Channel ");
  if (at == std::string_view::npos) return -1;
  size_t used;
  // 10 is the length of " (Channel ". "(Channel 6)" gives 6, as the number ends at the bracket; on
  // -1 the Wi-Fi layer falls back to the channel set last.
  const int ch = number_at(text.substr(at + 10), &used);
  return ch > 0 && ch <= 255 ? ch : -1;
}

int ParseIwconfigMode(std::string_view text) {
  // Station mode is the answer for a missing field and for a mode word not tested below.
  int mode = 2;
  each_line(text, [&](std::string_view line) {
    const size_t at = line.find("Mode:");
    if (at == std::string_view::npos) return true;
    const std::string_view w = word_at(line.substr(at + 5));
    auto starts = [&](const char* p) {
      const size_t n = std::strlen(p);
      // The size is checked first because the view is not zero-terminated at the end of the word.
      return w.size() >= n && strncasecmp(w.data(), p, n) == 0;
    };
    if (starts("Managed"))
      mode = 2;
    else if (starts("Master"))
      mode = 3;
    else if (starts("Monitor"))
      mode = 1;
    return false;
  });
  return mode;
}

int ParseIwconfigQuality(std::string_view text) {
  int q = 0;
  each_line(text, [&](std::string_view line) {
    if (line.find(kQuality) == std::string_view::npos) return true;
    q = ParseQuality(line);
    if (q < 0) q = 0;
    return false;
  });
  return q;
}

bool ParseIwconfigEssid(std::string_view text, std::string* essid) {
  bool found = false;
  each_line(text, [&](std::string_view line) {
    const size_t at = line.find("ESSID:");
    if (at == std::string_view::npos) return true;
    // The label stays in the text, which runs to the end of the line.
    if (essid) *essid = std::string(line.substr(at));
    found = true;
    return false;
  });
  return found;
}

NET_IF_INFO_S ParseIfconfig(std::string_view text) {
  NET_IF_INFO_S info;
  each_line(text, [&](std::string_view line) {
    size_t at;
    // Address and MAC are searched independently, as they stand on different lines. Both the
    // "HWaddr"/"inet addr:" and the "ether"/"inet" layouts are understood.
    if (!info.has_mac) {
      if ((at = line.find("HWaddr ")) != std::string_view::npos)
        info.has_mac = mac_at(line.substr(at + 7), info.mac);
      else if ((at = line.find(" ether ")) != std::string_view::npos)
        info.has_mac = mac_at(line.substr(at + 7), info.mac);
    }
    // The first valid IPv4 address wins. "inet " with its blank does not match an "inet6" line.
    if (!info.ip.empty()) return true;
    if ((at = line.find("inet addr:")) != std::string_view::npos) {
      dotted(word_at(line.substr(at + 10)), info.ip);
      if (const size_t m = line.find("Mask:"); m != std::string_view::npos)
        dotted(word_at(line.substr(m + 5)), info.mask);
    } else if ((at = line.find("inet ")) != std::string_view::npos) {
      dotted(word_at(line.substr(at + 5)), info.ip);
      if (const size_t m = line.find("netmask "); m != std::string_view::npos)
        dotted(word_at(line.substr(m + 8)), info.mask);
    }
    return true;
  });
  // Removes the groups a failed mac_at may have left.
  if (!info.has_mac) std::memset(info.mac, 0, sizeof info.mac);
  return info;
}

std::string ParseDefaultGateway(std::string_view route_table, std::string_view ifname) {
  std::string gw;
  each_line(route_table, [&](std::string_view line) {
    std::string_view f[4];
    for (auto& w : f) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      w = word_at(line);
      line.remove_prefix(w.size());
    }
    // The columns are interface, destination, gateway and flags; destination zero is the default
    // route. Eight digits fill addr exactly.
    if (f[0] != ifname || f[1] != "00000000" || f[2].size() != 8) return true;
    uint32_t addr = 0, flags = 0;
    for (char c : f[2]) {
      if (hex_digit(c) < 0) return true;
      addr = addr * 16 + static_cast<uint32_t>(hex_digit(c));
    }
    for (char c : f[3]) {
      // The limit is tested before each multiplication, so a long column cannot overflow flags.
      if (hex_digit(c) < 0 || flags > 0xFFFF) return true;
      flags = flags * 16 + static_cast<uint32_t>(hex_digit(c));
    }
    if (!(flags & 0x2)) return true;  // RTF_GATEWAY
    // The table prints the address word as it lies in memory, read as a host number.
    in_addr a;
    // On a little-endian machine "0101A8C0" is stored as the bytes C0 A8 01 01, which is
    // 192.168.1.1.
    a.s_addr = addr;
    char b[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, b, sizeof b)) gw = b;
    return false;
  });
  return gw;
}

std::string ParseWpaState(std::string_view text) {
  std::string state;
  each_line(text, [&](std::string_view line) {
    // Only a match at the line's start counts, so the same text inside an SSID is passed over.
    if (line.rfind("wpa_state=", 0) != 0) return true;
    state = std::string(word_at(line.substr(10)));
    return false;
  });
  return state;
}

bool ParseWpaKeyRefused(std::string_view text) {
  bool refused = false;
  each_line(text, [&](std::string_view line) {
    const size_t tab = line.rfind('\t');
    if (line.rfind("network id", 0) == 0 || tab == std::string_view::npos) return true;
    // The flags are the last tab-separated column; searching only there keeps an SSID with this
    // text from matching.
    refused = line.substr(tab + 1).find("[TEMP-DISABLED]") != std::string_view::npos;
    // One refused network is enough, so the walk goes on until it finds one.
    return !refused;
  });
  return refused;
}

bool LsusbHasId(std::string_view text, std::string_view id) {
  // An empty id is excluded because find would report it at position 0 of any text.
  return !id.empty() && text.find(id) != std::string_view::npos;
}
