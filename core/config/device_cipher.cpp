/*
 * Decrypts the stored device identity with DES-CBC and offers AES-128-CBC for whole blocks. Both
 * ciphers run through run_cipher, which works without padding, so lengths must be whole blocks and
 * the output is as long as the input. The DES key and the OpenSSL providers sit in one
 * mutex-guarded CipherState, filled on the first DES call; SetDeviceInfoKey puts another key
 * there.
 */
#include "core/config/device_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/device_root.h"

namespace {

// The built-in default; a configured key replaces it.
constexpr uint8_t kDefaultKey[8] = {0x5a, 0x31, 0x7c, 0x0e, 0x93, 0x4d, 0xb2, 0x68};

struct CipherState {
  std::mutex mu;
  uint8_t key[8];
  bool loaded = false;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* deflt = nullptr;
};

// Never destroyed: threads may still read device files while the process exits.
CipherState& cipher_state() {
  static CipherState& s = *new CipherState;
  return s;
}

// The caller holds s.mu. The loaded flag makes the environment count once, and as SetDeviceInfoKey
// sets it too, a key given there is not overwritten by the environment later.
void load_key_locked(CipherState& s) {
  if (s.loaded) return;
  std::memcpy(s.key, kDefaultKey, 8);
  if (const char* hex = std::getenv("GW_DEVICE_BIN_KEY"); hex && std::strlen(hex) == 16) {
    uint8_t k[8];
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) {
      // strtoul needs a terminated string, so each pair gets its own: "1f" gives 31 with end at b
      // + 2. A pair not consumed whole stops the loop, and s.key stays complete because k is
      // copied after eight good pairs.
      char b[3] = {hex[2 * i], hex[2 * i + 1], 0};
      char* end = nullptr;
      k[i] = static_cast<uint8_t>(std::strtoul(b, &end, 16));
      ok = end == b + 2;
    }
    if (ok) std::memcpy(s.key, k, 8);
  }
  s.loaded = true;
}

int run_cipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
               uint8_t* out, int length, int enc) {
  if (!cipher || !in || !out || length <= 0) return 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return 0;
  int ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc);
  int n1 = 0, n2 = 0;
  // Padding would add a block when encrypting: 64 bytes in DES would give 72 and overrun an output
  // buffer of the input's size.
  if (ok) ok = EVP_CIPHER_CTX_set_padding(ctx, 0);
  if (ok) ok = EVP_CipherUpdate(ctx, out, &n1, in, length);
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  return ok && n1 + n2 == length ? 1 : 0;
}

int des(const uint8_t* in, uint8_t* out, int length, int enc) {
  if (length % 8 != 0) return 0;
  auto& s = cipher_state();
  // A copy taken under the lock lets the cipher run unlocked while SetDeviceInfoKey changes the
  // shared key.
  uint8_t key[8];
  {
    std::lock_guard lock(s.mu);
    load_key_locked(s);
    // DES lives in OpenSSL's legacy provider.
    if (!s.legacy) s.legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // it is loaded here as well or the AES calls would lose their cipher.
    if (!s.deflt) s.deflt = OSSL_PROVIDER_load(nullptr, "default");
    std::memcpy(key, s.key, 8);
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  int rc = run_cipher(cipher, key, reinterpret_cast<const uint8_t*>(DEVICE_INFO_IV), in, out,
                      length, enc);
  EVP_CIPHER_free(cipher);
  return rc;
}

}  // namespace

void SetDeviceInfoKey(const uint8_t key[8]) {
  auto& s = cipher_state();
  std::lock_guard lock(s.mu);
  std::memcpy(s.key, key, 8);
  s.loaded = true;
}

int DecryptDeviceInfo(const uint8_t* in, uint8_t* out, int length) {
  return des(in, out, length, 0);
}
int EncryptDeviceInfo(const uint8_t* in, uint8_t* out, int length) {
  return des(in, out, length, 1);
}

int AesCbcEncrypt(const uint8_t* in, const uint8_t* key, uint8_t* out, int length) {
  if (!key || length % 16 != 0) return 0;
  const uint8_t iv[16] = {};
  return run_cipher(EVP_aes_128_cbc(), key, iv, in, out, length, 1);
}

int AesCbcDecrypt(const uint8_t* in, const uint8_t* key, uint8_t* out, int length) {
  if (!key || length % 16 != 0) return 0;
  const uint8_t iv[16] = {};
  return run_cipher(EVP_aes_128_cbc(), key, iv, in, out, length, 0);
}

int ReadDeviceBin(char* uuid, int uuid_size, char* authkey, int authkey_size) {
  if (!uuid || !authkey || uuid_size <= 0 || authkey_size <= 0) return -1;
  FILE* f = std::fopen(plat::device_path("/DeviceInfo/device.bin").c_str(), "rb");
  if (!f) return -1;
  uint8_t raw[2 * DEVICE_INFO_BLOCK];
  size_t n = std::fread(raw, 1, sizeof raw, f);
  std::fclose(f);
  if (n != sizeof raw) {
    std::printf("device.bin: %zu bytes, want %d\n", n, 2 * DEVICE_INFO_BLOCK);
    return -1;
  }
  // One zeroed byte more than a block, so that a string filling all 64 bytes is still terminated.
  uint8_t plain[2][DEVICE_INFO_BLOCK + 1] = {};
  // Each half is decrypted on its own, starting again from the IV, so the file's writer must
  // encrypt the two blocks separately, not as one run of 128 bytes.
  if (!DecryptDeviceInfo(raw, plain[0], DEVICE_INFO_BLOCK) ||
      !DecryptDeviceInfo(raw + DEVICE_INFO_BLOCK, plain[1], DEVICE_INFO_BLOCK))
    return -1;
  std::snprintf(uuid, static_cast<size_t>(uuid_size), "%s", reinterpret_cast<char*>(plain[0]));
  std::snprintf(authkey, static_cast<size_t>(authkey_size), "%s",
                reinterpret_cast<char*>(plain[1]));
  std::printf("device.bin: identity read (%zu + %zu characters)\n", std::strlen(uuid),
              std::strlen(authkey));
  return 0;
}
