/*
 * Turns the cloud's JSON replies into a storage configuration and uses it to PUT objects with
 * signed headers. A configuration has to be filled before an upload, which then writes the object
 * key and content type into it for the header callback to read. Beside that it keeps a small table
 * of CA certificates per host, each also handed to the TLS side, and encrypts or decrypts pictures
 * with AES-128-CBC under a given key or one fetched from the cloud. The certificate table and the
 * fetched key are shared by the whole process, each under its own mutex.
 */
#include "cloud/upload/cloud_storage.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/api/cloud_api.h"
#include "cloud/http/http_client.h"
#include "cloud/http/http_driver.h"
#include "cloud/port/sdk_port.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud/upload/cloud_storage_internal.h"
#include "cloud/upload/object_store_sign.h"

namespace {

// Keeps the encrypted result within 307200 bytes: 307119 bytes of input pad to 307120, and the
// 64-byte head brings that to 307184.
const uint32_t kPicMax = 307200 - 16 - 64 - 1;  // 307119
// Head layout: the number 1 at offset 0, the IV at 4, the plain length at 20, zeros from 24, and
// the ciphertext from 64. Both picture functions depend on it.
const size_t kHead = 64;
const char* kIvAlphabet = "0123456789abcdef";
const int kCaSlots = 10;

// A slot is free only when it has no certificate and is not reserved. The reservation holds it
// while the fetch runs without the lock, so another thread cannot choose the same one.
struct CLOUD_CA_S {
  std::string url;
  std::shared_ptr<std::string> cert;  // shared between hosts that use the same certificate
  int kind = 0;
  bool reserved = false;
};

// Guards g_ca. It is released during the certificate calls, so a slow server does not block
// lookups for other hosts.
std::mutex g_ca_mu;
CLOUD_CA_S g_ca[kCaSlots];

// Guards the fetched key and its flag, and is held across the fetch so that simultaneous first
// callers cause one request, not several.
std::mutex g_key_mu;
bool g_key_fetched = false;
std::string g_storage_key;

// A missing optional field is logged, leaves dst as it was and counts as success. A value that is
// too long fails even when optional, since a cut credential or path would be useless: a cap of 128
// takes at most 127 characters.
int copy_field(cJSON* root, const char* key, char* dst, size_t cap, bool required) {
  cJSON* v = cJSON_GetObjectItem(root, key);
  if (!cJSON_IsString(v)) {
    PR_ERR("fail to get value for key %s", key);
    return required ? -803 : 0;
  }
  if (strlen(v->valuestring) >= cap) {
    PR_ERR("invalid key value for key %s (%zu characters)", key, strlen(v->valuestring));
    return -803;
  }
  snprintf(dst, cap, "%s", v->valuestring);
  return 0;
}

// The API's result is the certificate's Base64 text itself (an object holding it as "result" is
// taken too).
cJSON* ca_text_of(cJSON* res) {
  return cJSON_IsString(res) ? res : cJSON_GetObjectItem(res, "result");
}

// Returns 0 when the reply has no errorCode. The order errors share -2002, and anything unknown,
// including a code that is not a string, becomes -933.
int storage_err_code(cJSON* root) {
  cJSON* e = cJSON_GetObjectItem(root, "errorCode");
  if (!e) return 0;
  const char* code = cJSON_IsString(e) ? e->valuestring : "";
  PR_ERR("errorCode:%s", code);
  for (const char* c : {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                        "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"})
    if (!strcmp(code, c)) return -2002;
  if (!strcmp(code, "REMOTE_API_RUN_UNKNOW_FAILED")) return -2006;
  return -933;
}

// Every path is optional, and so is pathConfig itself; a path that is absent keeps its earlier
// value. With media false, media_path is not touched.
int fill_paths(cJSON* root, CLOUD_STORAGE_CFG_S* cfg, bool media) {
  cJSON* pc = cJSON_GetObjectItem(root, "pathConfig");
  if (!pc) return 0;
  int r;
  if (media && (r = copy_field(pc, "mediaStor", cfg->media_path, sizeof cfg->media_path, false)))
    return r;
  if ((r = copy_field(pc, "log", cfg->log_path, sizeof cfg->log_path, false))) return r;
  return copy_field(pc, "detect", cfg->detect_path, sizeof cfg->detect_path, false);
}

int put_headers(HTTP_SESSION_S* s, void* data) {
  return cloud_add_store_headers(s, static_cast<CLOUD_STORAGE_CFG_S*>(data), "PUT", "");
}

// An unknown kind gives null, which cloud_put_data_to_file refuses as bad input.
const char* path_of(CLOUD_STORAGE_CFG_S* cfg, int kind) {
  switch (kind) {
    case 0:
      return cfg->media_path;
    case 1:
      return cfg->log_path;
    case 2:
      return cfg->detect_path;
    case 3:
      return cfg->preset_path;
    case 4:
      return cfg->face_path;
    default:
      return nullptr;
  }
}

// A caller's key must have at least 16 characters, of which the first 16 are used; a shorter one
// gives -2. With a null key the cloud's key is fetched once and kept. A failed fetch is not
// remembered, so the next call tries again.
int storage_key(const char* key, std::string& out) {
  if (key) {
    out.assign(key, strnlen(key, 16));
    return out.size() == 16 ? 0 : -2;
  }
  std::lock_guard<std::mutex> lk(g_key_mu);
  if (!g_key_fetched) {
    cJSON* res = nullptr;
    int r = httpc_iot_cloud_storage_encrypt_key_get(&res);
    if (r != 0) return r;
    cJSON* k = cJSON_GetObjectItem(res, "encryptKey");
    if (!cJSON_IsString(k) || strlen(k->valuestring) != 16) {
      PR_ERR(cJSON_IsString(k) ? "invalid key value for encryptKey"
                               : "fail to get value for encryptKey");
      cJSON_Delete(res);
      return -803;
    }
    g_storage_key = k->valuestring;
    g_key_fetched = true;
    cJSON_Delete(res);
  }
  out = g_storage_key;
  return 0;
}

// OpenSSL pads by default, so encrypting adds 1 to 16 bytes (16 bytes become 32) and out needs
// that room. out_len is set only on success.
int aes_cbc(bool enc, const std::string& key, const uint8_t iv[16], const uint8_t* in, size_t len,
            uint8_t* out, int* out_len) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return -3;
  int n1 = 0, n2 = 0;
  int ok = EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, (const uint8_t*)key.data(), iv,
                             enc ? 1 : 0) &&
           EVP_CipherUpdate(c, out, &n1, in, (int)len) && EVP_CipherFinal_ex(c, out + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  if (!ok) return -1;  // bad padding on decrypt
  *out_len = n1 + n2;
  return 0;
}

// The bytes are placed one by one so that the head is little-endian on any machine: 300 is stored
// as 2C 01 00 00.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = v, p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24;
}
uint32_t get_le32(const uint8_t* p) {
  // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24 does
  // not fit a signed int.
  return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

int cloud_put_result(HTTP_INF_RESP_S* resp) {
  if (resp->status == 200 || resp->status == 201) return 0;
  PR_ERR("OSS Put Fail.%d\n", resp->status);
  return OPRT_OSS_PUT_FAIL;
}

// Runs as the request is being built, so cfg must already hold this object's key and content type.
// The method and subresource must be those of the actual request, as they go into the signature.
// Missing arguments are logged and add no headers, yet return 0.
int cloud_add_store_headers(HTTP_SESSION_S* s, const CLOUD_STORAGE_CFG_S* cfg, const char* method,
                            const char* subresource) {
  if (!s || !cfg) {
    PR_ERR("invalid param");
    return 0;
  }
  http_add_header(s, "Content-Type", cfg->content_type);
  PR_TRACE("config->provider = %s.\n", cfg->provider);
  // The time is read here, for each request, so the signature carries the moment of sending and
  // not that of the configuration fetch.
  for (auto& h : object_store_headers(cfg, sdk_time_s(), method, subresource))
    http_add_header(s, h.first.c_str(), h.second.c_str());
  return 0;
}

// Fetches and fills cfg, stopping at the first bad field. A failure can therefore leave cfg partly
// overwritten, and it should not be used for an upload then.
int cloud_get_storage_config(CLOUD_STORAGE_CFG_S* cfg, int kind) {
  if (!cfg) return -2;
  cJSON* res = nullptr;
  int r = http_get_self_oss_info(kind, &res);
  if (r != 0) return r;
  if ((r = storage_err_code(res)) != 0) {
    cJSON_Delete(res);
    return r;
  }
  r = copy_field(res, "token", cfg->token, sizeof cfg->token, true);
  if (r == 0 && kind == 1) {
    cJSON* vl = cJSON_GetObjectItem(res, "videoLongestTime");
    // Only kind 1 sets this limit; a missing, non-numeric or non-positive value becomes 300.
    cfg->video_longest_time = (cJSON_IsNumber(vl) && vl->valueint > 0) ? vl->valueint : 300;
  }
  struct {
    const char* k;
    char* dst;
    size_t cap;
  } fields[] = {{"ak", cfg->ak, sizeof cfg->ak},      {"sk", cfg->sk, sizeof cfg->sk},
                {"expiration", cfg->expiration, 128}, {"bucket", cfg->bucket, 128},
                {"endpoint", cfg->endpoint, 128},     {"region", cfg->region, 128},
                {"provider", cfg->provider, 128},     {"mode", cfg->mode, 128}};
  for (auto& f : fields)
    if (r == 0) r = copy_field(res, f.k, f.dst, f.cap, true);
  if (r == 0) r = fill_paths(res, cfg, true);
  // Credentials stay out of the log: lengths only.
  PR_TRACE("ak: %s sk: %s token: %s provider: %s bucket: %s", sdk_secret_tag(cfg->ak).c_str(),
           sdk_secret_tag(cfg->sk).c_str(), sdk_secret_tag(cfg->token).c_str(), cfg->provider,
           cfg->bucket);
  cJSON_Delete(res);
  return r;
}

int cloud_get_detect_storage_config(CLOUD_STORAGE_CFG_S* cfg) {
  if (!cfg) return -2;
  cJSON* res = nullptr;
  int r = http_get_self_oss_info(0, &res);
  if (r != 0) return r;
  r = cloud_parse_detect_storage_config(res, cfg);
  cJSON_Delete(res);
  return r;
}

// Only the token is required here. Any other absent field keeps what cfg held before, so a cfg
// that is used again can carry older values. The reply is only read and remains the caller's.
int cloud_parse_detect_storage_config(const cJSON* reply, CLOUD_STORAGE_CFG_S* cfg) {
  if (!reply || !cfg) return -2;
  cJSON* res = const_cast<cJSON*>(reply);
  int r;
  if ((r = storage_err_code(res)) != 0) return r;
  r = copy_field(res, "token", cfg->token, sizeof cfg->token, true);
  const char* keys[] = {"ak", "sk", "expiration", "bucket", "endpoint", "region", "provider"};
  char* dsts[] = {cfg->ak,       cfg->sk,     cfg->expiration, cfg->bucket,
                  cfg->endpoint, cfg->region, cfg->provider};
  for (int i = 0; i < 7 && r == 0; i++) r = copy_field(res, keys[i], dsts[i], 128, false);
  if (r == 0) r = fill_paths(res, cfg, false);
  cJSON* mt = cJSON_GetObjectItem(res, "msgType");
  // A number in the reply wins; otherwise an msg_type already set is kept, and 0 becomes 1.
  if (cJSON_IsNumber(mt))
    cfg->msg_type = mt->valueint;
  else if (cfg->msg_type == 0)
    cfg->msg_type = 1;
  return r;
}

// Fills cfg from credentials the caller already has, without a request. Unlike the other paths,
// the preset path must be present, and its absence gives -803.
int cloud_set_preset_storage_config(CLOUD_STORAGE_CFG_S* cfg, const cJSON* creds) {
  if (!cfg || !creds) return -2;
  cJSON* res = const_cast<cJSON*>(creds);
  int r = copy_field(res, "token", cfg->token, sizeof cfg->token, true);
  const char* keys[] = {"ak", "sk", "expiration", "bucket", "endpoint", "region", "provider"};
  char* dsts[] = {cfg->ak,       cfg->sk,     cfg->expiration, cfg->bucket,
                  cfg->endpoint, cfg->region, cfg->provider};
  for (int i = 0; i < 7 && r == 0; i++) r = copy_field(res, keys[i], dsts[i], 128, false);
  if (r != 0) return r;
  // cJSON returns NULL when asked for an item of NULL, so a missing pathConfig needs no check of
  // its own and ends in the test below.
  cJSON* preset = cJSON_GetObjectItem(cJSON_GetObjectItem(res, "pathConfig"), "preset");
  if (!cJSON_IsString(preset)) {
    PR_ERR("fail to get value for key path");
    return -803;
  }
  if (strlen(preset->valuestring) >= sizeof cfg->preset_path) {
    PR_ERR("invalid key value for key path (%zu characters)", strlen(preset->valuestring));
    return -803;
  }
  snprintf(cfg->preset_path, sizeof cfg->preset_path, "%s", preset->valuestring);
  return 0;
}

// Changes only cfg->mtu, and only for a positive number; on any error the previous value stays.
int cloud_get_storage_restriction_config(CLOUD_STORAGE_CFG_S* cfg) {
  if (!cfg) return -2;
  cJSON* res = nullptr;
  int r = http_get_restriction_config(&res);
  if (r != 0) return r;
  cJSON* st = cJSON_GetObjectItem(res, "storage");
  cJSON* mtu = cJSON_GetObjectItem(st, "mtu");
  if (!st) {
    PR_ERR("fail to get storage restriction config");
    r = -803;
  } else if (!cJSON_IsNumber(mtu)) {
    PR_ERR("fail to get value for key mtu");
    r = -803;
  } else if (mtu->valueint <= 0) {
    PR_ERR("invalid key value %d for key mtu", mtu->valueint);
    r = -803;
  } else {
    cfg->mtu = mtu->valueint;
  }
  cJSON_Delete(res);
  return r;
}

// Uploads one whole object: checks the input, builds the URL, stores key and content type in cfg,
// then sends. Bad input gives -2 and any failure of the request gives -5, with the driver's own
// code going only to the log.
int cloud_put_data_to_file(CLOUD_STORAGE_CFG_S* cfg, const char* scheme, int path_kind,
                           const char* file_name, const char* content_type, const uint8_t* data,
                           uint32_t size) {
  const char* path = cfg ? path_of(cfg, path_kind) : nullptr;
  if (!cfg || !scheme || !path || !file_name || !content_type || !data || !size) {
    PR_ERR("input is invalid");
    return -2;
  }
  std::string url = object_store_url(cfg, scheme, path, file_name);
  if (url.empty()) {
    PR_ERR("input is invalid");
    return -2;
  }
  // The object key is signed whole: one that does not fit is refused rather than cut.
  std::string key = std::string(path) + "/" + file_name;
  if (key.size() >= sizeof cfg->obj_key || strlen(content_type) >= sizeof cfg->content_type) {
    PR_ERR("input is invalid");
    return -2;
  }
  // put_headers gets cfg as its data and reads both fields during the request, so they are set
  // before the call. They stay changed after a failed upload.
  memcpy(cfg->obj_key, key.c_str(), key.size() + 1);
  memcpy(cfg->content_type, content_type, strlen(content_type) + 1);
  uint64_t t0 = sdk_tick_ms();
  int r = http_inf_client_put_custom(url.c_str(), cloud_put_result, data, size, put_headers, cfg,
                                     nullptr);
  if (r != 0) {
    PR_ERR("HTTPS PUT fail:%s,size %u,ret %d", cfg->obj_key, size, r);
    return -5;
  }
  PR_NOTICE("HTTPS PUT %s done,size %u cost %llu ms", cfg->obj_key, size,
            (unsigned long long)(sdk_tick_ms() - t0));
  return 0;
}

// Works in three steps: reserve a slot under the lock, fetch without it, then fill or release the
// slot under the lock again. A host that is already cached returns 0 without a fetch.
int cloud_require_new_ca(const char* url, int ca_type) {
  if (!url) {
    PR_ERR("input null");
    return -2;
  }
  PR_DEBUG("require CA for url %s", url);
  int slot = -1;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    for (int i = 0; i < kCaSlots; i++)
      if (g_ca[i].cert && g_ca[i].url == url) {
        PR_DEBUG("CA exist for url already");
        return 0;
      }
    for (int i = 0; i < kCaSlots && slot < 0; i++)
      if (!g_ca[i].cert && !g_ca[i].reserved) slot = i;
    if (slot < 0) {
      PR_ERR("can not store more CA");
      return -1;
    }
    g_ca[slot].reserved = true;
  }
  cJSON* res = nullptr;
  int r = -1;
  for (int k = 0; k < 3 && r != 0; k++) {
    r = httpc_iot_certificate_get_v10(&res, url);
    if (r != 0) PR_ERR("certificate get failed %d ca_list[%d]", r, slot);
  }
  // After three failed calls cert is null, which cJSON_IsString rejects, so a failed fetch and a
  // malformed reply take the same error path.
  cJSON* cert = r == 0 ? ca_text_of(res) : nullptr;
  std::string der;
  bool ok = cJSON_IsString(cert) &&
            sdk_base64_decode(cert->valuestring, strlen(cert->valuestring), der) == 0;
  cJSON_Delete(res);
  std::lock_guard<std::mutex> lk(g_ca_mu);
  if (!ok) {
    // Resetting the slot also clears the reservation; otherwise each failed fetch would use up one
    // of the ten slots for good.
    g_ca[slot] = CLOUD_CA_S{};
    PR_ERR("get certificate fail 3 times,so we do return");
    return -803;
  }
  // An identical certificate already cached for another host is shared, never dropped.
  std::shared_ptr<std::string> shared;
  // Both kind and bytes must match for a block to be shared, so equal certificates of different
  // kinds stay separate.
  for (int i = 0; i < kCaSlots; i++)
    if (g_ca[i].cert && g_ca[i].kind == ca_type && *g_ca[i].cert == der) shared = g_ca[i].cert;
  g_ca[slot].cert = shared ? shared : std::make_shared<std::string>(der);
  g_ca[slot].url = std::string(url).substr(0, 255);
  g_ca[slot].kind = ca_type;
  g_ca[slot].reserved = false;
  PR_DEBUG("new CA stored for i:%d url %s", slot, url);
  vexo_tls_ca_cache_put(url, (const uint8_t*)der.data(), der.size());
  return 0;
}

// Replaces the certificate of a host that is already cached. If the fetch fails, the old
// certificate stays in place.
int cloud_refetch_ca(const char* url) {
  if (!url) return -2;
  int slot = -1;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    for (int i = 0; i < kCaSlots; i++)
      if (g_ca[i].cert && g_ca[i].url == url) slot = i;
  }
  if (slot < 0) {
    PR_ERR("can not find the replace CA");
    return -1;
  }
  cJSON* res = nullptr;
  int r = -1;
  for (int k = 0; k < 3 && r != 0; k++) r = httpc_iot_certificate_get_v10(&res, url);
  cJSON* cert = r == 0 ? ca_text_of(res) : nullptr;
  std::string der;
  bool ok = cJSON_IsString(cert) &&
            sdk_base64_decode(cert->valuestring, strlen(cert->valuestring), der) == 0;
  cJSON_Delete(res);
  if (!ok) return -803;
  std::lock_guard<std::mutex> lk(g_ca_mu);
  // The index was found before the lock was released for the fetch, so the slot is checked to
  // still belong to this host.
  if (g_ca[slot].url != url) return -1;
  // A new block is made instead of writing into the old one, which other hosts may share; they
  // keep their certificate unchanged.
  g_ca[slot].cert = std::make_shared<std::string>(der);
  vexo_tls_ca_cache_put(url, (const uint8_t*)der.data(), der.size());
  PR_DEBUG("replace CA success! stored for i:%d url %s", slot, url);
  return 0;
}

// The cached certificate for a host, or empty (used by the TLS side).
std::string cloud_find_ca_bytes(const char* url) {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  for (auto& e : g_ca)
    if (url && e.cert && e.url == url) return *e.cert;
  return {};
}

int cloud_load_ca(mbedtls_x509_crt* chain, const char* url) {
  if (!chain || !url) return -2;
  std::string der = cloud_find_ca_bytes(url);
  if (der.empty()) return -901;
  return vexo_tls_parse_cert(chain, reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

// On success *out is a malloc'd block of head and ciphertext that the caller must free; on failure
// neither output is written.
int cloud_encrypt_pic_with_random_iv(const uint8_t* in, uint32_t in_len, uint8_t** out,
                                     uint32_t* out_len, const char* key) {
  if (!in || !in_len || !out || !out_len) {
    PR_ERR("input null");
    return -2;
  }
  if (in_len > kPicMax) {
    PR_ERR("invalid size >= %d-16-head size", 307200);
    return -2;
  }
  std::string k;
  int r = storage_key(key, k);
  if (r != 0) return r;
  uint8_t iv[16];
  // 16 characters of the same alphabet, drawn from the kernel's CSPRNG (not the clock).
  uint8_t rnd[16];
  sdk_random_bytes(rnd, sizeof rnd);
  // The low four bits of each random byte pick a character: 0x3A gives index 10, which is 'a'. The
  // IV is thus printable text, as the log line below relies on.
  for (int i = 0; i < 16; i++) iv[i] = (uint8_t)kIvAlphabet[rnd[i] & 15];
  // 80 is the 64-byte head plus at most 16 bytes of padding. An input of 100 bytes encrypts to
  // 112, so 176 of the 180 bytes are used.
  auto* buf = (uint8_t*)malloc(in_len + 80);
  if (!buf) {
    PR_ERR("fail to malloc %u", in_len + 80);
    return -3;
  }
  memset(buf, 0, kHead);
  put_le32(buf, 1);
  memcpy(buf + 4, iv, 16);
  put_le32(buf + 20, in_len);
  int n = 0;
  if (aes_cbc(true, k, iv, in, in_len, buf + kHead, &n) != 0) {
    free(buf);
    return -1;
  }
  PR_DEBUG("en with key[%s] iv[%.16s], size %u to %d", sdk_secret_tag(k.c_str()).c_str(),
           (const char*)iv, in_len, n + (int)kHead);
  *out = buf;
  *out_len = (uint32_t)n + kHead;
  return 0;
}

// Reverses the encryption, taking the IV and the plain length from the head. out must have room
// for that length, which can be nearly in_len - 64.
int cloud_decrypt_pic_with_random_iv(const uint8_t* in, uint32_t in_len, uint8_t* out,
                                     uint32_t* out_len, const char* key) {
  if (!in || !out || !out_len || in_len < kHead + 16 || in_len - kHead > kPicMax + 16) {
    PR_ERR("input null");
    return -2;
  }
  uint32_t ct = in_len - (uint32_t)kHead;
  uint32_t plain = get_le32(in + 20);
  // The head is checked before anything is written to the caller's buffer.
  if (ct % 16 || plain > ct || get_le32(in) != 1) {
    PR_ERR("encrypted picture head invalid");
    return -2;
  }
  std::string k;
  int r = storage_key(key, k);
  if (r != 0) return r;
  // OpenSSL may need up to one block more than the input while decrypting, hence the extra 16
  // bytes.
  std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[ct + 16]);
  if (!tmp) return -3;
  int n = 0;
  // The length left after padding is removed must equal the one in the head, which catches a wrong
  // key whose padding happens to look valid.
  if (aes_cbc(false, k, in + 4, in + kHead, ct, tmp.get(), &n) != 0 || (uint32_t)n != plain) {
    PR_ERR("have some error");
    return -1;
  }
  // Copied only after both checks, so a failed decryption leaves the caller's buffer as it was.
  memcpy(out, tmp.get(), (size_t)n);
  *out_len = (uint32_t)n;
  return 0;
}

// max counts input characters, not output bytes, and one character can become three, so out needs
// up to 3 * max + 1 bytes. "a b" with max 3 gives "a%20b"; with max 2 it gives "a%20" and -1.
int cloud_url_encode(char* out, const char* in, uint32_t max) {
  if (!out || !in) return -2;
  static const char* hex = "0123456789ABCDEF";
  uint32_t n = 0;
  size_t o = 0;
  // Read as unsigned bytes, so that values from 0x80 up are valid for isalnum and index the hex
  // table correctly.
  for (const uint8_t* p = (const uint8_t*)in; *p; p++, n++) {
    if (n >= max) {
      out[o] = 0;
      return -1;
    }
    if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
      out[o++] = (char)*p;
    } else {
      out[o++] = '%';
      out[o++] = hex[*p >> 4];
      out[o++] = hex[*p & 15];
    }
  }
  out[o] = 0;
  return 0;
}
