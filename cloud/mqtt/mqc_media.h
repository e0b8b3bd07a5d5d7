// MQTT media connection: a second client for media flow data (nothing in the gateway starts it).
#pragma once
#include <cstdint>
#include <string>

#include "cloud/mqtt/mqc_app.h"

#pragma pack(push, 1)
typedef struct MEDIA_FLOW_DATA_S {
  uint16_t id;
  uint32_t posix;
  uint8_t step;
  uint32_t offset;
  uint16_t len;
  uint8_t data[];
} MEDIA_FLOW_DATA_S;
#pragma pack(pop)
static_assert(sizeof(MEDIA_FLOW_DATA_S) == 13, "flow record header is 13 bytes");

int mqc_media_init(void);
int mqc_media_register_cb(int32_t pro, MQ_PRO_HANDLE_CB handle);
int mqc_media_get_conn_stat(void);
int mqc_media_pub_async(const MEDIA_FLOW_DATA_S* dt, uint32_t to_s, MQ_PUB_CB cb, void* prv);
int mqc_media_pub_sync(const MEDIA_FLOW_DATA_S* dt, uint32_t to_s);
// The flow-data frame: 55 AA, 4 zero bytes, body length, ECB body, CRC-32 (big-endian).
int mqc_media_pack_flow(const MEDIA_FLOW_DATA_S* dt, const char* local_key, std::string& frame);
