/*
 * Implements the base services beneath the cloud code: logging, clocks, random numbers, digests,
 * AES and Base64. A log macro ends in sdk_log, which builds one line, writes it to stderr if its
 * level passes the threshold and hands it to the registered sinks whatever its level. A mutex
 * guards the sink list; the threshold, clock functions and time offset are atomics, so they may
 * change while other threads log. The AES and Base64 functions keep no state between calls.
 */
#include "cloud/sdk/sdk_port.h"

#include <sys/random.h>
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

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

const char* const kLevelNames[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};

struct LogState {
    std::mutex mu;
    std::vector<std::pair<std::string, SDK_LOG_SINK>> sinks;
};
// Never destroyed: cloud threads may still log while the process exits.
LogState& log_state() {
    static LogState& s = *new LogState;
    return s;
}
// Set during static initialisation: without GW_CLOUD_LOG the threshold is 1, so errors and
// warnings reach the console; a text that is no number gives 0, errors only.
std::atomic<int> g_level{[] {
    const char* e = getenv("GW_CLOUD_LOG");
    return e ? atoi(e) : 1;
}()};
// One flag per thread, so a sink at work on one thread does not silence the lines of the others.
thread_local bool t_in_sink = false;
std::atomic<int> g_ms_time{0};

uint32_t real_utc() { return (uint32_t)time(nullptr); }
uint64_t real_mono() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::atomic<uint32_t (*)(void)> g_utc{real_utc};
std::atomic<uint64_t (*)(void)> g_mono{real_mono};
std::atomic<int32_t> g_sum_off{0};

const std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // The lowest bit leaves first, as the reflected CRC-32 polynomial needs; entry 1 becomes
        // 0x77073096.
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

}  // namespace

void sdk_log(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    (void)func;
    if (t_in_sink) return;  // a sink's own failures must not re-enter the log
    bool to_console = level <= g_level.load();
    // Sinks run from a copy, so one may add or remove sinks without a deadlock; a sink removed
    // meanwhile can still get this line.
    std::vector<std::pair<std::string, SDK_LOG_SINK>> sinks;
    {
        std::lock_guard<std::mutex> lk(log_state().mu);
        sinks = log_state().sinks;
    }
    if (!to_console && sinks.empty()) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to 1023 characters; the larger line buffer below leaves room for the
    // header.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const char* base = file ? strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "Null");
    time_t now = (time_t)sdk_time_s();
    struct tm tm;
    gmtime_r(&now, &tm);
    char ms[8] = "";
    // A tick of 12345 gives ":345"; with the setting off the text stays empty.
    if (g_ms_time.load()) snprintf(ms, sizeof ms, ":%03u", (unsigned)(sdk_tick_ms() % 1000));
    char lineb[1200];
    snprintf(lineb, sizeof lineb, "[%02d-%02d %02d:%02d:%02d%s-- VEXO %s][%s:%d] %s\r\n", tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, ms, kLevelNames[level < 0 ? 0 : level > 5 ? 5 : level], base, line,
             text);
    if (to_console) fputs(lineb, stderr);
    t_in_sink = true;
    for (auto& s : sinks) s.second(lineb);
    t_in_sink = false;
}

void sdk_log_set_level(int level) { g_level = level; }
int sdk_log_get_level(void) { return g_level.load(); }
void sdk_log_set_ms_time(int on) { g_ms_time = on ? 1 : 0; }

// A known name gets its function replaced, so registering twice does not double the lines. A new
// sink goes to the front and runs before the older ones. Returns -2 for a missing name or
// function.
int sdk_log_add_sink(const char* name, SDK_LOG_SINK fn) {
    if (!name || !fn) return -2;
    std::lock_guard<std::mutex> lk(log_state().mu);
    for (auto& s : log_state().sinks)
        if (s.first == name) {
            s.second = fn;
            return 0;
        }
    log_state().sinks.insert(log_state().sinks.begin(), {name, fn});
    return 0;
}

void sdk_log_del_sink(const char* name) {
    if (!name) return;
    std::lock_guard<std::mutex> lk(log_state().mu);
    auto& v = log_state().sinks;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->first == name) {
            v.erase(it);
            return;
        }
}

// Each function falls back on its own: a clock with only mono_ms set keeps the real UTC time.
void sdk_set_clock(const SdkClock* clock) {
    g_utc = (clock && clock->utc_s) ? clock->utc_s : real_utc;
    g_mono = (clock && clock->mono_ms) ? clock->mono_ms : real_mono;
}
uint32_t sdk_time_s(void) { return g_utc.load()(); }
uint64_t sdk_tick_ms(void) { return g_mono.load()(); }
// A negative offset works through unsigned wrap-around: -3600 takes an hour off.
uint32_t sdk_sum_time_s(void) { return sdk_time_s() + (uint32_t)g_sum_off.load(); }
void sdk_set_sum_offset_s(int32_t off) { g_sum_off = off; }

void sdk_random_bytes(uint8_t* out, size_t n) {
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest until the buffer is full.
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) got += (size_t)r;
    }
}
uint32_t sdk_random_u32(void) {
    uint32_t v;
    sdk_random_bytes((uint8_t*)&v, sizeof v);
    return v;
}

// Standard CRC-32, one table lookup per byte; the text "123456789" gives 0xCBF43926.
uint32_t sdk_crc32(const uint8_t* data, size_t len) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void sdk_md5(const uint8_t* data, size_t len, uint8_t out[16]) { mbedtls_md5_ret(data, len, out); }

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
    // The last argument 0 selects SHA-256 rather than SHA-224; three digest bytes become six hex
    // digits, enough to compare two log lines.
    mbedtls_sha256_ret((const uint8_t*)secret, strlen(secret), h, 0);
    return "len " + std::to_string(strlen(secret)) + " sha " + sdk_hex(h, 3);
}

int sdk_aes128_ecb_encrypt(const uint8_t key[16], const uint8_t* in, size_t len, std::string& out) {
    // Padding is 1 to 16 bytes, each holding the pad length: 5 bytes of input get 11 bytes of
    // value 11, and 16 bytes get a whole extra block, giving 32.
    size_t pad = 16 - (len % 16);
    out.assign((const char*)in, len);
    out.append(pad, (char)pad);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int rc = mbedtls_aes_setkey_enc(&ctx, key, 128);
    // Each block is encrypted in place, and the first error ends the loop; out is then partly
    // plain text, so use it only when 0 is returned.
    for (size_t i = 0; rc == 0 && i < out.size(); i += 16)
        rc = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, (uint8_t*)&out[i], (uint8_t*)&out[i]);
    mbedtls_aes_free(&ctx);
    return rc == 0 ? 0 : -1;
}

int sdk_aes128_ecb_decrypt_raw(const uint8_t key[16], const uint8_t* in, size_t len, std::string& out) {
    if (len % 16) return -2;
    out.assign((const char*)in, len);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // Decryption needs its own key schedule; the one made for encryption would give wrong blocks.
    int rc = mbedtls_aes_setkey_dec(&ctx, key, 128);
    for (size_t i = 0; rc == 0 && i < out.size(); i += 16)
        rc = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, (uint8_t*)&out[i], (uint8_t*)&out[i]);
    mbedtls_aes_free(&ctx);
    return rc == 0 ? 0 : -1;
}

std::string sdk_base64_encode(const uint8_t* data, size_t len) {
    size_t olen = 0;
    // This call only asks for the size, which includes a terminating NUL; the second call reports
    // the length without it. Three bytes give 5, then 4, and the resize drops the spare byte.
    mbedtls_base64_encode(nullptr, 0, &olen, data, len);
    std::string s(olen, '\0');
    if (mbedtls_base64_encode((uint8_t*)s.data(), s.size(), &olen, data, len) != 0) return {};
    s.resize(olen);
    return s;
}

int sdk_base64_decode(const char* text, size_t len, std::string& out) {
    size_t olen = 0;
    // With no buffer, a valid text reports "too small" along with the size needed, so that code is
    // expected here; other errors mean the text is not Base64.
    int rc = mbedtls_base64_decode(nullptr, 0, &olen, (const uint8_t*)text, len);
    if (rc != 0 && rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) return -1;
    out.assign(olen, '\0');
    if (mbedtls_base64_decode((uint8_t*)out.data(), out.size(), &olen, (const uint8_t*)text, len) != 0) return -1;
    out.resize(olen);
    return 0;
}

void sdk_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
