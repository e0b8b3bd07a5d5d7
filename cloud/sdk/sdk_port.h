// What the cloud connection takes from the base services: log line, clock, random, digests,
// AES-ECB and Base64, behind one small seam so the codecs and tasks stay testable on their own.
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>

enum { SDK_LOG_ERR = 0, SDK_LOG_WARN = 1, SDK_LOG_NOTICE = 2, SDK_LOG_INFO = 3, SDK_LOG_DEBUG = 4, SDK_LOG_TRACE = 5 };

void sdk_log(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void sdk_log_set_level(int level);
int sdk_log_get_level(void);
// The threshold of the base services' own log (store, timers, threads).
void sdk_base_log_set_level(int level);
// Milliseconds in the line header's time stamp.
void sdk_log_set_ms_time(int on);
// Extra sinks for every line (online log service). A sink runs with no lock held and must not
// log itself; lines logged from inside a sink on the same thread are dropped.
typedef void (*SDK_LOG_SINK)(const char* line);
int sdk_log_add_sink(const char* name, SDK_LOG_SINK fn);
void sdk_log_del_sink(const char* name);

#define PR_ERR(fmt, ...) sdk_log(SDK_LOG_ERR, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) sdk_log(SDK_LOG_WARN, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) sdk_log(SDK_LOG_NOTICE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) sdk_log(SDK_LOG_INFO, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) sdk_log(SDK_LOG_DEBUG, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) sdk_log(SDK_LOG_TRACE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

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
// multiple of 16; it leaves the padding in place (the envelope cuts after the last '}').
int sdk_aes128_ecb_encrypt(const uint8_t key[16], const uint8_t* in, size_t len, std::string& out);
int sdk_aes128_ecb_decrypt_raw(const uint8_t key[16], const uint8_t* in, size_t len, std::string& out);

std::string sdk_base64_encode(const uint8_t* data, size_t len);
int sdk_base64_decode(const char* text, size_t len, std::string& out);

void sdk_sleep_ms(uint32_t ms);
