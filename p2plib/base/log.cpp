/*
 * Formats each accepted message once for standard error and once for the optional file, between
 * two calls of the optional lock hook. The settings are separate atomics, so they can change while
 * other threads log. Quiet mode silences standard error but not the file, and the file is flushed
 * here but never closed.
 */
#include "p2plib/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "p2plib/base/clock.h"

namespace {

struct Level {
  const char* name;
  const char* colour;
};
constexpr Level kLevels[] = {
    {"TRACE", "\x1b[94m"}, {"DEBUG", "\x1b[36m"}, {"INFO", "\x1b[32m"},
    {"WARN", "\x1b[33m"},  {"ERROR", "\x1b[31m"}, {"FATAL", "\x1b[35m"},
};

struct LogState {
  std::atomic<void*> udata{nullptr};
  std::atomic<p2p_log_lock_fn> lock{nullptr};
  std::atomic<FILE*> fp{nullptr};
  std::atomic<int> level{P2P_LOG_TRACE};
  std::atomic<int> quiet{0};
  std::atomic<int> colour{-1};  // -1: not looked at yet; colour codes only on a terminal
};
LogState g_log;

// Asks isatty once and caches the answer. Relaxed order is enough, since two threads racing here
// would store the same result.
bool colour_on() {
  int c = g_log.colour.load(std::memory_order_relaxed);
  if (c < 0) {
    c = isatty(STDERR_FILENO) ? 1 : 0;
    g_log.colour.store(c, std::memory_order_relaxed);
  }
  return c == 1;
}

}  // namespace

void p2p_log_set_udata(void* udata) {
  g_log.udata = udata;
}
void p2p_log_set_lock(p2p_log_lock_fn fn) {
  g_log.lock = fn;
}
void p2p_log_set_fp(FILE* fp) {
  g_log.fp = fp;
}
void p2p_log_set_level(int level) {
  g_log.level = level;
}
void p2p_log_set_quiet(int quiet) {
  g_log.quiet = quiet;
}

void p2p_log_write(int level, const char* file, int line, const char* fmt, ...) {
  if (level < g_log.level.load()) return;
  if (level < 0) level = 0;
  if (level > P2P_LOG_FATAL) level = P2P_LOG_FATAL;
  // Hook and udata are read once, so the unlock below pairs with this lock even if a setter runs
  // in between. Set udata before the hook, or a message may reach the hook with the old pointer.
  p2p_log_lock_fn lock = g_log.lock.load();
  void* udata = g_log.udata.load();
  if (lock) lock(udata, 1);
  const unsigned long long now = misc_get_time_ms();
  const Level& lv = kLevels[level];
  if (!g_log.quiet.load()) {
    if (colour_on())
      fprintf(stderr, "%llu %s%-5s\x1b[0m \x1b[90m%s:%d:\x1b[0m ", now, lv.colour, lv.name, file,
              line);
    else
      fprintf(stderr, "%llu %-5s %s:%d: ", now, lv.name, file, line);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
  }
  if (FILE* fp = g_log.fp.load()) {
    fprintf(fp, "%llu %-5s %s:%d: ", now, lv.name, file, line);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(fp, fmt, ap);
    va_end(ap);
    fflush(fp);
  }
  if (lock) lock(udata, 0);
}
