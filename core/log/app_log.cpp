#include "core/log/app_log.h"

#include <cstdarg>
#include <mutex>

namespace {
std::mutex g_mu;
}

void app_log(int colour, const char* tag, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::lock_guard lock(g_mu);
  std::printf("\33[%dm[%s] %s\n\33[0m", colour, tag, msg);
  std::fflush(stdout);
}
