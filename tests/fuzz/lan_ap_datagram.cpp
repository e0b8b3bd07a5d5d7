// Fuzzes the access-point provisioning datagram (UDP 6669), plain and under the AP key; a
// second pass puts the bytes behind a valid header and CRC so the JSON and cipher are reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/crypto/crc.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_ap_codec.h"
#include "netcfg/lan/lan_frame.h"
#include "platform/byte_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t key[16];
  lan_key_ap(key);
  netcfg::LanApResult r;
  netcfg::lan_ap_datagram_parse(data, size, key, &r);
  if (size < 1 || size > 232) return 0;
  // fr_type from the first byte (1 or 20), the rest as the payload of a well-formed frame.
  const size_t n = size - 1;
  std::vector<uint8_t> f(n + 24, 0);
  plat::put_be32(&f[0], LAN_FRAME_HEAD);
  plat::put_be32(&f[4], 1);
  plat::put_be32(&f[8], (data[0] & 1) ? FRM_AP_CFG_ENC : FRM_AP_CFG_PLAIN);
  plat::put_be32(&f[12], static_cast<uint32_t>(n + 8));
  for (size_t k = 0; k < n; ++k) f[16 + k] = data[1 + k];
  plat::put_be32(&f[16 + n], hash_crc32(f.data(), 16 + n));
  plat::put_be32(&f[20 + n], LAN_FRAME_TAIL);
  if (netcfg::lan_ap_datagram_parse(f.data(), f.size(), key, &r) == 0 &&
      (r.ssid.size() > 32 || r.passwd.size() > 64 || r.token.size() > 16))
    __builtin_trap();
  return 0;
}
