// Fuzzes the reader of the radio's scan listing: records are bounded, SSIDs stay terminated and
// within their 32 bytes whatever the listing holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/net/wifi_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  WF_AP_INFO_S table[kScanMaxRecords + 1];
  std::memset(&table[kScanMaxRecords], 0xA5, sizeof table[kScanMaxRecords]);
  bool more = false;
  const int n = ParseScanListing(text, table, kScanMaxRecords, &more);
  if (n < 0 || n > kScanMaxRecords) std::abort();
  if (more && n != kScanMaxRecords) std::abort();
  for (int i = 0; i < n; ++i) {
    if (table[i].s_len > 32 || table[i].ssid[32] != '\0') std::abort();
    if (table[i].rssi < 0 || table[i].rssi > 100) std::abort();
  }
  // The record past the table is never written.
  const auto* guard = reinterpret_cast<const uint8_t*>(&table[kScanMaxRecords]);
  for (size_t i = 0; i < sizeof table[kScanMaxRecords]; ++i)
    if (guard[i] != 0xA5) std::abort();
  const int ch = ParseChannelListing(text);
  if (ch == 0 || ch > 255) std::abort();
  return 0;
}
