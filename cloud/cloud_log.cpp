// Routes the cloud connection's lines to the SDK log (stderr until the log facility is linked in).
#include "cloud/cloud_log.h"

#include <mbedtls/sha256.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
// Held only for the final write, so lines from different threads do not mix; the formatting is
// done before it is taken.
std::mutex g_out_mutex;
// Levels with a higher number are dropped: at CLOG_DEBUG (4), a CLOG_TRACE line (5) is not
// printed.
std::atomic<int> g_level{CLOG_DEBUG};
}  // namespace

void cloud_log(int level, const char* file, int line, const char* func, const char* fmt, ...) {
    if (level > g_level.load()) return;
    static const char* const names[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_out_mutex);
    // A level outside 0..5 is printed as "Err", which keeps the index inside names.
    std::fprintf(stderr, "[VEXO %s][%s:%d %s] %s\n", names[level < 0 || level > 5 ? 0 : level], base, line, func,
                 text);
}

const char* cloud_secret_tag(const char* secret, char out[24]) {
    if (!secret || !*secret) {
        std::snprintf(out, 24, "unset");
        return out;
    }
    unsigned char d[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(secret), std::strlen(secret), d, 0);
    // A 16-character secret gives "set/16/" and four hex digits.
    std::snprintf(out, 24, "set/%zu/%02x%02x", std::strlen(secret), d[0], d[1]);
    return out;
}
