// The soft-timer tick: encoding, fixed actions and arming against the tick from another thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app_test_env.h"
#include "core/intercom/com_frame.h"
#include "core/timer/timer_worker.h"

using test_env::count_prefix;
using test_env::has_call;

class TimeTaskTest : public AppTest {};

TEST_F(TimeTaskTest, TimerEncodingDecidesWhenAnActionRuns) {
  struct Case {
    uint16_t armed;
    int ticks;
    bool fired;
    uint16_t after;
  } cases[] = {
      {0, 1, true, TIMER_STOPPED},  // stored as 0: runs on the next tick
      {1, 1, true, TIMER_STOPPED}, {2, 1, false, 1},
      {0x7FFF, 1, false, 0x7FFE},  {0x8000, 50, false, 0x8000},  // top bit set: never counted
      {0xFFFE, 50, false, 0xFFFE}, {TIMER_STOPPED, 50, false, TIMER_STOPPED},
  };
  for (const auto& c : cases) {
    test_env::hook_clear();
    ArmAppTimer(CaptureTimer, c.armed);
    Ticks(c.ticks);
    EXPECT_EQ(has_call(test_env::hook_calls(), "CaptureTimerExpired()"), c.fired)
        << "armed " << c.armed;
    EXPECT_EQ(AppTimer(CaptureTimer).load(), c.after) << "armed " << c.armed;
  }
}

TEST_F(TimeTaskTest, PostMotionTimerIsLeftAtZero) {
  SoftTimerArm(PostMotionTimer, 3);
  Ticks(10);
  EXPECT_EQ(PostMotionTimer.load(), 0);
}

TEST_F(TimeTaskTest, FirstClockSyncComesAtMinuteSixtyThenHourly) {
  TimeTaskReset();
  Ticks(6000 * 59);
  TimeTaskDrainWorker();
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "IPC_APP_Sync_Utc_Time"), 0);
  Ticks(6000);
  TimeTaskDrainWorker();
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "IPC_APP_Sync_Utc_Time"), 1);
  EXPECT_EQ(gMinuteCount.load(), 60u);
  Ticks(6000 * 60);
  TimeTaskDrainWorker();
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "IPC_APP_Sync_Utc_Time"), 2);
}

TEST_F(TimeTaskTest, StateTimeoutWithAViewerKeepsVideoAndMotionAsTheyAre) {
  SetSystemMainState(0x101);
  gDeviceState.VideoReady.store(1);
  gDeviceState.ViewerCount.store(1);
  const uint8_t sr = Get74HC595Shadow();
  test_env::hook_clear();
  ArmAppTimer(StateTimer, 1);
  Ticks(1);
  TimeTaskDrainWorker();
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0);
  EXPECT_EQ(gDeviceState.VideoReady.load(), 1);
  EXPECT_EQ(Get74HC595Shadow(), sr);
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "VexoMDMsgHandle"), 0);
  EXPECT_TRUE(SoftTimerStopped(MdRestartTimer));
  EXPECT_EQ(count_prefix(test_env::hook_calls(), "ResponedDoorbell"), 0);
}

TEST_F(TimeTaskTest, MotionResumesAfterACallByPushDelayOrAtOnceAfterAButton) {
  struct Case {
    int32_t push_delay;
    int ring_md_resume;
    uint16_t md_restart;
    int md_on_calls;
  } cases[] = {{3000, 0, 500, 0}, {2999, 0, 3500, 0}, {0, 1, TIMER_STOPPED, 1}};
  // MdRestartTimer comes after StateTimer in the pass, so it is counted once on arming.
  for (const auto& c : cases) {
    test_env::hook_clear();
    gPushDelay.store(c.push_delay);
    gRingMdResume.store(c.ring_md_resume);
    SetSystemMainState(0x101);
    ArmAppTimer(StateTimer, 1);
    Ticks(1);
    EXPECT_EQ(MdRestartTimer.load(),
              c.md_restart == TIMER_STOPPED ? TIMER_STOPPED : c.md_restart - 1)
        << c.push_delay;
    EXPECT_EQ(count_prefix(test_env::hook_calls(), "VexoMDMsgHandle(1)"), c.md_on_calls)
        << c.push_delay;
    EXPECT_EQ(gDeviceState.VideoReady.load(), 0);
    EXPECT_EQ(gPushEnable.load(), 1);
    SoftTimerStop(MdRestartTimer);
  }
}

TEST_F(TimeTaskTest, FloorTimeoutHangsUpOnTheBus) {
  FloorModel.store(1);
  gDeviceState.CodedTalkActive.store(1);
  gDeviceState.TakeUpRoom.store(5);
  SetSystemMainState(0x301);
  EXPECT_EQ(AppTimer(FloorStateTimer).load(), 12400);
  ArmAppTimer(FloorStateTimer, 1);
  Ticks(1);
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0);
  EXPECT_EQ(gDeviceState.CodedTalkActive.load(), 0);
  EXPECT_EQ(gDeviceState.TakeUpRoom.load(), 255);
  DrainOrders();
  auto frames = SentFrames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0][1], 42 + 0x10);  // coded hang-up first
  EXPECT_EQ(frames[1][1], 5 + 0x10);   // then the plain hang-up
}

TEST_F(TimeTaskTest, PickUpFramesGoThroughTheOrderQueue) {
  gDeviceState.DoorAddress.store(30120001);
  CodingAddress.store(120101);
  ArmAppTimer(PickUpTimer, 1);
  Ticks(1);
  EXPECT_TRUE(SentFrames().empty());  // nothing written from the tick thread
  DrainOrders();
  auto frames = SentFrames();
  ASSERT_EQ(frames.size(), 2u);
  uint8_t first[4], second[4];
  EncodeBase240(30120001, first);
  EncodeBase240(120101, second);
  EXPECT_EQ(frames[0][1], 38 + 0x10);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[0][2 + i], first[i] + 0x10);
    EXPECT_EQ(frames[0][6 + i], second[i] + 0x10);
  }
  EXPECT_EQ(frames[1][1], 8 + 0x10);
  EXPECT_EQ(frames[1][3], 1 + 0x10);  // val2 1
}

// The worker that runs the actions that may block is started by the first of them and carries the
// tick thread's name, not the name of whichever thread posted first (here the test's own).
TEST_F(TimeTaskTest, TimerWorkerCarriesTheTickThreadsName) {
  test_env::hook_clear();
  SoftTimerArm(PromptStopTimer, 1);
  Ticks(1);
  TimeTaskDrainWorker();
  EXPECT_TRUE(has_call(test_env::hook_calls(), "StopRingbell()"));
  std::atomic<long> tid{0};
  TimerWorkerPost([&tid] { tid.store(syscall(SYS_gettid)); });
  TimeTaskDrainWorker();
  std::string name;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid.load()) + "/comm"), name);
  EXPECT_EQ(name, "TimeTaskThread");
  EXPECT_NE(tid.load(), syscall(SYS_gettid));
}

// An arm that lands while the tick counts the same timer is never lost.
TEST_F(TimeTaskTest, ArmingRacesTheTickWithoutLosingAnArm) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> ticks{0};
  std::thread ticker([&] {
    while (!stop.load()) {
      TickOnce();
      ticks.fetch_add(1);
    }
  });
  int lost = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint16_t armed = (i % 2) ? 30000 : 10000;
    const uint32_t before = ticks.load();
    ArmAppTimer(BusCfgTimer, armed);
    uint16_t v;
    int spins = 0;
    while ((v = AppTimer(BusCfgTimer).load()) == armed && ++spins < 1000000) {
    }
    // A kept arm counts down from `armed` by at most the ticks run since (plus one in flight);
    // a lost one shows the other value's count instead.
    const uint32_t elapsed = ticks.load() - before;
    // A timer that ran all the way down is stopped (0xFFFF): fine when enough ticks ran for it.
    const bool ran_out = v == 0xFFFF && elapsed + 1 >= armed;
    if (!ran_out && (v > armed || static_cast<uint32_t>(armed - v) > elapsed + 1)) ++lost;
  }
  stop.store(true);
  ticker.join();
  EXPECT_EQ(lost, 0);
}
