// Reset, restart, LED patterns, the clock from the cloud, talk-back audio and the snapshot
// readers.
#include "app/system/system_control.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/system/system_services.h"
#include "app/system/talk_playout.h"
#include "camera/g711/g711.h"
#include "core/board/led.h"
#include "core/board/rtc_pcf8563.h"
#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/door/door_threads.h"
#include "core/intercom/com_frame.h"
#include "core/intercom/talk_process.h"
#include "core/log/app_log.h"
#include "media/audio/audio.h"
#include "platform/board/runner.h"
#include "platform/device_root.h"
#include "platform/soc/mi_audio.h"

std::atomic<int32_t> gLocalTimeOffset{0};

namespace {

// LED mode of each SDK event; other events leave the mode.
struct LED_EVENT_S {
  int event;
  int mode;
};
constexpr LED_EVENT_S kLedByEvent[] = {{0, 0}, {1, 3}, {3, 3}, {5, 3}, {4, 2}};

// What a factory reset removes: the SDK's store, the room and push files, the door names and
// the settings store.
const std::vector<std::string> kResetRemovals[] = {
    {"rm", "/DeviceInfo/vexo/*"},
    {"rm", "/DeviceInfo/RoomInfo.conf"},
    {"rm", "/DeviceInfo/PushInfo.conf"},
    {"rm", "/DeviceInfo/Channel.conf"},
    {"rm", "/DeviceInfo/vexo.cfgs/*", "-r"},
};

constexpr const char* kSnapshotPath = "/dev/demo_snapshot.jpg";
constexpr int32_t kSnapshotLimit = 102400;
constexpr uint32_t kTalkChunk = 640;       // mu-law bytes: 80 ms at 8 kHz
constexpr uint32_t kSpeakerPeriodMs = 40;  // one output buffer in voice mode: 320 samples

void all_leds_off() {
  for (int i = 0; i < 3; ++i) SetLed(i, 0);
}

// The snapshot file into buf when it is whole, below the limit and fits the caller's buffer.
void read_snapshot(char* buf, int32_t* len) {
  std::printf("get one motion snapshot\r\n");
  if (!len) return;
  const int32_t cap = *len;
  *len = 0;
  FILE* f = std::fopen(plat::device_path(kSnapshotPath).c_str(), "r+");
  if (!f) {
    std::printf("fail to open snap.jpg\r\n");
    return;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && buf && st.st_size > 0 && st.st_size < kSnapshotLimit &&
      st.st_size <= cap) {
    const size_t want = static_cast<size_t>(st.st_size);
    if (std::fread(buf, 1, want, f) == want) *len = static_cast<int32_t>(want);
  }
  std::fclose(f);
}

}  // namespace

void IPC_APP_Reset_System(int type) {
  // From here a provisioning would be wiped: it is refused until the gateway is back.
  MarkResetBegun();
  std::printf("reset ipc success. please restart the ipc %d\n", type);
  SetLedByEvent(5);
  PostTalkOrder(ComOrder_TakeOff, 0, 0, 0);
  for (const auto& argv : kResetRemovals) plat::run_program(argv);
  all_leds_off();
  gResetting.store(1);
  AppSleepMs(1000);
  SystemReboot();
}

void IPC_APP_Restart_Request(void) {
  std::printf("sdk internal restart request. please restart the ipc\r\n");
  SystemReboot();
}

void SetLedByEvent(int event) {
  std::printf("curr event:%d \r\n", event);
  for (const auto& e : kLedByEvent)
    if (e.event == event) SetLedMode(e.mode);
}

int IPC_APP_Sync_Utc_Time(void) {
  const SYSCTL_SERVICES_S& svc = SysCtlServices();
  int32_t utc = 0, zone = 0;
  int r = svc.get_service_time_force(&utc, &zone);
  if (r != 0) return r;
  int32_t dls = 0;
  r = svc.check_in_dls(static_cast<uint32_t>(utc), &dls);
  if (r != 0) return r;
  ALOG_INFO("Get Server Time Success: %lu %d %d", static_cast<unsigned long>(utc), zone, dls);
  const int32_t offset = dls * 3600 + zone;
  gLocalTimeOffset.store(offset);
  // The device's clock runs on local wall time (certificate dates are checked against it).
  AppSetWallTime(static_cast<time_t>(utc) + offset);
  const time_t now = AppWallTime();
  struct tm tm {};
  AppWallTm(now, &tm);
  RTC_TIME_S t{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min,         tm.tm_sec,     tm.tm_wday};
  PCF8563_SetTime(t);
  return 0;
}

int32_t GetLocalTimeOffset(void) {
  return gLocalTimeOffset.load();
}

// Milliseconds the speaker still has to play: 0 once it has run dry.
uint32_t speaker_queued_ms() {
  MI_AO_ChnState_t st{};
  if (MI_AO_QueryChnStat(0, 0, &st) != MI_SUCCESS) return 0;
  return st.u32ChnBusyNum * kSpeakerPeriodMs;
}

TalkPlayout& talk_playout() {
  // Never destroyed: the transfer module's and the bridge's threads may still play at exit.
  static TalkPlayout& playout = *new TalkPlayout(SendFrameToAo, speaker_queued_ms);
  return playout;
}

void FlushTalkAudio(void) {
  talk_playout().Flush();
}

void PlayTalkAudio(const uint8_t* data, uint32_t size) {
  if (!data) return;
  // The phone's frame is network input: it is played in chunks that fit the PCM buffer.
  int16_t pcm[kTalkChunk];
  for (uint32_t at = 0; at < size; at += kTalkChunk) {
    const uint32_t n = std::min(kTalkChunk, size - at);
    unsigned int out = 0;
    if (vexo_g711_decode(G711_TYPE_ULAW, data + at, n, reinterpret_cast<unsigned char*>(pcm),
                         &out) != 0)
      return;
    talk_playout().Play(reinterpret_cast<const uint8_t*>(pcm), out);
  }
}

void IPC_APP_enable_speaker(int on) {
  std::printf("enable speaker %d \r\n", on);
}

void get_motion_snapshot(char* buf, int32_t* len) {
  read_snapshot(buf, len);
}

void IPC_APP_get_snapshot(char* buf, int32_t* len) {
  read_snapshot(buf, len);
}

int GetMotionAlarm(void) {
  return gMotionAlarm.load();
}

void SetMotionAlarm(void) {
  gMotionAlarm.store(1);
}

int CloudInitStub(void) {
  return 0;
}
