// Fuzzes the smart-provisioning decoders with what the air can bring: each pair of input bytes
// is one frame length (AirKiss and packet-length, both directions and MIMO records) and each
// triple one EZ symbol, on fresh decoders whose results must stay inside their slots.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netcfg/airkiss/airkiss.h"
#include "netcfg/ez/ez_decoder.h"
#include "netcfg/plen/plen_decoder.h"

namespace {
void on_lock(int, const uint8_t*, const uint8_t*, int) {}
void on_fin(int, WF_NW_CFG_INFO_S* info) {
  // Every text ends inside its slot.
  if (!memchr(info->ssid, 0, sizeof info->ssid) || !memchr(info->passwd, 0, sizeof info->passwd) ||
      !memchr(info->token, 0, sizeof info->token))
    __builtin_trap();
}
const uint8_t kSa[6] = {2, 1, 2, 3, 4, 5}, kBssid[6] = {2, 9, 9, 9, 9, 9};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ak_bc_init(on_lock, on_fin, nullptr, 0);
  plen_bc_init(on_lock, on_fin, nullptr, 0);
  ez_mc_init(on_lock, on_fin);
  for (size_t i = 0; i + 2 <= size; i += 2) {
    // Small lengths around a base of 60 reach every field kind; the top bits pick the path.
    const uint16_t len = static_cast<uint16_t>(60 + (((data[i] & 0x03) << 8) | data[i + 1]));
    const int dir = (data[i] >> 2) & 1;
    if (data[i] & 0x08) {
      const int8_t rssi = static_cast<int8_t>(data[i] & 0xF0);
      __mimo_ak_bc_hd_parse(rssi, (data[i] >> 4) & 1, 0, len, 6);
      __mimo_plen_bc_hd_parse(rssi, (data[i] >> 4) & 1, 0, len, 6);
    } else {
      ak_bc_frame_parse(kSa, kBssid, len, 6, dir);
      __plen_bc_hd_parse(kSa, kBssid, len, 6, dir);
    }
  }
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const uint8_t da[6] = {0x01,        0x00,       0x5E, static_cast<uint8_t>(data[i] & 0x7F),
                           data[i + 1], data[i + 2]};
    ez_mc_frame_parse(da, kSa, kBssid, 60, 1 + data[i] % 14);
  }
  ak_bc_exit();
  plen_bc_exit();
  ez_mc_exit();
  return 0;
}
