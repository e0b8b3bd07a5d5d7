/*
 * Takes a door event to a cloud notification with a picture. PushMsgTrigger waits for usable
 * video, captures a snapshot and arms the send timer; SendImageThread waits for the snapshot file,
 * sends it, or the logo when it cannot be opened, and then removes it. Both sleep for long
 * stretches, so PushMsgTriggerAsync and StartSendImageThread run them on detached threads.
 * SaveImageToSDCard stands apart and stores a given picture on the card under the recorder's lock.
 */
#include "app/door/doorbell_push.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/clock/app_clock.h"
#include "app/device_state.h"
#include "app/door/call_state.h"
#include "app/external/camera_calls.h"
#include "app/intercom/talk_process.h"
#include "app/later_parts.h"
#include "app/cloud_glue.h"
#include "media/motion/motion_detect.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_pipeline.h"
#include "platform/device_root.h"

namespace {

constexpr uint16_t kPushHoldTicks = 1000;
constexpr uint16_t kPushWaitTicks = 200;
constexpr int kMinPushDelay = 99;
constexpr uint16_t kShortPushDelay = 15;
constexpr int kVideoWaitPasses = 11;
constexpr int kImageWaitPasses = 11;
constexpr uint32_t kMinSdPicture = 1024;

// Set only by PushMsgTriggerAsync for the length of its thread; a direct call of PushMsgTrigger
// does not look at it.
std::atomic<bool> g_push_running{false};

void log_blue(const char* tag, const char* text) { std::printf("\33[34m[%s] %s\n\33[0m", tag, text); }

// Reads at most SNAPSHOT_MAX_BYTES of a device file; -1 when it cannot be opened.
long read_picture(const char* device_file, std::unique_ptr<char[]>& buf) {
  FILE* f = std::fopen(plat::device_path(device_file).c_str(), "rb");
  if (!f) return -1;
  long n = static_cast<long>(std::fread(buf.get(), 1, SNAPSHOT_MAX_BYTES, f));
  std::fclose(f);
  return n;
}

}  // namespace

void PushMsgTrigger(void) {
  char line[160];
  std::snprintf(line, sizeof line, "FloorModel(%d)  gCurrentDoor(%d)  GetVideoLoss(%d) gPushWaitTimer(%d)",
                FloorModel.load(), gCurrentDoor.load(), GetVideoLoss(), AppTimer(gPushWaitTimer).load());
  log_blue("PushMsgTrigger", line);
  SoftTimerArm(PushHoldTimer, kPushHoldTicks);
  // This timer is armed at the end of a run, so a trigger within the next 200 ticks takes no
  // second picture, unless a state change stopped the timer first.
  if (SoftTimerRunning(AppTimer(gPushWaitTimer))) return;
  gPushEnable.store(0);
  if (GetMDMsgState() && gCurrentDoor.load() == 1) {
    StopAppTimer(StopRecordTimer);
    MP4RecordStop();
  }
  if (FloorModel.load() && gCurrentDoor.load() == 0) {
    AppSleepMs(5000);
  } else if (GetVideoLoss() || gCurrentDoor.load() == 1) {
    std::printf("\33[31m[%s] VideoLoss\n\33[0m", "PushMsgTrigger");
    AppSleepMs(1000);
  }
  // At most 11 passes of 200 ms, about 2.2 s. If the video is still not there, the capture goes
  // ahead anyway.
  for (int pass = 0; pass < kVideoWaitPasses && (GetVideoFmtChanging() || GetVideoLoss()); ++pass) {
    std::printf("Cnt %d\n", pass);
    AppSleepMs(200);
  }
  AppSleepMs(1000);
  CapturePicture(0);
  // The replacement is stored, so SetSystemMainState sees it too: 0 or 99 becomes 15 ticks, while
  // 100 stays 100.
  if (gPushDelay.load() <= kMinPushDelay) gPushDelay.store(kShortPushDelay);
  ArmAppTimer(PushSendTimer, static_cast<uint16_t>(gPushDelay.load()));
  ArmAppTimer(gPushWaitTimer, kPushWaitTicks);
}

void PushMsgTriggerAsync(void) {
  SoftTimerArm(PushHoldTimer, kPushHoldTicks);
  bool expected = false;
  // Only one caller can turn the flag from false to true; a press during the run just renews the
  // hold timer.
  if (!g_push_running.compare_exchange_strong(expected, true)) return;
  std::thread([] {
    PushMsgTrigger();
    g_push_running.store(false);
  }).detach();
}

void* SendImageThread(void*) {
  const std::string snapshot = plat::device_path(SNAPSHOT_PATH);
  // Each pass sleeps before it looks, so the wait is between 300 ms and 3.3 s. Running out of
  // passes is no error: the read below then falls back to the logo.
  for (int pass = 1; pass <= kImageWaitPasses; ++pass) {
    char line[32];
    std::snprintf(line, sizeof line, "Cnt(%d)", pass);
    log_blue("SendImageThread", line);
    AppSleepMs(300);
    // The snapshot is written to a temporary file and renamed, so once it exists it is whole.
    if (FILE* f = std::fopen(snapshot.c_str(), "r+")) {
      std::fclose(f);
      break;
    }
  }
  auto buf = std::make_unique<char[]>(SNAPSHOT_MAX_BYTES);
  long len = read_picture(SNAPSHOT_PATH, buf);
  if (len >= 0) {
    char line[32];
    std::snprintf(line, sizeof line, "len(%ld)", len);
    log_blue("SendImageThread", line);
  } else {
    len = read_picture(LOGO_PATH, buf);
  }
  if (len < 0) return nullptr;
  std::printf("\n\n size is %ld\n\n", len);
  vexo_ipc_notify_door_bell_press_generic(0, buf.get(), static_cast<uint32_t>(len), 1);
  std::error_code ec;
  // Without the removal the next wait loop would find this old picture at once. The error_code
  // form keeps a failed removal from throwing out of the thread, which would end the process.
  std::filesystem::remove(snapshot, ec);
  std::printf("SendImageThread End\n");
  return nullptr;
}

void StartSendImageThread(void) { std::thread(SendImageThread, nullptr).detach(); }

void SaveImageToSDCard(const uint8_t* data, uint32_t length) {
  if (!data || length < kMinSdPicture) return;
  const int card = CheckSDCardState();
  if (card == 0 || card == 5) return;
  // Held from freeing the space to the sync; each return below has to unlock it.
  pthread_rwlock_wrlock(&gMP4Record.lock);
  FreeSize(1);
  RECORD_FILE_NAME_S name{};
  GetRecordFileName(1, &name);
  // Terminate both fields before the string checks, which would otherwise run past an array that
  // was filled to its end.
  name.dir[sizeof name.dir - 1] = '\0';
  name.name[sizeof name.name - 1] = '\0';
  if (name.dir[0] != '/' || name.name[0] == '\0' || std::strchr(name.name, '/')) {
    pthread_rwlock_unlock(&gMP4Record.lock);
    return;
  }
  const std::string dir = plat::device_path(name.dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) std::filesystem::create_directories(dir, ec);
  std::printf("%s %s\n", name.dir, name.name);
  std::printf("Image File Name: %s/%s\n", name.dir, name.name);
  const std::string path = dir + "/" + name.name;
  if (FILE* f = std::fopen(path.c_str(), "wb+")) {
    std::fwrite(data, 1, length, f);
    std::fclose(f);
  }
  sync();
  pthread_rwlock_unlock(&gMP4Record.lock);
}
