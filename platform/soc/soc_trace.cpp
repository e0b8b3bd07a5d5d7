/*
 * Keeps formatted trace lines in one process-wide list, whose appends, copies and clears all take
 * the same mutex.
 */
#include "platform/soc/soc_trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace plat::soc {
namespace {
constexpr size_t kMaxLines = 20000;  // the oldest lines go first on a long run
std::mutex g_mu;
std::vector<std::string> g_lines;
}  // namespace

void trace(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // Text past 255 characters is cut off.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard lock(g_mu);
  // At 20000 lines the older 10000 go at once, so shifting the rest is rare.
  if (g_lines.size() >= kMaxLines) g_lines.erase(g_lines.begin(), g_lines.begin() + kMaxLines / 2);
  g_lines.emplace_back(buf);
}

std::vector<std::string> trace_lines() {
  std::lock_guard lock(g_mu);
  return g_lines;
}

void trace_clear() {
  std::lock_guard lock(g_mu);
  g_lines.clear();
}

}  // namespace plat::soc
