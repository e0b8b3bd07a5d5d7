// Weak stand-ins for the parts of the application's top not built yet (system control, data
// points, SD card and playback) and for its network manager; each logs
// "fake: <name>" once and records its arguments.
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/net/net_manager.h"
#include "app/dp/data_points.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_playback.h"
#include "app/system/system_control.h"
#include "camera/stream_storage/sd_card_hooks.h"
#include "tests/fakes/app_top_fake.h"

// Lets code that calls the application's top link and run without it: each function is weak, so a
// strong definition in the same link replaces it. Most of them hand their name and scalar
// arguments to record(), which appends one string to a shared list, and then return a fixed
// answer. Two answers, the card state and the free size, are variables that a test can set. One
// mutex guards the list, the logged names and both variables, and app_top_fake_calls() copies the
// list out under it. The card hooks at the end record nothing.
#define WEAK __attribute__((weak))

namespace {
// Never destroyed: detached threads of the code under test may still record while the process
// exits.
std::mutex& g_mu = *new std::mutex;
std::vector<std::string>& g_calls = *new std::vector<std::string>;
std::set<std::string>& g_logged = *new std::set<std::string>;
int g_sd_state = 5;
int g_free_size = 0;

// Prints the name only when insert() finds it new, but adds a list entry every time:
// record("ReportDoorLockState", "1,0") appends ReportDoorLockState(1,0). It takes g_mu itself, so
// it must not be called with that lock held.
void record(const char* name, const std::string& args = "") {
  std::lock_guard lock(g_mu);
  if (g_logged.insert(name).second) std::printf("fake: %s\n", name);
  g_calls.push_back(std::string(name) + "(" + args + ")");
}
// One long long parameter takes the int, uint32_t and uint8_t arguments alike without changing a
// value: -1 stays negative and 4294967295 stays positive.
std::string num(long long v) {
  return std::to_string(v);
}
}  // namespace

std::vector<std::string> app_top_fake_calls() {
  std::lock_guard lock(g_mu);
  return g_calls;
}
// Empties the list only; the logged names and the two settable answers stay, so a test that
// changed an answer must set it back itself.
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

WEAK int IPC_APP_Sync_Utc_Time(void) {
  record("IPC_APP_Sync_Utc_Time");
  return 0;
}
WEAK void IPC_APP_Reset_System(int type) {
  record("IPC_APP_Reset_System", num(type));
}
WEAK void ReportDoorLockState(int door, int value) {
  record("ReportDoorLockState", num(door) + "," + num(value));
}
WEAK void ResponedDoorbell(int door, int state) {
  record("ResponedDoorbell", num(door) + "," + num(state));
}
WEAK void report_sd_format_status(int percent) {
  record("report_sd_format_status", num(percent));
}
WEAK void report_sd_storage(void) {
  record("report_sd_storage");
}
WEAK void IPC_APP_report_sd_status_changed(int state) {
  record("IPC_APP_report_sd_status_changed", num(state));
}
WEAK void IPC_APP_Restart_Request(void) {
  record("IPC_APP_Restart_Request");
}
WEAK void IPC_APP_Upgrade_Info(const FW_UG_S*) {
  record("IPC_APP_Upgrade_Info");
}
WEAK void SetLedByEvent(int event) {
  record("SetLedByEvent", num(event));
}
WEAK void PlayTalkAudio(const uint8_t*, uint32_t size) {
  record("PlayTalkAudio", num(size));
}
// Returns at once, so a thread started on it ends as soon as the call is recorded.
WEAK void* thread_md_proc(void*) {
  record("thread_md_proc");
  return nullptr;
}
WEAK void dp_cmd_dispatch(const RECV_OBJ_DP_S*) {
  record("dp_cmd_dispatch");
}
WEAK void dp_query_dispatch(const DP_QRY_S*) {
  record("dp_query_dispatch");
}
WEAK void ReportInitialDpStatus(void) {
  record("ReportInitialDpStatus");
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
  // Taken only after record() has released it, since std::mutex is not recursive.
  std::lock_guard lock(g_mu);
  return g_sd_state;
}
WEAK void IPC_APP_do_sd_format(void) {
  record("IPC_APP_do_sd_format");
}
WEAK int hwl_bnw_station_conn(void) {
  record("hwl_bnw_station_conn");
  return 0;
}
WEAK uint8_t IsWiredNetwork(void) {
  record("IsWiredNetwork");
  return 1;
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
WEAK void SeekFileByMonth(TRANS_EVENT_PB_MONTH_QUERY_S*) {
  record("SeekFileByMonth");
}
WEAK int SeekFileInfoByDate(TRANS_EVENT_PB_DAY_QUERY_S*) {
  record("SeekFileInfoByDate");
  return -1;
}
WEAK int StartPlayback(uint32_t play, uint32_t start, uint32_t end, uint8_t client) {
  record("StartPlayback", num(play) + "," + num(start) + "," + num(end) + "," + num(client));
  return -1;
}
WEAK void StopPlayback(void) {
  record("StopPlayback");
}
WEAK void PausePlayback(void) {
  record("PausePlayback");
}
WEAK void ResumePlayback(void) {
  record("ResumePlayback");
}

// The disk monitor's view of the card: no card.
extern "C" WEAK int get_sd_card_status(void) {
  // Fixed at 5, the starting value of g_sd_state; app_top_fake_set_sd_state() does not change this
  // answer.
  return 5;
}
extern "C" WEAK void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  // Each output is optional: a null pointer is skipped and the others get 0.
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
