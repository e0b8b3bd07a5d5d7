// The media encryptor singleton: loads the cloud media key from the store or the cloud, encrypts
// and decrypts with it, and checks it against the MD5 the cloud sends.
#include "camera/encryptor/encryptor.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <mutex>

#include "base/crypto/md5.h"
#include "base/os/random.h"
#include "cloud/api/cloud_api.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_records.h"

namespace {

constexpr const char* kKeyRecord = "cloud_enc_key";
constexpr uint32_t kKeyLen = 16;
constexpr uint32_t kIvLen = 16;
constexpr int kNoUsableKey = -803;

int encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv);
int decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, const uint8_t* iv);
int check_and_update(const char* md5);

// The mutex guards every field of the instance after its function slots are set.
std::mutex g_mu;
IPC_ENCRYPTOR_S g_enc{0, 0, {}, encrypt, decrypt, OpensslAES_CBC128_encrypt, check_and_update};

// UpdateEncryptInfo's work; the caller holds g_mu.
int update_locked() {
  cJSON* res = nullptr;
  int r = httpc_iot_cloud_storage_encrypt_key_get(&res);
  if (r != 0) {
    PR_ERR("httpc_iot_cloud_storage_encrypt_key_get err:%d", r);
    cJSON_Delete(res);
    return r;
  }
  cJSON* k = cJSON_GetObjectItem(res, "encryptKey");
  if (!cJSON_IsString(k)) {
    PR_ERR("fail to get value for encryptKey");
    cJSON_Delete(res);
    return kNoUsableKey;
  }
  const size_t n = std::strlen(k->valuestring);
  if (n == 0 || n > kKeyLen) {
    PR_ERR("invalid key value for encryptKey");
    cJSON_Delete(res);
    return kNoUsableKey;
  }
  std::memset(g_enc.key, 0, sizeof g_enc.key);
  std::memcpy(g_enc.key, k->valuestring, n);
  cJSON_Delete(res);
  r = iot_wd_common_write(kKeyRecord, reinterpret_cast<const uint8_t*>(g_enc.key), kKeyLen + 1);
  if (r != 0) PR_ERR("write %s err:%d", kKeyRecord, r);  // the key is still used this run
  g_enc.key_valid = 1;
  PR_DEBUG("encryptKey [%s]", sdk_secret_tag(g_enc.key).c_str());
  return 0;
}

// The key as 16 bytes (NULs of a shorter key included), loaded first when needed; false when no
// key can be had.
bool key_copy(uint8_t out[kKeyLen]) {
  std::lock_guard lock(g_mu);
  if (!g_enc.key_valid) {
    PR_ERR("no encrypt key, update");
    if (update_locked() != 0) return false;
  }
  std::memcpy(out, g_enc.key, kKeyLen);
  return true;
}

int encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, uint8_t* iv) {
  if (!iv) {
    PR_ERR("parameter error \r\n");
    return -2;
  }
  uint8_t key[kKeyLen];
  if (!key_copy(key)) return -1;
  char fresh[kIvLen];
  uni_random_hex_string(fresh, kIvLen);
  std::memcpy(iv, fresh, kIvLen);
  const int r = OpensslAES_CBC128_encrypt(in, len, out, out_len, key,
                                          reinterpret_cast<const uint8_t*>(fresh));
  std::memset(key, 0, sizeof key);
  return r;
}

int decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, const uint8_t* iv) {
  uint8_t key[kKeyLen];
  if (!key_copy(key)) return -1;
  const int r = OpensslAES_CBC128_decrypt(in, len, out, out_len, key, iv);
  std::memset(key, 0, sizeof key);
  return r;
}

std::string key_md5_hex_locked() {
  MD5_CTX_S ctx;
  uint8_t digest[16];
  md5_init(&ctx);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(g_enc.key), kKeyLen);
  md5_final(&ctx, digest);
  return sdk_hex(digest, sizeof digest);
}

int check_and_update(const char* md5) {
  std::lock_guard lock(g_mu);
  if (!g_enc.inited) {
    PR_ERR("check encrypt key fail, because encryptor not init");
    return -1;
  }
  if (g_enc.key_valid) {
    if (md5 && std::strncmp(key_md5_hex_locked().c_str(), md5, 32) == 0) {
      PR_DEBUG("CHECK cloud enc key success");
      return 0;
    }
    PR_ERR("cloud encrypt key MD5 check failed!\r\n");
  }
  PR_NOTICE("CHECK cloud enc key fail, update from cloud");
  const int r = update_locked();
  g_enc.key_valid = 1;  // a failed fetch leaves the previous key in place
  return r;
}

}  // namespace

extern "C" IPC_ENCRYPTOR_S* GetEncryptorInstance(void) {
  std::lock_guard lock(g_mu);
  if (g_enc.inited) return &g_enc;
  g_enc.key_valid = 0;
  std::memset(g_enc.key, 0, sizeof g_enc.key);
  uint8_t* stored = nullptr;
  uint32_t len = 0;
  const int r = iot_wd_common_read(kKeyRecord, &stored, &len);
  if (r != 0 || !stored || len < kKeyLen || stored[0] == 0) {
    PR_ERR("read local cloud encrypt key fails ..%d", r);
    if (stored) iot_wd_common_free_data(stored);
    if (update_locked() != 0) return &g_enc;
  } else {
    std::memcpy(g_enc.key, stored, kKeyLen);
    iot_wd_common_free_data(stored);
  }
  PR_DEBUG("use key :%s", sdk_secret_tag(g_enc.key).c_str());
  g_enc.key_valid = 1;
  g_enc.inited = 1;
  return &g_enc;
}

extern "C" int UpdateEncryptInfo(void) {
  std::lock_guard lock(g_mu);
  return update_locked();
}
