// Firmware type mapping between the device and the cloud, and the download percentage.
#include "cloud/records/upgrade_types.h"

namespace {
// {local type, cloud type}
const uint8_t kTpChg[5][2] = {{0, 0}, {1, 9}, {2, 3}, {3, 4}, {4, 1}};
}  // namespace

int get_cloud_fw_tp(uint8_t local_tp) {
  for (const auto& p : kTpChg)
    if (p[0] == local_tp) return p[1];
  return -1;  // no mapping
}

int get_local_fw_tp(uint8_t cloud_tp) {
  for (const auto& p : kTpChg)
    if (p[1] == cloud_tp) return p[0];
  return -1;
}

uint32_t gw_upgrade_percent(uint32_t offset, uint32_t total) {
  uint32_t pct;
  if (total < 42949672u)
    pct = static_cast<uint32_t>(static_cast<uint64_t>(offset) * 100u / (total + 1u));
  else
    pct = (offset / 100u) / (total / 10000u + 1u);
  return pct > 98u ? 98u : pct;
}
