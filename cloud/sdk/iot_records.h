// The SDK's key-value record helpers for the camera side: raw values and typed field records.
#pragma once

#include <cstdint>

#include "cloud/records/gw_records.h"  // DB_FIELD_S

// A raw value under key in the encrypted store; 0 or the store's error.
int iot_wd_common_write(const char* key, const uint8_t* data, uint32_t len);
// The value under key in a new buffer (free it with iot_wd_common_free_data); 0, -901 when the key
// does not exist, or the store's error.
int iot_wd_common_read(const char* key, uint8_t** data, uint32_t* len);
int iot_wd_common_free_data(uint8_t* data);
int iot_wd_common_delete(const char* key);
// The stored device descriptor ("gw_di"); 0 or the store's error.
int iot_wd_gw_desc_if_read(GW_DESC_IF_S* di);

// The fields as one record text (free it with iot_wd_utils_free); 0, -2 bad arguments, -1 a
// field of unknown type, -3 no memory.
int iot_wd_utils_serialize(const DB_FIELD_S* tbl, uint32_t cnt, char** out, uint32_t* out_len);
// Fills the fields from a NUL-terminated record text; 0, -2, or -802 for a text that is no record.
int iot_wd_utils_deserialize(const char* text, const DB_FIELD_S* tbl, uint32_t cnt);
int iot_wd_utils_free(char* text);
