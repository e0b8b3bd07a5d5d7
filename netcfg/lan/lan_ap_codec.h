// The access-point provisioning datagram (UDP 6669): one phone-layout frame, fr_type 1 with
// plain JSON or 20 with JSON under the access-point key, {"ssid","token","passwd"?}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace netcfg {

enum { LAN_AP_DATAGRAM_MAX = 256 };

struct LanApResult {
  std::string ssid;    // at most 32 bytes
  std::string passwd;  // at most 64 bytes; empty for an open network
  std::string token;   // at most 16 bytes: region 2, token 8, registration key 4
};

// 0 with the result; -1 for a datagram that is dropped (each reason logged, no secret).
int lan_ap_datagram_parse(const uint8_t* buf, size_t n, const uint8_t key[16], LanApResult* out);

}  // namespace netcfg
