/*
 * Test support that captures log lines in memory, advances a simulated clock, prepares a key-value
 * store, and reads command output, files and H.264 streams. The logger's callback appends to a
 * mutex-guarded list, which the query functions copy out under the same lock. Log capture has to
 * be started before those queries can find anything.
 */
#include "transfer_test_util.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/kvs/kvs.h"
#include "base/log/log.h"
#include "cloud/records/gw_records.h"
#include "p2p/rtp_pack/legacy_rtp.h"
#include "platform/tests/scratch_dir.h"

namespace transfertest {
namespace {

// Never destroyed: the store's backup timer can still log from the timer thread while the
// test binary exits.
std::mutex& g_transfer_test_m = *new std::mutex;
std::vector<std::string>& g_lines = *new std::vector<std::string>;

void keep(const char* line) {
  std::lock_guard<std::mutex> g(g_transfer_test_m);
  g_lines.emplace_back(line);
}

}  // namespace

void log_capture_start() {
  static const bool started = [] {
    log_mng_init(LOG_LEVEL_TRACE, 4096, keep);
    return true;
  }();
  (void)started;
  // Taken only after init, because keep() locks this same non-recursive mutex and would deadlock
  // if init logged on this thread.
  std::lock_guard<std::mutex> g(g_transfer_test_m);
  g_lines.clear();
}

std::vector<std::string> log_lines() {
  std::lock_guard<std::mutex> g(g_transfer_test_m);
  return g_lines;
}

bool log_contains(const std::string& text) {
  for (const auto& l : log_lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void FastClock::sleep_ms(uint32_t ms) {
  // Simulated time moves by the full ms whatever the real pause: sleep_ms(500) with real_us at 50
  // adds 500 but blocks for about 50 microseconds.
  now_ += ms;
  if (real_us) std::this_thread::sleep_for(std::chrono::microseconds(real_us));
}

void fresh_store() {
  static const std::string dir = [] {
    std::string d = gwtest::scratch_dir("p2p-transfer") + "/";
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ws_db_init(d.c_str(), key, 16);
    return d;
  }();
  // Runs on every call, while the directory and database are set up only on the first.
  kvs_format();
}

std::string shell_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
  }
  return out;
}

// An unopenable file and an empty one both give an empty vector.
std::vector<uint8_t> slurp(const std::string& path) {
  std::vector<uint8_t> v;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
  }
  return v;
}

std::vector<std::pair<std::vector<uint8_t>, bool>> access_units(const std::vector<uint8_t>& es) {
  std::vector<std::pair<std::vector<uint8_t>, bool>> aus;
  std::vector<uint8_t> cur;
  bool idr = false;
  int off = 0;
  while (off < static_cast<int>(es.size())) {
    int n = 0;
    const int at = vexo_ipc_get_nal_offset(es.data() + off, static_cast<int>(es.size()) - off, &n);
    if (at < 0) break;
    const uint8_t* unit = es.data() + off + at;
    // The header byte follows a 3- or 4-byte start code; its low five bits are the type, so 0x65
    // gives 5, an IDR slice.
    const int type = unit[unit[2] == 1 ? 3 : 4] & 0x1F;
    cur.insert(cur.end(), unit, unit + n);
    idr |= type == 5;
    // Each slice closes a unit, taking along any parameter sets gathered before it; trailing
    // non-slice NALs are dropped.
    if (type == 1 || type == 5) {
      aus.emplace_back(cur, idr);
      cur.clear();
      idr = false;
    }
    off += at + n;
  }
  return aus;
}

}  // namespace transfertest
