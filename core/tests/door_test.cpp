// Call state, door buttons, the key menu and the doorbell push.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app_test_env.h"
#include "base/tests/base_test_util.h"
#include "core/board/door_io.h"
#include "core/config/device_files.h"
#include "core/door/door_threads.h"
#include "core/door/doorbell_push.h"

using test_env::count_prefix;
using test_env::has_call;

class DoorTest : public AppTest {
 protected:
  // Door-call orders posted for the bus, by door.
  std::vector<int> DoorCallsSent() {
    DrainOrders();
    std::vector<int> doors;
    for (auto& f : SentFrames())
      if (f[1] == 0x10) doors.push_back(f[2] - 0x10);
    return doors;
  }
  void WriteDeviceFile(const std::string& path, size_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path, std::ios::binary) << std::string(bytes, 'J');
  }
};

TEST_F(DoorTest, StateSetsItsTimersByStateAndBuildingMode) {
  struct Case {
    uint16_t state;
    bool building;
    int32_t push_delay;
    uint16_t state_timer;
    uint16_t floor_timer;
  } cases[] = {
      {0x102, false, 6000, 9000, TIMER_STOPPED}, {0x101, false, 0, 3000, TIMER_STOPPED},
      {0x201, false, 0, 9600, TIMER_STOPPED},    {0x301, true, 0, 9600, 12400},
      {0x101, true, 100, 3100, 12400},           {0x500, true, 0, TIMER_STOPPED, 12400},
      {0x201, true, 0, 9600, TIMER_STOPPED},     {0x000, true, 0, TIMER_STOPPED, TIMER_STOPPED},
  };
  for (const auto& c : cases) {
    FloorModel.store(c.building);
    gPushDelay.store(c.push_delay);
    ArmAppTimer(gPushWaitTimer, 200);
    SoftTimerArm(MdRestartTimer, 500);
    ArmAppTimer(FloorStateTimer, 1);
    SetSystemMainState(c.state);
    EXPECT_EQ(AppTimer(StateTimer).load(), c.state_timer) << std::hex << c.state;
    EXPECT_EQ(AppTimer(FloorStateTimer).load(), c.floor_timer) << std::hex << c.state;
    const bool ringing = (c.state >> 8) == 1;
    EXPECT_EQ(SoftTimerStopped(AppTimer(gPushWaitTimer)), !ringing) << std::hex << c.state;
    EXPECT_EQ(SoftTimerStopped(MdRestartTimer), c.state != 0 && c.state != 0x500)
        << std::hex << c.state;
  }
}

TEST_F(DoorTest, AdcLevelsOfTheDoorButtons) {
  struct Case {
    int adc;
    int door0;
    int door1;
  } cases[] = {{400, 0, 0}, {401, 1, 0}, {599, 1, 0}, {600, 0, 0},
               {900, 0, 0}, {901, 0, 1}, {100, 0, 0}};
  for (const auto& c : cases) {
    plat::board_set_adc(c.adc);
    EXPECT_EQ(Per_GetRingStatus(0), c.door0) << c.adc;
    EXPECT_EQ(Per_GetRingStatus(1), c.door1) << c.adc;
  }
  plat::board_set_device_present("/dev/sar", false);
  plat::board_set_adc(500);
  EXPECT_EQ(Per_GetRingStatus(0), 0);
}

TEST_F(DoorTest, ButtonPressRingsForThatDoorAndCallsOnTheBus) {
  plat::board_press_door(0, true);
  RingDetectPoll();
  plat::board_press_door(0, false);
  WaitPushDone();
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x101);
  EXPECT_EQ(gCurrentDoor.load(), 0);
  EXPECT_EQ(gDeviceState.VideoReady.load(), 1);
  EXPECT_EQ(gLocalCall.load(), 1);
  EXPECT_EQ(BoardEvents("gpio 79 1").size(), 1u);  // chime pulse
  EXPECT_TRUE(has_call(test_env::hook_calls(), "PlayRingbell()"));
  EXPECT_TRUE(has_call(test_env::hook_calls(), "CapturePicture(0)"));
  EXPECT_TRUE(has_call(test_env::hook_calls(), "ResponedDoorbell(0,0)"));
  EXPECT_EQ(DoorCallsSent(), std::vector<int>{0});
  // The door's camera is selected and powered.
  EXPECT_NE(Get74HC595Shadow() & (1 << SR_CAMERA_DOOR1), 0);
  EXPECT_NE(Get74HC595Shadow() & (1 << SR_VIDEO_POWER_DOOR1), 0);
  // With no push delay chosen the picture goes out 15 ticks after the snapshot request.
  EXPECT_EQ(AppTimer(PushSendTimer).load(), 15);
  EXPECT_EQ(gPushDelay.load(), 15);
}

// The pressed door is current before the state rings for it: a talk the phone starts as soon as
// the state rings (it reads the door for its talk order and its camera) never finds the previous
// call's door. A watcher thread reads the door the moment it sees the state ring, over many
// presses.
TEST_F(DoorTest, ButtonRingsOnlyOnceItsDoorIsCurrent) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const uint8_t door = static_cast<uint8_t>(1 - round % 2);
    SetSystemMainState(0x201);  // watching door 1
    gCurrentDoor.store(static_cast<uint8_t>(1 - door));
    std::atomic<bool> watching{false};
    std::atomic<int> seen{-1};
    std::thread watcher([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      watching = true;
      while (GetSystemMainState() != SYSTEM_STATE_RINGING) {
        if (std::chrono::steady_clock::now() > end) return;
      }
      seen = gCurrentDoor.load();
    });
    while (!watching) std::this_thread::yield();
    ASSERT_TRUE(CallStateRingForButton(door));
    watcher.join();
    ASSERT_EQ(seen.load(), door);
  }
}

// A call that is not free leaves the door of the call that holds it.
TEST_F(DoorTest, ButtonOnABusyCallKeepsThatCallsDoor) {
  struct Case {
    const char* what;
    uint16_t state;
    uint8_t door;  // current before the press
    uint8_t want;
  } cases[] = {
      {"talk on door 1", 0x301, 0, 0},
      {"talk that took the pressed door 2 as it started", 0x302, 0, 1},
      {"ringing for door 1", 0x101, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSystemMainState(c.state);
    gCurrentDoor.store(c.door);
    EXPECT_FALSE(CallStateRingForButton(1));
    EXPECT_EQ(gDeviceState.SystemMainState.load(), c.state);
    EXPECT_EQ(gCurrentDoor.load(), c.want);
  }
}

TEST_F(DoorTest, HeldButtonRingsRepeatedlyButStartsOneCall) {
  plat::board_press_door(1, true);
  for (int poll = 0; poll < 100; ++poll) {  // 2 s of polls
    RingDetectPoll();
    WaitPushDone();
    Ticks(2);
  }
  EXPECT_EQ(DoorCallsSent(), std::vector<int>{1});
  EXPECT_GT(BoardEvents("gpio 79 1").size(), 5u);
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "CapturePicture"), 1);
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x102);
  EXPECT_TRUE(has_call(test_env::hook_calls(), "MP4RecordStop()"));  // door 2 stops a recording
}

// A button call's push waits 2 s for door 2's picture (1 s for door 1). Run on the button thread,
// it would leave a visitor pressing the other door meanwhile unheard: no chime at all. The push
// waits on a thread of its own. The bus is heard all along, so a pick-up in that time comes before
// the push has armed its timer and does not stop it.
TEST_F(DoorTest, OtherDoorChimesWhileAButtonCallsPushWaits) {
  plat::board_press_door(1, true);
  ASSERT_TRUE(DetectorFreeWhilePushWaits(RingDetectPoll)) << "the push held the button thread";
  plat::board_press_door(1, false);
  plat::board_press_door(0, true);
  RingDetectPoll();
  plat::board_press_door(0, false);
  EXPECT_EQ(BoardEvents("gpio 79 1").size(), 2u);         // a chime for each door
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x102);  // still door 2's call
  ReceiveAndHandle(test_env::FromUnit(ComOrder_TakeUp, 0, 0, 2));
  ASSERT_TRUE(PushMsgTriggerRunning()) << "all of it while the push still waits";
  OpenPushGate();
  EXPECT_EQ(AppTimer(PushSendTimer).load(), 15);
}

TEST_F(DoorTest, KeyMenuStepsTheDelayAndStoresItWhenItTimesOut) {
  auto short_press = [] {
    plat::board_press_key(true);
    KeyDetectPoll();
    KeyDetectPoll();
    plat::board_press_key(false);
    KeyDetectPoll();
  };
  const int32_t delays[] = {100, 1500, 3000, 6000};
  for (int i = 0; i < 4; ++i) {
    short_press();
    EXPECT_EQ(gPushDelay.load(), delays[i]);
    EXPECT_EQ(gKeyMenuStep.load(), i + 1);
  }
  EXPECT_EQ(Get74HC595Shadow() & 0x07, 0x07);  // all three LEDs show step 4
  Ticks(499);
  EXPECT_FALSE(std::filesystem::exists(root_ + PUSH_INFO_PATH));
  Ticks(1);
  TimeTaskDrainWorker();
  int32_t stored = 0;
  ASSERT_EQ(ReadPushInfo(&stored), 0);
  EXPECT_EQ(stored, 6000);
  EXPECT_EQ(gKeyMenuStep.load(), 0);
  // A fifth press confirms 100 ms later.
  for (int i = 0; i < 5; ++i) short_press();
  EXPECT_EQ(AppTimer(KeyMenuTimer).load(), 10);
  Ticks(10);
  TimeTaskDrainWorker();
  ASSERT_EQ(ReadPushInfo(&stored), 0);
  EXPECT_EQ(stored, 6000);
  // The stored delay is what the next start loads.
  gPushDelay.store(0);
  LoadPushDelay();
  EXPECT_EQ(gPushDelay.load(), 6000);
}

TEST_F(DoorTest, KeyHeldThreeSecondsStartsTheFactoryResetWhileHeld) {
  plat::board_press_key(true);
  int reset_at = -1;
  for (int poll = 1; poll <= 40 && reset_at < 0; ++poll)
    if (KeyDetectPoll()) reset_at = poll;
  EXPECT_EQ(reset_at, 30);
  EXPECT_TRUE(has_call(test_env::hook_calls(), "IPC_APP_Reset_System(0)"));
  // A release after half a second does nothing.
  KeyDetectReset();
  test_env::hook_clear();
  for (int i = 0; i < 5; ++i) KeyDetectPoll();
  plat::board_press_key(false);
  KeyDetectPoll();
  EXPECT_EQ(gKeyMenuStep.load(), 0);
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "IPC_APP_Reset_System"), 0);
}

// A provisioning stores nothing that a reset would wipe: refused while the key is held (a reset
// may begin), down or counted by the key thread, and from the reset's start (the key's or the
// cloud's) on. Once the key thread has seen the key let go, one goes and no reset follows.
TEST_F(DoorTest, ProvisioningIsRefusedWhileAResetIsPending) {
  int stored = 0;
  const auto provision = [&] { return RunUnlessResetPending([&] { return ++stored; }, nullptr); };
  EXPECT_EQ(provision(), RESET_NONE);
  plat::board_press_key(true);
  EXPECT_EQ(provision(), RESET_KEY_HELD) << "before the key thread has seen the key";
  for (int poll = 1; poll <= 20; ++poll) ASSERT_EQ(KeyDetectPoll(), 0);
  // Let go and pressed again between two polls: the thread never sees the key up, and its
  // count goes on to the reset.
  plat::board_press_key(false);
  EXPECT_EQ(provision(), RESET_KEY_HELD) << "let go, the hold still counted";
  plat::board_press_key(true);
  for (int poll = 21; poll <= 29; ++poll) ASSERT_EQ(KeyDetectPoll(), 0);
  EXPECT_EQ(KeyDetectPoll(), 1);
  plat::board_press_key(false);
  EXPECT_TRUE(has_call(test_env::hook_calls(), "IPC_APP_Reset_System(0)"));
  EXPECT_EQ(provision(), RESET_BEGUN) << "the key released after the reset began";
  EXPECT_EQ(ResetPending(), RESET_BEGUN);
  EXPECT_EQ(stored, 1);

  KeyDetectReset();
  test_env::hook_clear();
  plat::board_press_key(true);
  for (int poll = 1; poll <= 29; ++poll) ASSERT_EQ(KeyDetectPoll(), 0);
  plat::board_press_key(false);
  EXPECT_EQ(KeyDetectPoll(), 0);
  EXPECT_EQ(provision(), RESET_NONE) << "the thread has seen the key let go";
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "IPC_APP_Reset_System"), 0);
  MarkResetBegun();  // the cloud's reset, once it wipes
  EXPECT_EQ(provision(), RESET_BEGUN);
  EXPECT_EQ(stored, 2);
}

// The cloud's reset may fail after it was asked for (its call to the cloud, the store): each one
// asked for refuses provisioning until it ends, and one that failed leaves nothing refused. One
// that wipes has begun for good.
TEST_F(DoorTest, AResetThatFailsLetsProvisioningGoAgain) {
  int stored = 0;
  const auto provision = [&] { return RunUnlessResetPending([&] { return ++stored; }, nullptr); };
  MarkResetStarting();
  EXPECT_EQ(provision(), RESET_BEGUN);
  MarkResetStarting();  // asked for twice
  MarkResetAbandoned();
  EXPECT_EQ(provision(), RESET_BEGUN) << "the other one still runs";
  MarkResetAbandoned();
  EXPECT_EQ(provision(), RESET_NONE);
  MarkResetAbandoned();  // an end without its start takes nothing from the next start
  MarkResetStarting();
  EXPECT_EQ(provision(), RESET_BEGUN);
  MarkResetBegun();      // it wiped: the restart follows
  MarkResetAbandoned();  // and a failure of anything else does not undo that
  EXPECT_EQ(provision(), RESET_BEGUN);
  EXPECT_EQ(stored, 1);
}

TEST_F(DoorTest, ShortPressInBuildingModeOfflineLearnsTheAddress) {
  FloorModel.store(1);
  plat::board_press_key(true);
  KeyDetectPoll();
  plat::board_press_key(false);
  KeyDetectPoll();
  EXPECT_EQ(gAddressLearning.load(), 1);
  EXPECT_EQ(GetLedMode(), 6);
  EXPECT_EQ(AppTimer(KeyMenuTimer).load(), 1000);
  Ticks(1000);
  EXPECT_EQ(gAddressLearning.load(), 0);
  EXPECT_EQ(GetLedMode(), 0);
}

TEST_F(DoorTest, PushDuringTheWaitTimerIsDropped) {
  ArmAppTimer(gPushWaitTimer, 100);
  PushMsgTrigger();
  EXPECT_EQ(PushHoldTimer.load(), 1000);
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "CapturePicture"), 0);
  EXPECT_EQ(gPushEnable.load(), 1);
}

TEST_F(DoorTest, PictureSentIsTheSnapshotElseTheLogoElseNothing) {
  struct Case {
    size_t snapshot;  // 0: none
    size_t logo;
    int notified;
    uint32_t size;
  } cases[] = {{2000, 500, 1, 2000},
               {0, 500, 1, 500},
               {0, 0, 0, 0},
               {SNAPSHOT_MAX_BYTES + 10, 0, 1, SNAPSHOT_MAX_BYTES}};
  for (const auto& c : cases) {
    std::filesystem::remove(root_ + SNAPSHOT_PATH);
    std::filesystem::remove(root_ + LOGO_PATH);
    if (c.snapshot) WriteDeviceFile(SNAPSHOT_PATH, c.snapshot);
    if (c.logo) WriteDeviceFile(LOGO_PATH, c.logo);
    test_env::hook_clear();
    SendImageThread(nullptr);
    const std::string notify = "vexo_ipc_notify_door_bell_press_generic(";
    EXPECT_EQ(count_prefix(test_env::hook_calls(), notify), c.notified) << c.snapshot;
    // A doorbell (kind 0) with a JPEG (type 1) of the file's size, in a buffer of about that
    // size: a ring's thread kept a zeroed mebibyte whatever the picture.
    if (c.notified) {
      EXPECT_TRUE(has_call(test_env::hook_calls(), notify + "0," + std::to_string(c.size) + ",1)"));
      EXPECT_LE(test_env::hook_picture_block(), c.size + 64) << c.snapshot;
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + SNAPSHOT_PATH));
  }
}

TEST_F(DoorTest, PushTimerStartsTheSendThread) {
  WriteDeviceFile(LOGO_PATH, 64);
  ArmAppTimer(PushSendTimer, 2);
  gPushEnable.store(0);
  // Cleared before the tick that starts the thread: on a loaded machine the thread had sent its
  // picture before a clear after the tick, which then erased it.
  test_env::hook_clear();
  Ticks(2);
  EXPECT_EQ(gPushEnable.load(), 1);
  const std::string notify = "vexo_ipc_notify_door_bell_press_generic(";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count_prefix(test_env::hook_calls(), notify) == 0 &&
         std::chrono::steady_clock::now() < end)
    usleep(1000);
  EXPECT_EQ(count_prefix(test_env::hook_calls(), notify), 1);
}

// With no thread to be had, the push and the picture's sender say so and return instead of
// ending the process, and the push is not left marked as running (a later press pushes again).
TEST_F(DoorTest, NoThreadForAPushOrItsPictureIsAnErrorNotAnEnd) {
  const int status = base_test::run_without_threads([] {
    if (PushMsgTriggerAsync(0) != -1) return 1;
    if (PushMsgTriggerRunning()) return 2;
    if (StartSendImageThread() != -1) return 3;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
