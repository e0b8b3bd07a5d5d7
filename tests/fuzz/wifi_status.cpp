// Fuzzes the readers of the network tools' status listings: the supplicant's state, iwconfig,
// both forms of ifconfig, the routing table and lsusb.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/wifi_parse.h"

namespace {
bool dotted_or_empty(const std::string& s) {
  in_addr a;
  return s.empty() || (s.size() <= 15 && inet_pton(AF_INET, s.c_str(), &a) == 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string state = ParseWpaState(text);
  if (state.size() > size) std::abort();
  const int mode = ParseIwconfigMode(text);
  if (mode < 1 || mode > 3) std::abort();
  const int q = ParseIwconfigQuality(text);
  if (q < 0 || q > 100) std::abort();
  std::string essid;
  if (ParseIwconfigEssid(text, &essid) && essid.rfind("ESSID:", 0) != 0) std::abort();
  const NET_IF_INFO_S info = ParseIfconfig(text);
  if (!dotted_or_empty(info.ip) || !dotted_or_empty(info.mask)) std::abort();
  if (!dotted_or_empty(ParseDefaultGateway(text, "wlan0"))) std::abort();
  LsusbHasId(text, "8065");
  return 0;
}
