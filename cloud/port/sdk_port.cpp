/*
 * Supplies the cloud code with time, random bytes, digests, AES-128-ECB, hex and Base64 through
 * small free functions over the C library, the kernel and mbedtls. Time is read through two
 * replaceable function pointers, and the summer-time offset is added on top of whichever UTC
 * source is installed. Apart from those pointers and the offset, all held in atomics, nothing is
 * kept between calls. The text helpers build on each other: the MD5 and secret tags are cut from a
 * digest and then passed through the hex encoder.
 */
#include "cloud/port/sdk_port.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <sys/random.h>

#include "base/crypto/crc.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

uint32_t real_utc() {
  return (uint32_t)time(nullptr);
}
uint64_t real_mono() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<uint32_t (*)(void)> g_utc{real_utc};
std::atomic<uint64_t (*)(void)> g_mono{real_mono};
std::atomic<int32_t> g_sum_off{0};

}  // namespace

void sdk_set_clock(const SdkClock* clock) {
  // Each source falls back by itself: a clock with only mono_ms set keeps the real UTC time. The
  // two stores are separate, so a reader in between can see one new source and one old.
  g_utc = (clock && clock->utc_s) ? clock->utc_s : real_utc;
  g_mono = (clock && clock->mono_ms) ? clock->mono_ms : real_mono;
}
uint32_t sdk_time_s(void) {
  return g_utc.load()();
}
uint64_t sdk_tick_ms(void) {
  return g_mono.load()();
}
uint32_t sdk_sum_time_s(void) {
  // A negative offset works through unsigned wrap-around: -3600 becomes 4294963696, and adding
  // that modulo 2^32 sets the time back one hour.
  return sdk_time_s() + (uint32_t)g_sum_off.load();
}
void sdk_set_sum_offset_s(int32_t off) {
  g_sum_off = off;
}

void sdk_random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted; the loop asks again for the
    // rest, so a return means all n bytes are filled.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) got += (size_t)r;
  }
}
uint32_t sdk_random_u32(void) {
  uint32_t v;
  sdk_random_bytes((uint8_t*)&v, sizeof v);
  return v;
}

uint32_t sdk_crc32(const uint8_t* data, size_t len) {
  return hash_crc32(data, len);
}

void sdk_md5(const uint8_t* data, size_t len, uint8_t out[16]) {
  mbedtls_md5_ret(data, len, out);
}

std::string sdk_hex(const uint8_t* data, size_t len) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; i++) {
    s.push_back(d[data[i] >> 4]);
    s.push_back(d[data[i] & 15]);
  }
  return s;
}

std::string sdk_md5_mid16(const std::string& text) {
  uint8_t md[16];
  sdk_md5((const uint8_t*)text.data(), text.size(), md);
  return sdk_hex(md + 4, 8);
}

std::string sdk_secret_tag(const char* secret) {
  if (!secret || !*secret) return "unset";
  uint8_t h[32];
  mbedtls_sha256_ret((const uint8_t*)secret, strlen(secret), h, 0);
  // Three digest bytes give six hex digits, enough to compare two log lines: a 16-character secret
  // reads "len 16 sha " and six digits.
  return "len " + std::to_string(strlen(secret)) + " sha " + sdk_hex(h, 3);
}

int sdk_aes128_ecb_encrypt(const uint8_t key[16], const uint8_t* in, size_t len, std::string& out) {
  // The padding is 1 to 16 bytes, never 0: 20 bytes get 12 more, and 16 bytes get a whole extra
  // block, both ending at 32.
  size_t pad = 16 - (len % 16);
  out.assign((const char*)in, len);
  out.append(pad, (char)pad);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int rc = mbedtls_aes_setkey_enc(&ctx, key, 128);
  // ECB treats blocks independently, so each is encrypted in place; the first error stops the loop
  // and the context is still freed.
  for (size_t i = 0; rc == 0 && i < out.size(); i += 16)
    rc = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, (uint8_t*)&out[i], (uint8_t*)&out[i]);
  mbedtls_aes_free(&ctx);
  return rc == 0 ? 0 : -1;
}

int sdk_aes128_ecb_decrypt_raw(const uint8_t key[16], const uint8_t* in, size_t len,
                               std::string& out) {
  // A length of 0 passes and gives an empty result; -2 marks a bad length, -1 a cipher error.
  if (len % 16) return -2;
  out.assign((const char*)in, len);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int rc = mbedtls_aes_setkey_dec(&ctx, key, 128);
  for (size_t i = 0; rc == 0 && i < out.size(); i += 16)
    rc = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, (uint8_t*)&out[i], (uint8_t*)&out[i]);
  mbedtls_aes_free(&ctx);
  return rc == 0 ? 0 : -1;
}

std::string sdk_base64_encode(const uint8_t* data, size_t len) {
  size_t olen = 0;
  // Called without a buffer, this only asks for the size, which counts a closing NUL. The second
  // call sets olen without it, so 3 bytes first ask for 5 and then resize to 4.
  mbedtls_base64_encode(nullptr, 0, &olen, data, len);
  std::string s(olen, '\0');
  if (mbedtls_base64_encode((uint8_t*)s.data(), s.size(), &olen, data, len) != 0) return {};
  s.resize(olen);
  return s;
}

int sdk_base64_decode(const char* text, size_t len, std::string& out) {
  size_t olen = 0;
  int rc = mbedtls_base64_decode(nullptr, 0, &olen, (const uint8_t*)text, len);
  // "Buffer too small" is the normal answer of this sizing call, and 0 comes back for empty input;
  // other codes mean the text is not valid Base64.
  if (rc != 0 && rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) return -1;
  out.assign(olen, '\0');
  if (mbedtls_base64_decode((uint8_t*)out.data(), out.size(), &olen, (const uint8_t*)text, len) !=
      0)
    return -1;
  out.resize(olen);
  return 0;
}

void sdk_sleep_ms(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
