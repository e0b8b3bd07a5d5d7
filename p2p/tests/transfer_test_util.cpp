#include "transfer_test_util.h"

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/kvs/kvs.h"
#include "base/log/log.h"
#include "cloud/records/gw_records.h"

namespace transfertest {
namespace {

// Never destroyed: the store's backup timer can still log from the timer thread while the
// test binary exits.
std::mutex& g_m = *new std::mutex;
std::vector<std::string>& g_lines = *new std::vector<std::string>;

void keep(const char* line) {
  std::lock_guard<std::mutex> g(g_m);
  g_lines.emplace_back(line);
}

}  // namespace

void log_capture_start() {
  static const bool started = [] {
    log_mng_init(LOG_LEVEL_TRACE, 4096, keep);
    return true;
  }();
  (void)started;
  std::lock_guard<std::mutex> g(g_m);
  g_lines.clear();
}

std::vector<std::string> log_lines() {
  std::lock_guard<std::mutex> g(g_m);
  return g_lines;
}

bool log_contains(const std::string& text) {
  for (const auto& l : log_lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void FastClock::sleep_ms(uint32_t ms) {
  now_ += ms;
  if (real_us) std::this_thread::sleep_for(std::chrono::microseconds(real_us));
}

void fresh_store() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/p2p-transfer-XXXXXX";
    std::string d = std::string(mkdtemp(tmpl)) + "/";
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ws_db_init(d.c_str(), key, 16);
    return d;
  }();
  kvs_format();
}

}  // namespace transfertest
