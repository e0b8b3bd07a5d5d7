#include "core/log/app_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace {
std::mutex g_mu;
// -1: not looked at yet; then whether standard output is a terminal. Colour codes are for a
// person at a terminal: in a file or a pipe they are noise to every reader.
std::atomic<int> g_colour{-1};

bool colour_on() {
  int c = g_colour.load(std::memory_order_relaxed);
  if (c < 0) {
    c = isatty(STDOUT_FILENO) ? 1 : 0;
    g_colour.store(c, std::memory_order_relaxed);
  }
  return c == 1;
}
}  // namespace

void app_log_colour_recheck(void) {
  g_colour.store(-1);
}

void app_log(int colour, const char* tag, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::lock_guard lock(g_mu);
  if (colour_on())
    std::printf("\33[%dm[%s] %s\n\33[0m", colour, tag, msg);
  else
    std::printf("[%s] %s\n", tag, msg);
  std::fflush(stdout);
}
