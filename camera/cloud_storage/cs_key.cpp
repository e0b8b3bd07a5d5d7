// The slice key: kept with its MD5 in the key-value store, checked at start, shown to the cloud
// (as its MD5) whenever a group opens; the cloud's answer may hand out a new one.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/cloud_storage/cs_internal.h"
#include "cloud/api/camera_api.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_records.h"

namespace camera::cs {
namespace {

// Keeps the slice key and its MD5 text in step between the key-value store, the shared context and
// the cloud. The stored pair is read back and taken into use only if the MD5 computed from the key
// matches the stored text. The start notice sends the stream description with the current MD5, and
// the reply may carry another key, which is copied to the caller's buffer and nowhere else.
// __update_md5_encrypt_key is the separate step that loads such a key into the cipher and stores
// it for the next start.
constexpr const char* kKeyRecord = "md5_encrypt_key";
constexpr uint32_t kMd5Len = 32;
constexpr uint32_t kKeyLen = 16;
constexpr size_t kKeyTextMax = 64;
constexpr size_t kStartBodyMax = 256;

// The 16 digest bytes become 32 hex digits, which is why kMd5Len is 32.
std::string md5_text(const uint8_t key[16]) {
  uint8_t d[16];
  sdk_md5(key, kKeyLen, d);
  return sdk_hex(d, sizeof d);
}

}  // namespace

int parse_start_reply(const cJSON* reply, uint8_t key_out[16]) {
  cJSON* nu = cJSON_GetObjectItem(reply, "needUpdate");
  if (!nu) {
    PR_ERR("fail to get value for key needUpdate");
    return kNotifyFail;
  }
  // Both JSON false and the number 0 mean "keep". Any other value, even a string, goes on and
  // makes encryptKey mandatory.
  if (cJSON_IsFalse(nu) || (cJSON_IsNumber(nu) && nu->valuedouble == 0)) return 0;
  cJSON* k = cJSON_GetObjectItem(reply, "encryptKey");
  if (!cJSON_IsString(k)) {
    PR_ERR("fail to get value for key encryptKey");
    return kNotifyFail;
  }
  // Text over 64 characters is refused, but only the first 16 bytes become the key. Shorter text
  // is filled up with zeros: "abc" gives 3 bytes and 13 zeros.
  const size_t n = std::strlen(k->valuestring);
  if (n > kKeyTextMax) {
    PR_ERR("invalid key value for key encryptKey");
    return kNotifyFail;
  }
  std::memset(key_out, 0, kKeyLen);
  std::memcpy(key_out, k->valuestring, n < kKeyLen ? n : kKeyLen);
  return kKeyUpdated;
}

int start_body(uint32_t start, const IPC_AV_INFO_S& av, uint32_t mtu, const char* md5, char* out,
               size_t cap) {
  // The payload is itself JSON carried as a string inside the outer JSON, so its quotes are
  // written already escaped. Codec ids go as quoted text, the other values as plain numbers.
  char payload[200];
  int n = std::snprintf(payload, sizeof payload,
                        "{\\\"v\\\":1,\\\"vType\\\":\\\"%u\\\",\\\"vFps\\\":%u,\\\"vWide\\\":%u,"
                        "\\\"vHigh\\\":%u",
                        av.video_codec[0], av.video_fps[0], av.video_width[0], av.video_height[0]);
  // Channel 9 is the first audio channel. When it is off, the four audio fields are left out
  // instead of being sent as zeros.
  if (av.channel_enable[9])
    n += std::snprintf(payload + n, sizeof payload - n,
                       ",\\\"aType\\\":\\\"%u\\\",\\\"aSampling\\\":%u,\\\"aBitwide\\\":%u,"
                       "\\\"aChannels\\\":%u",
                       av.audio_codec[9], av.audio_sample[9], av.audio_databits[9],
                       av.audio_channel[9]);
  // snprintf returns the length it wanted, so a cut text shows up here. The margin leaves room for
  // the closing brace and the terminator that strcat adds.
  if (n < 0 || (size_t)n >= sizeof payload - 2) return -1;
  std::strcat(payload, "}");
  const int len = std::snprintf(
      out, cap, "{\"startTime\":%u,\"payloadInfo\":\"%s\",\"mtu\":%u,\"enKeyMd5\":\"%s\"}", start,
      payload, mtu, md5);
  return (len < 0 || (size_t)len >= cap) ? -1 : len;
}

}  // namespace camera::cs

using namespace camera::cs;

int __base_md5_key_write(const char* kv_key, const char* md5, uint32_t md5_len, const char* key,
                         uint32_t key_len) {
  if (!kv_key || !md5 || !key || md5_len > 48 || key_len > 48) {
    PR_ERR("input is null or the len is bigger than 48");
    return -2;
  }
  // The zeroed 49-byte copies guarantee a terminator even at the longest allowed length of 48,
  // whatever the caller's buffers hold behind their length.
  char m[49] = {}, k[49] = {};
  std::memcpy(m, md5, md5_len);
  std::memcpy(k, key, key_len);
  int32_t ml = (int32_t)md5_len, kl = (int32_t)key_len;
  const DB_FIELD_S tbl[] = {{"md5_value", DB_STRING, m, (uint16_t)(md5_len + 1)},
                            {"md5_len", DB_INT32, &ml, 4},
                            {"encrypt_key_value", DB_STRING, k, (uint16_t)(key_len + 1)},
                            {"encrypt_key_len", DB_INT32, &kl, 4}};
  char* text = nullptr;
  uint32_t len = 0;
  int r = iot_wd_utils_serialize(tbl, 4, &text, &len);
  if (r != 0) return r;
  // The record holds the key: only its size goes to the log.
  PR_DEBUG("write buf: %u bytes", len);
  r = iot_wd_common_write(kv_key, (const uint8_t*)text, len);
  // Freed before the result is looked at, so the failing and the good path both release the text.
  iot_wd_utils_free(text);
  if (r != 0) {
    PR_ERR("kvs_write fails %s %d", kv_key, r);
    return -934;
  }
  PR_DEBUG("md5_key_value write success");
  return 0;
}

// Reads in two passes: the lengths first, to size the buffers, then the texts. On 0 the caller
// owns both buffers and releases them with free; on failure the outputs are left untouched.
int __base_md5_key_read(const char* kv_key, char** md5, uint32_t* md5_len, char** key,
                        uint32_t* key_len) {
  if (!kv_key || !md5 || !md5_len || !key || !key_len) return -2;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int r = iot_wd_common_read(kv_key, &data, &len);
  if (r != 0) {
    PR_ERR("iot_wd_common_read fails %s %d", kv_key, r);
    // -901 is passed on as it is so that a caller can tell it apart; every other store error
    // becomes -935.
    return r == -901 ? -901 : -935;
  }
  // The copy adds the terminator that c_str() gives the parser, and lets the store's buffer go
  // before the first parse can fail.
  std::string text((const char*)data, len);
  iot_wd_common_free_data(data);
  int32_t ml = 0, kl = 0;
  const DB_FIELD_S lens[] = {{"md5_len", DB_INT32, &ml, 4}, {"encrypt_key_len", DB_INT32, &kl, 4}};
  if ((r = iot_wd_utils_deserialize(text.c_str(), lens, 2)) != 0) {
    PR_ERR("read len fails %d", r);
    return r;
  }
  // The same limit of 48 as in the writer; it also keeps the allocations and the 16-bit field
  // sizes below in range.
  if (ml <= 0 || kl <= 0 || ml > 48 || kl > 48) {
    PR_ERR("read len fails %s %d %d %d", kv_key, r, ml, kl);
    return -1;
  }
  char* m = (char*)std::calloc(1, (size_t)ml + 1);
  char* k = (char*)std::calloc(1, (size_t)kl + 1);
  if (!m || !k) {
    std::free(m);
    std::free(k);
    PR_ERR("malloc fails %d", ml + kl);
    return -3;
  }
  const DB_FIELD_S vals[] = {{"md5_value", DB_STRING, m, (uint16_t)(ml + 1)},
                             {"encrypt_key_value", DB_STRING, k, (uint16_t)(kl + 1)}};
  if ((r = iot_wd_utils_deserialize(text.c_str(), vals, 2)) != 0) {
    std::free(m);
    std::free(k);
    PR_ERR("read len fails %d", r);
    return r;
  }
  *md5 = m, *md5_len = (uint32_t)ml, *key = k, *key_len = (uint32_t)kl;
  PR_DEBUG("gw base read success");
  return 0;
}

void __check_md5_encrypt_key(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::memset(c.md5, 0, sizeof c.md5);
  std::memset(c.key, 0, sizeof c.key);
  char *md5 = nullptr, *key = nullptr;
  uint32_t ml = 0, kl = 0;
  bool ok = false;
  if (__base_md5_key_read(kKeyRecord, &md5, &ml, &key, &kl) != 0) {
    PR_ERR("read key_key file failed.\r\n");
  } else if (ml != kMd5Len || kl != kKeyLen) {
    PR_ERR("len error md5_len %u, encrypt_key_len %u", ml, kl);
  } else {
    uint8_t k[16] = {};
    // A key that was filled up with zeros reads back as a shorter string. Copying only its
    // characters into a zeroed array rebuilds the same 16 bytes, so the MD5 still matches.
    std::memcpy(k, key, std::strlen(key) < kKeyLen ? std::strlen(key) : kKeyLen);
    if (md5_text(k) != std::string(md5, kMd5Len)) {
      PR_ERR("MD5 check failed!\r\n");
    } else {
      PR_DEBUG("encrypt key and md5 check pass");
      std::memcpy(c.md5, md5, kMd5Len);
      std::memcpy(c.key, k, kKeyLen);
      PR_NOTICE("use current encrypt key");
      ok = true;
    }
  }
  // Both pointers are still null when the read failed, which free accepts.
  std::free(md5);
  std::free(key);
  if (!ok) {
    std::memset(c.key, 0, sizeof c.key);
    // Four characters can't equal a real 32-digit MD5, so this text never passes for that of a
    // key.
    std::snprintf(c.md5, sizeof c.md5, "0000");
    PR_NOTICE("__check_md5_encrypt_key fail, need update from server");
  }
}

int cloud_storage_start_notify(uint32_t start, const IPC_AV_INFO_S* av, uint32_t mtu,
                               const char* md5, uint8_t key_out[16]) {
  if (!av || !md5 || !key_out) return kNotifyFail;
  char body[kStartBodyMax];
  if (start_body(start, *av, mtu, md5, body, sizeof body) < 0) {
    PR_ERR("start notice too long");
    return kNotifyFail;
  }
  cJSON* reply = nullptr;
  int r = http_ipc_cloud_storage_event_notify(0, body, &reply);
  // A successful call without a reply counts as a failure too, since there is nothing to parse.
  // cJSON_Delete accepts null.
  if (r != 0 || !reply) {
    PR_ERR("httpc_ipc_cloud_storage_event_notify fail!\n");
    cJSON_Delete(reply);
    seq_error(10, r ? r : kNotifyFail);
    return kNotifyFail;
  }
  // The key bytes are copied into key_out, so the reply can be deleted straight away. key_out is
  // written only when the result is -2001.
  r = parse_start_reply(reply, key_out);
  cJSON_Delete(reply);
  if (r == kNotifyFail)
    seq_error(11, r);
  else
    seq_num(12, r);
  return r;
}

// The reply's content is not looked at, only the call's result. Both times are logged even when
// the notice failed.
int cloud_storage_stop_notify(uint32_t start, uint32_t end) {
  char body[64];
  std::snprintf(body, sizeof body, "{\"startTime\":%d,\"endTime\":%d}", (int)start, (int)end);
  cJSON* reply = nullptr;
  int r = http_ipc_cloud_storage_event_notify(1, body, &reply);
  cJSON_Delete(reply);
  seq_num(13, (int32_t)start);
  seq_num(14, (int32_t)end);
  if (r != 0) PR_ERR("stop notice fail %d", r);
  return r;
}

int __update_md5_encrypt_key(const uint8_t key[16], char md5_out[36]) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  // The cipher and md5_out change before the store is written. After -2 the new key is therefore
  // in use for this run although it was not saved. c.key is not set here.
  if (c.aes.state == 1) aes_hw_ctx_setkey(&c.aes, key);
  const std::string m = md5_text(key);
  std::snprintf(md5_out, 36, "%s", m.c_str());
  if (__base_md5_key_write(kKeyRecord, m.c_str(), kMd5Len, (const char*)key, kKeyLen) != 0) {
    PR_ERR("write key_key file failed.\r\n");
    return -2;
  }
  PR_NOTICE("new encrypt key and md5 saved");
  return 0;
}
