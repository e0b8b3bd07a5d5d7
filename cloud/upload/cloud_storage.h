// Object-store uploads: credentials, signed HTTPS PUTs per provider, CA cache, picture encryption.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cloud/upload/ca_cache.h"

typedef struct {
  char provider[128];
  char ak[128];
  char sk[128];
  char expiration[128];
  char bucket[128];
  char endpoint[128];
  char region[128];
  char media_path[128];
  char content_type[128];
  char log_path[128];
  char detect_path[128];
  char preset_path[256];
  char face_path[128];
  char obj_key[256];
  char token[2048];
  char mode[128];
  char face_mode[128];
  int32_t msg_type;
  int32_t position;
  int32_t video_longest_time;
  int32_t mtu;
} CLOUD_STORAGE_CFG_S;

#define OPRT_OSS_PUT_FAIL (-943)

int cloud_get_storage_config(CLOUD_STORAGE_CFG_S* cfg, int kind);
int cloud_get_detect_storage_config(CLOUD_STORAGE_CFG_S* cfg);
// The reply's result of the detect-storage configuration into cfg (the part that reads cloud
// input).
int cloud_parse_detect_storage_config(const struct cJSON* reply, CLOUD_STORAGE_CFG_S* cfg);
int cloud_get_storage_restriction_config(CLOUD_STORAGE_CFG_S* cfg);
// Credentials for preset pictures from a JSON the caller holds: the detect fields and
// "pathConfig"."preset". 0; -2 NULL; -803 token or preset path missing or too long.
int cloud_set_preset_storage_config(CLOUD_STORAGE_CFG_S* cfg, const struct cJSON* creds);
int cloud_put_data_to_file(CLOUD_STORAGE_CFG_S* cfg, const char* scheme, int path_kind,
                           const char* file_name, const char* content_type, const uint8_t* data,
                           uint32_t size);
int cloud_encrypt_pic_with_random_iv(const uint8_t* in, uint32_t in_len, uint8_t** out,
                                     uint32_t* out_len, const char* key);
int cloud_decrypt_pic_with_random_iv(const uint8_t* in, uint32_t in_len, uint8_t* out,
                                     uint32_t* out_len, const char* key);
int cloud_url_encode(char* out, const char* in, uint32_t max);
// Forgets the cloud's storage key, so the next use fetches it again (tests).
void cloud_storage_key_forget(void);
