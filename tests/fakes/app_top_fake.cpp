// Weak stand-ins for the parts of the application's top not built yet (peer-to-peer events,
// SD card and playback) and for its network manager; each logs "fake: <name>" once and records
// its arguments.
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/p2p/p2p_events.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_playback.h"
#include "camera/stream_storage/sd_card_hooks.h"
#include "tests/fakes/app_top_fake.h"

#define WEAK __attribute__((weak))

namespace {
// Never destroyed: detached threads of the code under test may still record while the process
// exits.
std::mutex& g_mu = *new std::mutex;
std::vector<std::string>& g_calls = *new std::vector<std::string>;
std::set<std::string>& g_logged = *new std::set<std::string>;
int g_sd_state = 5;
int g_free_size = 0;

void record(const char* name, const std::string& args = "") {
  std::lock_guard lock(g_mu);
  if (g_logged.insert(name).second) std::printf("fake: %s\n", name);
  g_calls.push_back(std::string(name) + "(" + args + ")");
}
std::string num(long long v) {
  return std::to_string(v);
}
}  // namespace

std::vector<std::string> app_top_fake_calls() {
  std::lock_guard lock(g_mu);
  return g_calls;
}
void app_top_fake_clear() {
  std::lock_guard lock(g_mu);
  g_calls.clear();
}
void app_top_fake_set_sd_state(int state) {
  std::lock_guard lock(g_mu);
  g_sd_state = state;
}
void app_top_fake_set_free_size(int result) {
  std::lock_guard lock(g_mu);
  g_free_size = result;
}

WEAK int __VEXO_APP_p2p_event_cb(P2P_TRANS_EVENT_E event, void*) {
  record("__VEXO_APP_p2p_event_cb", num(event));
  return 0;
}
WEAK int InitSDCard(void) {
  record("InitSDCard");
  return 0;
}
WEAK void StartCardDetThread(void) {
  record("StartCardDetThread");
}
WEAK int CheckSDCardState(void) {
  record("CheckSDCardState");
  std::lock_guard lock(g_mu);
  return g_sd_state;
}
WEAK void IPC_APP_do_sd_format(void) {
  record("IPC_APP_do_sd_format");
}
WEAK int FreeSize(int kind) {
  record("FreeSize", num(kind));
  std::lock_guard lock(g_mu);
  return g_free_size;
}
WEAK int GetPlaybackStatus(void) {
  record("GetPlaybackStatus");
  return 0;
}

// The disk monitor's view of the card: no card.
extern "C" WEAK int get_sd_card_status(void) {
  return 5;
}
extern "C" WEAK void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  if (total) *total = 0;
  if (used) *used = 0;
  if (free_kb) *free_kb = 0;
}
extern "C" WEAK const char* get_sd_mount_path(void) {
  return "/mnt/sdcard";
}
extern "C" WEAK int get_sd_write_mode(void) {
  return 0;
}
extern "C" WEAK void remount_sd_card(void) {}
