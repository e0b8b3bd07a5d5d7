// Doorbell message timers: every state against every event and expiry, on a fake timer and the
// application's fake clock.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/doorbell/doorbell_msg.h"
#include "core/tests/app_test_env.h"
#include "fake_calls.h"

namespace {

// The fake timer: what was started last (0 after a stop), and how often it was created.
struct Timer {
  int created = 0;
  int64_t started_ms = -1;  // -1: neither started nor stopped since the last look
  uint32_t running_ms = 0;  // of the last start
} g_timer;
int g_handle;

const DOORBELL_TIMER_OPS_S kFakeTimer = {
    [](void (*)(void), void** t) {
      ++g_timer.created;
      *t = &g_handle;
      return 0;
    },
    [](void*, uint32_t first_ms, uint32_t) {
      g_timer.started_ms = g_timer.running_ms = first_ms;
      return 0;
    },
    [](void*) { g_timer.started_ms = 0; },
};

enum From { kIdle, kPending, kPrompt, kRecording, kTalking };
enum Step { kAccept, kStop, kHeartbeat, kExpiry, kPress };

class DoorbellMsgTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    DoorbellMsgSetTimerOps(&kFakeTimer);
    g_timer = Timer{};
    ClearCalls();
    std::ofstream(root_ + "/dev/demo_snapshot.jpg") << std::string(3000, 'j');
  }
  void TearDown() override {
    DoorbellMsgSetTimerOps(nullptr);
    AppTest::TearDown();
  }
  // Forgets the calls; the video message starts.
  static void ClearCalls() {
    fake_calls().clear();
    fake_calls().set_result("vexo_ipc_leave_video_msg", 0);
  }
  // The timer runs out: its time passes first, as it would.
  static void Expire() {
    test_env::fake_sleep(g_timer.running_ms);
    doorbell_msg_timer_cb();
  }
  static void Do(Step s) {
    switch (s) {
      case kAccept:
        doorbell_msg_action("accept");
        break;
      case kStop:
        doorbell_msg_action("stop");
        break;
      case kHeartbeat:
        doorbell_msg_action("heartbeat");
        break;
      case kExpiry:
        Expire();
        break;
      case kPress:
        doorbell_msg_press();
        break;
    }
  }
  static void Reach(From f) {
    const std::vector<Step> paths[] = {
        {}, {kPress}, {kPress, kExpiry}, {kPress, kExpiry, kPress}, {kPress, kAccept}};
    for (Step s : paths[f]) Do(s);
  }
};

TEST_F(DoorbellMsgTest, StateAgainstEventsAndExpiries) {
  struct Case {
    From from;
    Step step;
    int state, pending;
    int64_t timer_ms;      // -1: left alone, 0: stopped
    const char* notified;  // the call it makes, or ""
  } cases[] = {
      {kIdle, kAccept, DOORBELL_IDLE, 0, -1, ""},
      {kIdle, kStop, DOORBELL_IDLE, 0, -1, ""},
      {kIdle, kHeartbeat, DOORBELL_IDLE, 0, -1, ""},
      {kIdle, kExpiry, DOORBELL_IDLE, 0, -1, ""},  // nothing armed: nothing happens
      {kIdle, kPress, DOORBELL_IDLE, 1, 25000, "vexo_ipc_notify_door_bell_press_generic"},
      {kPending, kAccept, DOORBELL_TALKING, 1, 30000, "vexo_ipc_notify_with_event"},
      {kPending, kStop, DOORBELL_IDLE, 1, -1, ""},
      {kPending, kHeartbeat, DOORBELL_IDLE, 1, -1, ""},
      {kPending, kExpiry, DOORBELL_PROMPT, 0, 6000, "vexo_ipc_notify_with_event"},
      {kPending, kPress, DOORBELL_IDLE, 1, -1, ""},
      {kPrompt, kAccept, DOORBELL_PROMPT, 0, -1, ""},
      {kPrompt, kHeartbeat, DOORBELL_PROMPT, 0, -1, ""},
      {kPrompt, kExpiry, DOORBELL_IDLE, 0, -1, ""},
      {kPrompt, kPress, DOORBELL_RECORDING, 0, 6000, "vexo_ipc_leave_video_msg"},
      {kRecording, kPress, DOORBELL_RECORDING, 0, -1, ""},
      {kRecording, kStop, DOORBELL_RECORDING, 0, -1, ""},
      {kRecording, kExpiry, DOORBELL_IDLE, 0, -1, ""},
      {kTalking, kAccept, DOORBELL_TALKING, 1, -1, ""},
      {kTalking, kHeartbeat, DOORBELL_TALKING, 1, 30000, ""},
      {kTalking, kStop, DOORBELL_IDLE, 0, 0, ""},
      {kTalking, kExpiry, DOORBELL_IDLE, 0, -1, ""},
      {kTalking, kPress, DOORBELL_TALKING, 1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " step " << c.step);
    DoorbellMsgSetTimerOps(&kFakeTimer);
    ClearCalls();
    Reach(c.from);
    g_timer.started_ms = -1;
    ClearCalls();
    Do(c.step);
    EXPECT_EQ(doorbell_msg_state(), c.state);
    EXPECT_EQ(doorbell_msg_press_pending(), c.pending);
    EXPECT_EQ(g_timer.started_ms, c.timer_ms);
    const auto calls = fake_calls().calls();
    if (*c.notified) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].name, c.notified);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST_F(DoorbellMsgTest, NotificationsCarryTheDoorPictureAndTheEvent) {
  Do(kPress);
  auto press = fake_calls().calls("vexo_ipc_notify_door_bell_press_generic");
  ASSERT_EQ(press.size(), 1u);
  EXPECT_EQ(press[0].args, (std::vector<int64_t>{1, press[0].args[1], 3000, 1}));
  Do(kAccept);
  Do(kStop);
  Do(kPress);
  Do(kExpiry);
  auto events = fake_calls().calls("vexo_ipc_notify_with_event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].args[3], 6);  // connected
  EXPECT_EQ(events[1].args[3], 7);  // unconnected
  EXPECT_EQ(events[1].args[1], 3000);
  EXPECT_EQ(g_timer.created, 1);  // one timer for the record's life
}

TEST_F(DoorbellMsgTest, AFailedMessageStartKeepsThePrompt) {
  Reach(kPrompt);
  fake_calls().set_result("vexo_ipc_leave_video_msg", -1);
  EXPECT_EQ(doorbell_msg_press(), -1);
  EXPECT_EQ(doorbell_msg_state(), DOORBELL_PROMPT);
}

TEST_F(DoorbellMsgTest, AnExpiryOverrunByAHeartbeatIsStale) {
  Reach(kTalking);
  test_env::fake_sleep(29000);
  Do(kHeartbeat);  // the talk goes on for another 30 s
  test_env::fake_sleep(1000);
  doorbell_msg_timer_cb();  // the first timer's expiry, already on its way
  EXPECT_EQ(doorbell_msg_state(), DOORBELL_TALKING);
  Expire();
  EXPECT_EQ(doorbell_msg_state(), DOORBELL_IDLE);
}

TEST_F(DoorbellMsgTest, ActionsGoByPrefix) {
  struct Case {
    const char* text;
    int state;  // after the action, from talking
  } cases[] = {{"acceptX", DOORBELL_TALKING}, {"", DOORBELL_TALKING},
               {"x", DOORBELL_TALKING},       {nullptr, DOORBELL_TALKING},
               {"stopped", DOORBELL_IDLE},    {"heartbeat!", DOORBELL_TALKING}};
  for (const auto& c : cases) {
    DoorbellMsgSetTimerOps(&kFakeTimer);
    Reach(kTalking);
    g_timer.started_ms = -1;
    doorbell_msg_action(c.text);
    EXPECT_EQ(doorbell_msg_state(), c.state) << (c.text ? c.text : "null");
  }
  // Accept counts as accept for a pending press only.
  DoorbellMsgSetTimerOps(&kFakeTimer);
  Reach(kPending);
  doorbell_msg_action("x");
  EXPECT_EQ(doorbell_msg_state(), DOORBELL_TALKING);
}

// The real timer runs its function on a thread of its own, once.
TEST(DoorbellTimer, PosixTimerRunsOnce) {
  static std::atomic<int> runs{0};
  void* t = nullptr;
  ASSERT_EQ(ipc_timer_create([] { ++runs; }, &t), 0);
  ASSERT_EQ(ipc_timer_start(t, 20, 0), 0);
  for (int i = 0; i < 500 && runs.load() == 0; ++i) usleep(2000);
  usleep(50000);
  EXPECT_EQ(runs.load(), 1);
  ipc_timer_start(t, 20, 0);
  ipc_timer_stop(t);
  usleep(50000);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ipc_timer_delete(t), 0);

  // Deleted from its own expiry: the thread cannot join itself and ends by itself. The expiry
  // waits for the start call to have returned, as the record's lock makes it in the application.
  static std::atomic<void*> self{nullptr};
  static std::atomic<int> deleted{0};
  void* s = nullptr;
  ASSERT_EQ(ipc_timer_create(
                [] {
                  void* me = nullptr;
                  while (!(me = self.load())) usleep(1000);
                  ipc_timer_delete(me);
                  ++deleted;
                },
                &s),
            0);
  ASSERT_EQ(ipc_timer_start(s, 10, 0), 0);
  self = s;
  for (int i = 0; i < 500 && deleted.load() == 0; ++i) usleep(2000);
  EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
