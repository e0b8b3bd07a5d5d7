// A small device for the unit tests of the application's core: a temporary device root, the
// emulated board reset, a fake application clock, the order queue, a socket as the bus port, and
// the core's calls up recorded by a hook table.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/board/led.h"
#include "core/board/peripherals.h"
#include "core/board/shift_register.h"
#include "core/clock/app_clock.h"
#include "core/core_hooks.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/door/door_threads.h"
#include "core/door/doorbell_push.h"
#include "core/intercom/com_frame.h"
#include "core/intercom/serial_link.h"
#include "core/intercom/talk_process.h"
#include "core/settings/app_settings.h"
#include "core/timer/time_task.h"
#include "platform/board/board.h"
#include "platform/board/runner.h"
#include "platform/device_root.h"

namespace test_env {

// Sleeps advance the fake time at once, so waits of seconds take no time.
inline std::atomic<uint64_t> g_now{1000000};
inline uint64_t fake_now() {
  return g_now.load();
}
inline void fake_sleep(uint32_t ms) {
  g_now.fetch_add(ms);
}
inline std::atomic<long long> g_wall{0};
inline time_t fake_wall() {
  return static_cast<time_t>(g_wall.load());
}
inline int fake_set_wall(time_t t) {
  g_wall.store(t);
  return 0;
}
inline const APP_CLOCK_OPS_S kFakeClock{fake_now, fake_sleep, fake_wall, fake_set_wall};

// A fake clock whose waits of a second or more (the push's waits for the picture) are held while
// the gate is shut; shorter ones (chime and relay pulses, the bus probe) pass at once. It keeps
// which threads it holds.
struct SleepGate {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  std::vector<std::thread::id> held;
};
inline SleepGate& sleep_gate() {
  static SleepGate& g = *new SleepGate;  // detached push threads may still sleep at exit
  return g;
}
inline void gated_sleep(uint32_t ms) {
  if (ms >= 1000) {
    SleepGate& g = sleep_gate();
    std::unique_lock lock(g.mu);
    g.held.push_back(std::this_thread::get_id());
    g.cv.notify_all();
    g.cv.wait_for(lock, std::chrono::seconds(60), [&] { return !g.shut; });
    g.held.erase(std::find(g.held.begin(), g.held.end(), std::this_thread::get_id()));
  }
  g_now.fetch_add(ms);
}
inline const APP_CLOCK_OPS_S kGatedClock{fake_now, gated_sleep, fake_wall, fake_set_wall};

// The core's calls up, one "name(args)" line each, and the answers the hooks give.
struct HookRecord {
  std::mutex mu;
  std::vector<std::string> calls;
  int sd_state = 5;          // no card
  size_t picture_block = 0;  // the allocator's block that held the last doorbell picture
};
inline HookRecord& hook_record() {
  // Never destroyed: detached threads of the code under test may still record while the process
  // exits.
  static HookRecord& r = *new HookRecord;
  return r;
}
inline void record(std::string call) {
  std::lock_guard lock(hook_record().mu);
  hook_record().calls.push_back(std::move(call));
}
inline std::string args() {
  return "";
}
template <typename T, typename... R>
std::string args(T first, R... rest) {
  std::string s = std::to_string(first);
  ((s += "," + std::to_string(rest)), ...);
  return s;
}
inline const APP_CORE_HOOKS_S kRecordingHooks = {
    .PlayRingbell = [] { record("PlayRingbell()"); },
    .StopRingbell = [] { record("StopRingbell()"); },
    .PlayUnlockSound = [] { record("PlayUnlockSound()"); },
    .MP4RecordStop = [] { record("MP4RecordStop()"); },
    .MP4RecordGetState = []() -> uint8_t { return 0; },
    .StopRecordIfActive = [] { record("StopRecordIfActive()"); },
    .VexoMDMsgHandle = [](int on) { return record("VexoMDMsgHandle(" + args(on) + ")"), 0; },
    .GetMDMsgState = []() -> uint8_t { return 0; },
    .MotionDetectSetSensitivity =
        [](int8_t l) { return record("MotionDetectSetSensitivity(" + args(l) + ")"), 0; },
    .MotionDetectSetZone = [] { return record("MotionDetectSetZone()"), 0; },
    .VencRequestIdr = [] { record("VencRequestIdr()"); },
    .CapturePicture = [](uint16_t to_card) { record("CapturePicture(" + args(to_card) + ")"); },
    .CaptureTimerExpired = [] { record("CaptureTimerExpired()"); },
    .GetVideoLoss = []() -> uint8_t { return 0; },
    .GetVideoFmtChanging = []() -> uint8_t { return 0; },
    .OSD_ShowIcon = [](int r, int b,
                       int d) { return record("OSD_ShowIcon(" + args(r, b, d) + ")"), 0; },
    .OSD_IconTick = [] {},
    .ResponedDoorbell = [](int d, int s) { record("ResponedDoorbell(" + args(d, s) + ")"); },
    .ReportDoorLockState = [](int d, int v) { record("ReportDoorLockState(" + args(d, v) + ")"); },
    .IPC_APP_Reset_System = [](int t) { record("IPC_APP_Reset_System(" + args(t) + ")"); },
    .IPC_APP_Sync_Utc_Time = [] { return record("IPC_APP_Sync_Utc_Time()"), 0; },
    .CheckSDCardState =
        [] {
          std::lock_guard lock(hook_record().mu);
          return hook_record().sd_state;
        },
    .vexo_ipc_notify_door_bell_press_generic =
        [](int kind, const char* pic, uint32_t size, int type) {
          {
            std::lock_guard lock(hook_record().mu);
            hook_record().picture_block = malloc_usable_size(const_cast<char*>(pic));
          }
          return record("vexo_ipc_notify_door_bell_press_generic(" + args(kind, size, type) + ")"),
                 0;
        },
    .SetLedByEvent = [](int e) { record("SetLedByEvent(" + args(e) + ")"); },
};
inline std::vector<std::string> hook_calls() {
  std::lock_guard lock(hook_record().mu);
  return hook_record().calls;
}
inline void hook_clear() {
  std::lock_guard lock(hook_record().mu);
  hook_record().calls.clear();
  hook_record().picture_block = 0;
}
inline size_t hook_picture_block() {
  std::lock_guard lock(hook_record().mu);
  return hook_record().picture_block;
}
inline void hook_set_sd_state(int state) {
  std::lock_guard lock(hook_record().mu);
  hook_record().sd_state = state;
}

inline bool has_call(const std::vector<std::string>& calls, const std::string& call) {
  for (auto& c : calls)
    if (c == call) return true;
  return false;
}
inline int count_prefix(const std::vector<std::string>& calls, const std::string& prefix) {
  int n = 0;
  for (auto& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

// Console lines of printed text that do not end their line: a carriage return with more text
// after it on the same line (a console log shows such lines glued to the next one).
inline std::vector<std::string> unended_lines(const std::string& out) {
  std::vector<std::string> bad;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    const size_t cr = line.find('\r');
    if ((cr != std::string::npos && cr + 1 != line.size()) || end == out.size())
      bad.push_back(line);
    start = end + 1;
  }
  return bad;
}

// A talk order as another unit on the bus sends it.
inline std::vector<uint8_t> FromUnit(uint8_t order, uint8_t val1, uint8_t target, uint8_t source) {
  COM_FRAME_S f = BuildTalkFrame(order, val1, 0, target, false, 0);
  f.data[9] = static_cast<uint8_t>(source + 0x10);
  f.data[10] = ComFrameChecksum(f.data);
  return std::vector<uint8_t>(f.data, f.data + 12);
}

}  // namespace test_env

class AppTest : public ::testing::Test {
 protected:
  std::string root_;
  int bus_[2] = {-1, -1};

  void SetUp() override {
    char tmpl[] = "/tmp/gw_app_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_device_root(root_);
    std::filesystem::create_directories(root_ + "/DeviceInfo");
    std::filesystem::create_directories(root_ + "/dev");
    plat::board_reset();
    AppClockInstall(&test_env::kFakeClock);
    ResetAppState();
    InitBoardGpio();
    plat::board_clear_events();
    AppCoreSetHooks(&test_env::kRecordingHooks);
    test_env::hook_clear();
    test_env::hook_set_sd_state(5);
    gMqttOnline = 0;
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bus_);
    fcntl(bus_[0], F_SETFL, O_NONBLOCK);
    fcntl(bus_[1], F_SETFL, O_NONBLOCK);
    SerialSetPortFd(bus_[0]);
    SerialLinkInit(SERIAL_TALK_PORT);
    CreateOrderQueues();
  }

  void TearDown() override {
    OpenPushGate();
    TimeTaskDrainWorker();
    CloseOrderQueues();
    SerialSetPortFd(-1);
    ::close(bus_[0]);
    ::close(bus_[1]);
    AppClockInstall(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static void ResetAppState() {
    TimeTaskReset();
    SoftTimerStop(MinuteTimer);
    StopAppTimer(MdDelayTimer);
    gDeviceState.SystemMainState.store(0);
    gDeviceState.ViewerCount.store(0);
    gDeviceState.DoorAddress.store(0);
    gDeviceState.TakeUpRoom.store(0);
    gDeviceState.CodedTalkActive.store(0);
    gDeviceState.VideoReady.store(0);
    std::fill(std::begin(gDeviceState.LastSentFrame), std::end(gDeviceState.LastSentFrame), 0);
    gMinuteCount.store(0);
    gPushEnable.store(1);
    gLocalCall.store(0);
    gRingMdResume.store(0);
    gCurrentDoor.store(0);
    gPushDelay.store(0);
    gAddressLearning.store(0);
    gKeyMenuStep.store(0);
    gSavedLedMode.store(0);
    gResetting.store(0);
    SetLedMode(0);
    FloorModel.store(0);
    CodingAddress.store(0);
    gTriggerType.store(0);
    KeyDetectReset();
    for (auto* f :
         {&gAppSettings.AlarmOnOff, &gAppSettings.AlarmSensitivity, &gAppSettings.SdRecordOnOff})
      f->store(0);
    gAppSettings.HumanFilter.store(0);
    gAppSettings.ZoneOnOff.store(0);
    gAppSettings.SdRecordMode.store(0);
    gAppSettings.WatermarkOnOff.store(0);
  }

  static void Ticks(int n) {
    for (int i = 0; i < n; ++i) TickOnce();
  }

  // Runs the intercom thread's order step until the queue is empty.
  static void DrainOrders() {
    while (TalkProcessTakeOrder()) {
    }
  }

  // Frames the gateway wrote on the bus since the last call, 12 bytes each.
  std::vector<std::vector<uint8_t>> SentFrames() {
    std::vector<uint8_t> bytes;
    uint8_t buf[256];
    ssize_t n;
    while ((n = ::read(bus_[1], buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i + 12 <= bytes.size(); i += 12)
      frames.emplace_back(bytes.begin() + i, bytes.begin() + i + 12);
    return frames;
  }

  // Puts raw bytes into the link as if read from the port, with one service run.
  static void Receive(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) SerialRecvByte(SERIAL_TALK_PORT, b);
    SerialLinkService(SERIAL_TALK_PORT);
  }

  // Receives bytes and hands every complete frame to the intercom handler.
  static int ReceiveAndHandle(const std::vector<uint8_t>& bytes) {
    Receive(bytes);
    int handled = 0;
    uint8_t f[12];
    while (SerialGetFrame(f, SERIAL_TALK_PORT)) {
      HandleReceivedFrame(f);
      ++handled;
    }
    return handled;
  }

  // Runs `detect` on a thread of its own, as the thread that sees a call, with the push's waits
  // held, until a push is caught waiting for its picture. True when that thread had come back
  // and the push waits on another; false when the push holds the detecting thread itself.
  // OpenPushGate lets the push go on.
  bool DetectorFreeWhilePushWaits(std::function<void()> detect) {
    test_env::SleepGate& g = test_env::sleep_gate();
    {
      std::lock_guard lock(g.mu);
      g.shut = true;
    }
    AppClockInstall(&test_env::kGatedClock);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    detector_ = std::thread([detect, returned] {
      detect();
      returned->store(true);
    });
    std::unique_lock lock(g.mu);
    if (!g.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !g.held.empty(); }))
      return false;  // no push at all
    if (std::find(g.held.begin(), g.held.end(), detector_.get_id()) != g.held.end()) return false;
    lock.unlock();
    for (int i = 0; i < 20000 && !returned->load(); ++i) usleep(1000);
    return returned->load();
  }
  void OpenPushGate() {
    test_env::SleepGate& g = test_env::sleep_gate();
    {
      std::lock_guard lock(g.mu);
      g.shut = false;
    }
    g.cv.notify_all();
    if (detector_.joinable()) detector_.join();
    for (int i = 0; i < 20000 && PushMsgTriggerRunning(); ++i) usleep(1000);
  }
  std::thread detector_;

  static std::vector<std::string> BoardEvents(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : plat::board_events())
      if (e.what.rfind(prefix, 0) == 0) out.push_back(e.what);
    return out;
  }
};

// Waits (bounded, real time) for a one-shot push thread to end.
inline void WaitPushDone() {
  for (int i = 0; i < 2000 && PushMsgTriggerRunning(); ++i) usleep(1000);
}
