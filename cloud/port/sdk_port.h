// What the cloud connection takes from the base services: the log (PR_* of the base log), clock,
// random, digests, AES-ECB and Base64, behind one small seam so the codecs and tasks stay testable
// on their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log/log.h"

// Clock of the SDK side: service time in UTC seconds and a monotonic millisecond tick.
// Tests install their own so rules in seconds and minutes run in milliseconds.
struct SdkClock {
  uint32_t (*utc_s)(void);
  uint64_t (*mono_ms)(void);
};
void sdk_set_clock(const SdkClock* clock);  // NULL restores the real clock
uint32_t sdk_time_s(void);
uint64_t sdk_tick_ms(void);
// Daylight-saving adjusted service time (UTC, +1 h in summer time, no zone offset).
uint32_t sdk_sum_time_s(void);
void sdk_set_sum_offset_s(int32_t off);

// Kernel CSPRNG.
uint32_t sdk_random_u32(void);
void sdk_random_bytes(uint8_t* out, size_t n);

uint32_t sdk_crc32(const uint8_t* data, size_t len);
void sdk_md5(const uint8_t* data, size_t len, uint8_t out[16]);
// Lower-case hex of bytes 4..11 of MD5(text): 16 characters.
std::string sdk_md5_mid16(const std::string& text);
std::string sdk_hex(const uint8_t* data, size_t len);
// Short non-reversible tag of a secret for log lines.
std::string sdk_secret_tag(const char* secret);

// AES-128-ECB with PKCS#7 over whole buffers. Decrypt refuses lengths that are not a
// multiple of 16; it leaves the padding in place (the envelope's CRC family cuts after the last
// '}').
int sdk_aes128_ecb_encrypt(const uint8_t key[16], const uint8_t* in, size_t len, std::string& out);
int sdk_aes128_ecb_decrypt_raw(const uint8_t key[16], const uint8_t* in, size_t len,
                               std::string& out);

std::string sdk_base64_encode(const uint8_t* data, size_t len);
int sdk_base64_decode(const char* text, size_t len, std::string& out);

void sdk_sleep_ms(uint32_t ms);
