// Fuzzes the envelope opener of every variant, with and without a matching CRC, with the
// replay check on for odd-sized inputs (its table carries over between inputs), and the
// input as the plain text of a sealed envelope so the text cutting is reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/mem/mem_pool.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* key = "0123456789abcdef";
  mqc_replay_enable(size & 1);
  struct {
    int32_t src;
    const char* ver;
  } variants[] = {
      {PACK_SRC_MQTT, "2.2"}, {PACK_SRC_LAN, "3.3"}, {PACK_SRC_MQTT, "2.1"}, {PACK_SRC_LAN, "3.1"}};
  for (auto& v : variants) {
    char* out = nullptr;
    if (envelope_parse(v.src, v.ver, key, data, (uint32_t)size, &out) == 0) Free(out);
  }
  // The same bytes behind a valid CRC, so the cipher and brace search are reached too.
  if (size >= 15) {
    std::vector<uint8_t> f(data, data + size);
    uint32_t crc = sdk_crc32(f.data() + 7, f.size() - 7);
    f[3] = crc >> 24, f[4] = crc >> 16, f[5] = crc >> 8, f[6] = crc;
    char* out = nullptr;
    if (envelope_parse(PACK_SRC_MQTT, "2.2", key, f.data(), (uint32_t)f.size(), &out) == 0)
      Free(out);
  }
  if (size < 4096) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (auto& v : variants) {
      uint8_t* packed = nullptr;
      uint32_t packed_len = 0;
      if (envelope_pack(v.src, v.ver, key, text.c_str(), 5, size & 0xFF, 1700000000, &packed,
                        &packed_len) != 0)
        continue;
      char* out = nullptr;
      if (envelope_parse(v.src, v.ver, key, packed, packed_len, &out) == 0) Free(out);
      Free(packed);
    }
  }
  return 0;
}
