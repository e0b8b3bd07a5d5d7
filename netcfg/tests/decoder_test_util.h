// What the decoders hand to the driver, recorded: lock callbacks and results.
#pragma once

#include <string>
#include <vector>

#include "netcfg/sniffer/nw_cfg.h"

namespace dect {

struct Seen {
  std::vector<int> lock_channels;
  std::vector<int> lock_types;
  int fins = 0;
  int fin_type = -1;
  WF_NW_CFG_INFO_S info{};
  void clear() { *this = Seen{}; }
  // An empty field still leaves its separator: SSID "open", no password and token "T" give
  // "open||T".
  std::string result() const {
    return std::string(info.ssid) + "|" + info.passwd + "|" + info.token;
  }
};
// One record shared by the whole test program, so counts and results carry over until clear() is
// called.
inline Seen& seen() {
  static Seen s;
  return s;
}
inline void on_lock(int type, const uint8_t*, const uint8_t*, int channel) {
  seen().lock_types.push_back(type);
  seen().lock_channels.push_back(channel);
}
inline void on_fin(int type, WF_NW_CFG_INFO_S* info) {
  ++seen().fins;
  seen().fin_type = type;
  seen().info = *info;
}

// First octet 2 has the locally administered bit set and the group bit clear: a unicast address.
constexpr uint8_t kPhone[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kBssid[6] = {2, 0xaa, 0xbb, 0xcc, 0xdd, 0x06};

}  // namespace dect
