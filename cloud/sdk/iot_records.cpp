// The SDK's key-value record helpers: each forwards to the record layer beneath it.
#include "cloud/sdk/iot_records.h"

#include <cstdlib>
#include <cstring>

int iot_wd_common_write(const char* key, const uint8_t* data, uint32_t len) {
  return wd_common_write(key, data, len);
}

int iot_wd_common_read(const char* key, uint8_t** data, uint32_t* len) {
  return wd_common_read(key, data, len);
}

int iot_wd_common_free_data(uint8_t* data) {
  return wd_common_free_data(data);
}

int iot_wd_common_delete(const char* key) {
  return wd_common_delete(key);
}

int iot_wd_gw_desc_if_read(GW_DESC_IF_S* di) {
  return wd_gw_desc_if_read(di);
}

int iot_wd_utils_serialize(const DB_FIELD_S* tbl, uint32_t cnt, char** out, uint32_t* out_len) {
  return __qz_serialize(tbl, cnt, out, out_len);
}

int iot_wd_utils_deserialize(const char* text, const DB_FIELD_S* tbl, uint32_t cnt) {
  if (!text) return -2;
  return __qz_deserialize(text, static_cast<uint32_t>(std::strlen(text)), tbl, cnt);
}

int iot_wd_utils_free(char* text) {
  std::free(text);  // the serialiser takes its text from the system heap
  return 0;
}
