#include "core/door/doorbell_push.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/clock/app_clock.h"
#include "core/core_hooks.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/intercom/talk_process.h"
#include "core/log/app_log.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

namespace {

constexpr uint16_t kPushHoldTicks = 1000;
constexpr uint16_t kPushWaitTicks = 200;
constexpr int kMinPushDelay = 99;
constexpr uint16_t kShortPushDelay = 15;
constexpr int kVideoWaitPasses = 11;
constexpr int kImageWaitPasses = 11;

std::atomic<bool> g_push_running{false};
std::atomic<bool> g_bus_push_running{false};  // the running push was started by a bus order
std::atomic<bool> g_bus_push_picked_up{false};

// Reads at most SNAPSHOT_MAX_BYTES of a device file into a buffer of the file's size: a zeroed
// buffer of the whole bound, taken on each push's new thread, stayed resident in that thread's
// allocator arena, a mebibyte for each arena where a picture is some 20 KB. -1 when the file
// cannot be opened.
long read_picture(const char* device_file, std::unique_ptr<char[]>& buf) {
  FILE* f = std::fopen(plat::device_path(device_file).c_str(), "rb");
  if (!f) return -1;
  size_t room = SNAPSHOT_MAX_BYTES;
  struct stat st {};
  // The snapshot is renamed into place whole, so the open file keeps the size read here; a file
  // of another kind is read up to the bound as before.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(room))
    room = static_cast<size_t>(st.st_size);
  buf = std::make_unique_for_overwrite<char[]>(room ? room : 1);
  long n = static_cast<long>(std::fread(buf.get(), 1, room, f));
  std::fclose(f);
  return n;
}

}  // namespace

void PushMsgTrigger(void) {
  char line[160];
  std::snprintf(line, sizeof line,
                "FloorModel(%d)  gCurrentDoor(%d)  GetVideoLoss(%d) gPushWaitTimer(%d)",
                FloorModel.load(), gCurrentDoor.load(), core_hook::GetVideoLoss(),
                AppTimer(gPushWaitTimer).load());
  ALOG_INFO_AT("PushMsgTrigger", "%s", line);
  SoftTimerArm(PushHoldTimer, kPushHoldTicks);
  if (SoftTimerRunning(AppTimer(gPushWaitTimer))) return;
  gPushEnable.store(0);
  if (core_hook::GetMDMsgState() && gCurrentDoor.load() == 1) {
    StopAppTimer(StopRecordTimer);
    core_hook::MP4RecordStop();
  }
  if (FloorModel.load() && gCurrentDoor.load() == 0) {
    AppSleepMs(5000);
  } else if (core_hook::GetVideoLoss() || gCurrentDoor.load() == 1) {
    ALOG_ERR_AT("PushMsgTrigger", "VideoLoss");
    AppSleepMs(1000);
  }
  for (int pass = 0;
       pass < kVideoWaitPasses && (core_hook::GetVideoFmtChanging() || core_hook::GetVideoLoss());
       ++pass) {
    std::printf("Cnt %d\n", pass);
    AppSleepMs(200);
  }
  AppSleepMs(1000);
  core_hook::CapturePicture(0);
  if (gPushDelay.load() <= kMinPushDelay) gPushDelay.store(kShortPushDelay);
  ArmAppTimer(PushSendTimer, static_cast<uint16_t>(gPushDelay.load()));
  ArmAppTimer(gPushWaitTimer, kPushWaitTicks);
}

bool PushMsgTriggerRunning(void) {
  return g_push_running.load();
}

namespace {

void* push_thread(void*) {
  PushMsgTrigger();
  // The bus order's pick-up as if handled after the push. Armed first, then the pick-up read:
  // a pick-up is either seen here or stops the armed timer itself.
  if (g_bus_push_running.load() && g_bus_push_picked_up.load() && gPushEnable.load() == 0) {
    ALOG_INFO_AT("PushMsgTrigger", "%s", "picked up on the bus, no push");
    StopAppTimer(PushSendTimer);
  }
  g_bus_push_running.store(false);
  g_push_running.store(false);
  return nullptr;
}

}  // namespace

int PushMsgTriggerAsync(int from_bus) {
  SoftTimerArm(PushHoldTimer, kPushHoldTicks);
  bool expected = false;
  if (!g_push_running.compare_exchange_strong(expected, true)) return 0;
  g_bus_push_picked_up.store(false);
  g_bus_push_running.store(from_bus != 0);
  if (plat::thread_start_detached("door push", push_thread, nullptr) != 0) {
    ALOG_ERR_AT("PushMsgTrigger", "task create failed, no push");
    g_bus_push_running.store(false);
    g_push_running.store(false);
    return -1;
  }
  return 0;
}

void PushMsgPickUp(void) {
  if (g_bus_push_running.load()) g_bus_push_picked_up.store(true);
}

void* SendImageThread(void*) {
  const std::string snapshot = plat::device_path(SNAPSHOT_PATH);
  for (int pass = 1; pass <= kImageWaitPasses; ++pass) {
    char line[32];
    std::snprintf(line, sizeof line, "Cnt(%d)", pass);
    ALOG_INFO_AT("SendImageThread", "%s", line);
    AppSleepMs(300);
    // The snapshot is written to a temporary file and renamed, so once it exists it is whole.
    if (FILE* f = std::fopen(snapshot.c_str(), "r+")) {
      std::fclose(f);
      break;
    }
  }
  std::unique_ptr<char[]> buf;
  long len = read_picture(SNAPSHOT_PATH, buf);
  if (len >= 0) {
    char line[32];
    std::snprintf(line, sizeof line, "len(%ld)", len);
    ALOG_INFO_AT("SendImageThread", "%s", line);
  } else {
    len = read_picture(LOGO_PATH, buf);
  }
  if (len < 0) return nullptr;
  std::printf("\n\n size is %ld\n\n", len);
  core_hook::vexo_ipc_notify_door_bell_press_generic(0, buf.get(), static_cast<uint32_t>(len), 1);
  std::error_code ec;
  std::filesystem::remove(snapshot, ec);
  std::printf("SendImageThread End\n");
  return nullptr;
}

int StartSendImageThread(void) {
  if (plat::thread_start_detached("SendImageThread", SendImageThread, nullptr) != 0) {
    ALOG_ERR_AT("SendImageThread", "task create failed, no push");
    return -1;
  }
  return 0;
}
