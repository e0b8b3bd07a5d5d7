// Payload envelope: the encrypted, checked frame around every MQTT and LAN application message.
#pragma once
#include <cstddef>
#include <cstdint>

typedef enum : int32_t {
  PACK_SRC_LAN = 0,
  PACK_SRC_MQTT = 1,
} PACK_SRC_E;

#define OPRT_ENVELOPE_CRC (-939)
#define OPRT_STALE_SEQ (-938)

// Builds the envelope for one destination with the device's own pv/lpv and local key.
// The frame comes from Malloc; the caller frees it with Free.
int pack_data_with_cmd(int32_t src, const char* data, int32_t pro, uint32_t num, uint8_t** out,
                       uint32_t* out_len);
// Opens a received envelope; the plain text (cut after its last '}') comes from Malloc.
int parse_data_with_cmd(int32_t src, const uint8_t* data, uint32_t len, char** out);

// The codec itself, with version and key given: what the wrappers above, the tests and the
// fuzz targets call. lckey is the whole local-key text (the cipher uses its first 16 bytes).
int envelope_pack(int32_t src, const char* ver, const char* lckey, const char* data, int32_t pro,
                  uint32_t num, uint32_t t, uint8_t** out, uint32_t* out_len);
int envelope_parse(int32_t src, const char* ver, const char* lckey, const uint8_t* data,
                   uint32_t len, char** out);
