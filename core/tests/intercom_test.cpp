// Intercom orders: the bytes the gateway sends, and what each received order does.
#include <sys/msg.h>

#include "app_test_env.h"
#include "core/config/device_files.h"
#include "core/intercom/com_frame.h"

using Bytes = std::vector<uint8_t>;
using test_env::FromUnit;
using test_env::has_call;

namespace {
Bytes Wire(const COM_FRAME_S& f) {
  return Bytes(f.data, f.data + 12);
}
Bytes Hex(std::initializer_list<int> v) {
  return Bytes(v.begin(), v.end());
}
}  // namespace

class IntercomTest : public AppTest {
 protected:
  // Room for this many orders only, so that a test can fill the queue.
  static void ShrinkOrderQueue(int orders) {
    msqid_ds ds{};
    ASSERT_EQ(msgctl(gDeviceState.OrderQueueId.load(), IPC_STAT, &ds), 0);
    ds.msg_qbytes = static_cast<msglen_t>(orders * COM_ORDER_MSG_SIZE);
    ASSERT_EQ(msgctl(gDeviceState.OrderQueueId.load(), IPC_SET, &ds), 0);
  }
  static int QueuedOrders() {
    msqid_ds ds{};
    msgctl(gDeviceState.OrderQueueId.load(), IPC_STAT, &ds);
    return static_cast<int>(ds.msg_qnum);
  }
  // Runs `f` on a thread of its own; false when it has not come back after 20 s, a thread held
  // for ever on the queue (removing the queue then wakes it).
  static bool ReturnsInTime(std::function<void()> f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([f, done] {
      f();
      done->store(true);
    });
    for (int i = 0; i < 20000 && !done->load(); ++i) usleep(1000);
    const bool ok = done->load();
    if (!ok) CloseOrderQueues();
    t.join();
    return ok;
  }
};

TEST(ComFrame, GoldenBytesOfTheOrdersTheGatewaySends) {
  struct Case {
    const char* name;
    COM_FRAME_S frame;
    Bytes want;
  } cases[] = {
      {"configuration", BuildBusConfigFrame(0, 255),
       Hex({0x02, 0x01, 0x33, 0, 0, 0x33, 0x55, 0x10, 0x10, 0x10, 0x10, 0x03})},
      {"configuration index 0, selector 1", BuildBusConfigFrame(1, 0),
       Hex({0x02, 0x01, 0x22, 0x00, 0xC8, 0xEA, 0x55, 0x10, 0x10, 0x10, 0x10, 0x03})},
      {"announce", BuildCodingFrame(46, 0, 0),
       Hex({0x02, 0x3E, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0xBE, 0x03})},
      {"door call 0", BuildTalkFrame(0, 0, 0, 0, false, 0),
       Hex({0x02, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0x95, 0x03})},
      {"door call 1", BuildTalkFrame(0, 1, 0, 0, false, 0),
       Hex({0x02, 0x10, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0x96, 0x03})},
      {"hang up", BuildTalkFrame(5, 0, 0, 0, false, 0),
       Hex({0x02, 0x15, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0x9A, 0x03})},
      {"monitor door 1", BuildTalkFrame(6, 1, 0, 0, false, 0),
       Hex({0x02, 0x16, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0x9C, 0x03})},
      {"pick up", BuildTalkFrame(8, 0, 1, 0, false, 0),
       Hex({0x02, 0x18, 0x10, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0x9E, 0x03})},
      {"gate", BuildTalkFrame(12, 0, 0, 0, false, 0),
       Hex({0x02, 0x1C, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0xA1, 0x03})},
      {"unlock door 2", BuildTalkFrame(13, 1, 0, 0, false, 0),
       Hex({0x02, 0x1D, 0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15, 0xA3, 0x03})},
      {"state idle to unit 1", BuildDeviceStateFrame(0x200, 1, false, 0),
       Hex({0x02, 0x21, 0x10, 0x12, 0x10, 0x10, 0x10, 0x11, 0x10, 0x15, 0xA9, 0x03})},
      {"state talking door 2", BuildDeviceStateFrame(0x502, 1, false, 0),
       Hex({0x02, 0x21, 0x10, 0x15, 0x10, 0x12, 0x10, 0x11, 0x10, 0x15, 0xAE, 0x03})},
      // Building mode, room 1234 (digits 1, 2 3, 4): target 1 in the low nibble of byte 7.
      {"building hang up", BuildTalkFrame(5, 0, 0, 1, true, 121234),
       Hex({0x02, 0x15, 0x10, 0x10, 0x10, 0x10, 0x10, 0x21, 0x33, 0x55, 0x8E, 0x03})},
      {"coded unlock", BuildCodingFrame(40, 30120001, 120101),
       Hex({0x02, 0x38, 0x10 + 30120001 % 240, 0x10 + 30120001 / 240 % 240,
            0x10 + 30120001 / 57600 % 240, 0x10 + 30120001 / 13824000, 0x10 + 120101 % 240,
            0x10 + 120101 / 240 % 240, 0x10 + 120101 / 57600, 0x10, 0, 0x03})},
  };
  for (auto& c : cases) {
    Bytes got = Wire(c.frame);
    if (c.want[10] == 0) c.want[10] = ComFrameChecksum(c.want.data());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ComFrame, Base240RoundTripAndWireDigits) {
  uint8_t d[4];
  EncodeBase240(10030001, d);
  EXPECT_EQ(DecodeBase240(d), 10030001u);
  for (uint32_t n : {0u, 239u, 240u, 57599u, 3317759999u}) {
    EncodeBase240(n, d);
    EXPECT_EQ(DecodeBase240(d), n);
  }
  COM_FRAME_S f = BuildCodingFrame(32, 3317759999u, 0);  // all digits 239
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(f.data[i], 255);
}

TEST_F(IntercomTest, StartAnnouncesOnTheBusAndLoadsTheRoomAddress) {
  WriteRoomInfo(120304);
  TalkProcessStart();
  EXPECT_EQ(CodingAddress.load(), 120304);
  auto frames = SentFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Wire(BuildBusConfigFrame(0, 255)));
  EXPECT_EQ(frames[1], Wire(BuildCodingFrame(46, 0, 0)));
  EXPECT_EQ(AppTimer(BusCfgTimer).load(), 100);
}

TEST_F(IntercomTest, OwnEchoIsSkippedOnceThenAnEqualFrameIsHandled) {
  SendTalkOrder(0, 1, 0, 0);  // our door call for door 2
  auto sent = SentFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ReceiveAndHandle(sent[0]), 1);
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0);  // the echo did nothing
  ReceiveAndHandle(sent[0]);
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x102);
  WaitPushDone();
}

TEST_F(IntercomTest, DoorCallFromTheBusRingsForThatDoor) {
  ReceiveAndHandle(FromUnit(0, 1, 0, 1));
  WaitPushDone();
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x102);  // the door of this call, not the last
  EXPECT_EQ(gCurrentDoor.load(), 1);
  EXPECT_EQ(gDeviceState.VideoReady.load(), 1);
  EXPECT_EQ(AppTimer(ChimeHoldTimer).load(), 500);
  EXPECT_TRUE(test_env::has_call(test_env::hook_calls(), "ResponedDoorbell(1,0)"));
  EXPECT_FALSE(BoardEvents("gpio 79 1").empty());
  EXPECT_EQ(PushHoldTimer.load(), 1000);
}

TEST_F(IntercomTest, DoorCallWhileTalkingOnlyChangesTheCurrentDoor) {
  SetSystemMainState(0x301);
  ReceiveAndHandle(FromUnit(0, 1, 0, 1));
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x301);
  EXPECT_EQ(gCurrentDoor.load(), 1);
  EXPECT_TRUE(BoardEvents("gpio 79").empty());
}

TEST_F(IntercomTest, TargetFilterKeepsOnlyUnitsZeroAndFive) {
  for (uint8_t target : {0, 3, 5, 15}) {
    StopAppTimer(UnlockTimer);
    ReceiveAndHandle(FromUnit(14, 7, target, 1));  // unlock feedback, 7 s
    const bool handled = target == 0 || target == 5;
    EXPECT_EQ(AppTimer(UnlockTimer).load(), handled ? 700 : TIMER_STOPPED) << int(target);
  }
}

TEST_F(IntercomTest, UnlockFromThePickingUpUnitOpensTheDoorForFiveSeconds) {
  gCurrentDoor.store(0);
  ReceiveAndHandle(FromUnit(8, 0, 0, 2));  // unit 2 picks up
  EXPECT_EQ(gDeviceState.TakeUpRoom.load(), 2);
  ReceiveAndHandle(FromUnit(13, 0, 0, 3));  // another unit: ignored
  EXPECT_EQ(Get74HC595Shadow() & (1 << SR_LOCK_DOOR1), 0);
  ReceiveAndHandle(FromUnit(13, 0, 0, 2));
  EXPECT_NE(Get74HC595Shadow() & (1 << SR_LOCK_DOOR1), 0);
  EXPECT_TRUE(test_env::has_call(test_env::hook_calls(), "ReportDoorLockState(0,1)"));
  EXPECT_TRUE(test_env::has_call(test_env::hook_calls(), "OSD_ShowIcon(0,50,400)"));
  Ticks(499);
  EXPECT_NE(Get74HC595Shadow() & (1 << SR_LOCK_DOOR1), 0);
  Ticks(1);
  EXPECT_EQ(Get74HC595Shadow() & (1 << SR_LOCK_DOOR1), 0);
  EXPECT_TRUE(test_env::has_call(test_env::hook_calls(), "ReportDoorLockState(0,0)"));
}

TEST_F(IntercomTest, CorruptedUnlockFrameNeverOpensTheDoor) {
  gDeviceState.TakeUpRoom.store(2);
  Bytes f = FromUnit(13, 0, 0, 2);
  f[10] ^= 0x04;
  EXPECT_EQ(ReceiveAndHandle(f), 0);
  EXPECT_EQ(Get74HC595Shadow() & ((1 << SR_LOCK_DOOR1) | (1 << SR_LOCK_DOOR2)), 0);
  EXPECT_TRUE(BoardEvents("gpio 78 1").empty());
}

TEST_F(IntercomTest, BuildingConfigurationOrder) {
  CodingAddress.store(20304);
  COM_FRAME_S off = BuildCodingFrame(47, 0, 0);  // byte 2 = 0: nothing changes
  ReceiveAndHandle(Wire(off));
  EXPECT_EQ(FloorModel.load(), 0);
  EXPECT_EQ(gDeviceState.DoorAddress.load(), 0);
  COM_FRAME_S on = BuildCodingFrame(47, 3 + 12 * 240, 0);  // byte 2 = 3, byte 3 = 12
  ReceiveAndHandle(Wire(on));
  EXPECT_EQ(FloorModel.load(), 1);
  EXPECT_EQ(gDeviceState.DoorAddress.load(), 30120001);
  EXPECT_EQ(CodingAddress.load(), 120304);
}

TEST_F(IntercomTest, CodedCallInBuildingModeNeedsADoorStationAddress) {
  FloorModel.store(1);
  CodingAddress.store(120304);
  gPushEnable.store(0);
  ReceiveAndHandle(Wire(BuildCodingFrame(32, 120304, 9999999)));
  EXPECT_EQ(gDeviceState.DoorAddress.load(), 0);
  ReceiveAndHandle(Wire(BuildCodingFrame(32, 120304, 10120001)));
  EXPECT_EQ(gDeviceState.DoorAddress.load(), 10120001);
}

TEST_F(IntercomTest, LearnedAddressIsStoredAndAnnounced) {
  FloorModel.store(1);
  gAddressLearning.store(1);
  ArmAppTimer(KeyMenuTimer, 1000);
  ReceiveAndHandle(Wire(BuildCodingFrame(44, 0, 120506)));
  int32_t stored = 0;
  ASSERT_EQ(ReadRoomInfo(&stored), 0);
  EXPECT_EQ(stored, 120506);
  EXPECT_EQ(CodingAddress.load(), 120506);
  EXPECT_EQ(gAddressLearning.load(), 0);
  EXPECT_TRUE(SoftTimerStopped(AppTimer(KeyMenuTimer)));
  auto frames = SentFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), Wire(BuildCodingFrame(46, 0, 120506)));
}

TEST_F(IntercomTest, StateQueryIsAnsweredToTheAsker) {
  SetSystemMainState(0x302);
  gCurrentDoor.store(1);
  ReceiveAndHandle(FromUnit(3, 0, 0, 4));
  auto frames = SentFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Wire(BuildDeviceStateFrame(0x502, 4, false, 0)));
}

TEST_F(IntercomTest, OrdersPostedByOtherThreadsGoOutOneAPass) {
  PostTalkOrder(13, 1, 0, 0);
  gDeviceState.DoorAddress.store(30120001);
  CodingAddress.store(120101);
  PostCodingOrder(40, 1);
  PostCodingOrder(40, 0);
  EXPECT_EQ(TalkProcessTakeOrder(), 1);
  EXPECT_EQ(SentFrames().size(), 1u);
  DrainOrders();
  auto frames = SentFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Wire(BuildCodingFrame(40, 30120001, 120101)));
  EXPECT_EQ(frames[1], Wire(BuildCodingFrame(40, 10120001, 120101)));
}

TEST_F(IntercomTest, FreshQueueHoldsNoStaleOrders) {
  PostTalkOrder(13, 0, 0, 0);
  CloseOrderQueues();
  CreateOrderQueues();
  EXPECT_EQ(TalkProcessTakeOrder(), 0);
}

// A door call from the bus starts a push that waits seconds for a steady picture (2 s for door 2,
// 5 s more in building mode). Run on the intercom thread, it would leave the bus unheard that
// long: the handset's pick-up and unlock would open the door seconds late and state queries would
// go unanswered. The push waits on a thread of its own, and a pick-up that came after the call
// still stops that call's push, as it does once the bus is heard again.
TEST_F(IntercomTest, BusIsHeardWhileACallsPushWaitsAndAPickUpStopsThatPush) {
  ASSERT_TRUE(DetectorFreeWhilePushWaits([] { ReceiveAndHandle(FromUnit(0, 1, 0, 1)); }))
      << "the push held the intercom thread";
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x102);
  SentFrames();
  ReceiveAndHandle(FromUnit(ComOrder_TakeUp, 0, 0, 2));
  ReceiveAndHandle(FromUnit(ComOrder_UnLock, 1, 0, 2));
  EXPECT_NE(Get74HC595Shadow() & (1 << SR_LOCK_DOOR2), 0);
  ReceiveAndHandle(FromUnit(ComOrder_StateQuery, 0, 0, 4));
  EXPECT_EQ(SentFrames().size(), 1u);  // the state reply
  ASSERT_TRUE(PushMsgTriggerRunning()) << "all of it while the push still waits";
  OpenPushGate();
  EXPECT_TRUE(has_call(test_env::hook_calls(), "CapturePicture(0)"));
  EXPECT_TRUE(SoftTimerStopped(AppTimer(PushSendTimer)));
}

// Other threads wait for room in a full order queue while the intercom thread empties it, so a
// burst of orders loses none. A queue that nobody empties gives the order up after 1 s with a log
// line: the poster is never held for ever.
TEST_F(IntercomTest, PostIntoAFullQueueWaitsForRoomForOneSecondAtMost) {
  ShrinkOrderQueue(2);
  PostTalkOrder(ComOrder_UnLock, 0, 0, 0);
  PostTalkOrder(ComOrder_UnLock, 1, 0, 0);
  // The intercom thread takes one order while the poster waits.
  static const APP_CLOCK_OPS_S kDrainingClock{test_env::fake_now,
                                              [](uint32_t ms) {
                                                TalkProcessTakeOrder();
                                                test_env::g_now.fetch_add(ms);
                                              },
                                              test_env::fake_wall, test_env::fake_set_wall};
  AppClockInstall(&kDrainingClock);
  const uint64_t t0 = test_env::g_now.load();
  EXPECT_TRUE(ReturnsInTime([] { PostTalkOrder(ComOrder_Gate, 1, 0, 0); }))
      << "the poster never came back";
  EXPECT_GT(test_env::g_now.load(), t0);  // it did wait
  AppClockInstall(&test_env::kFakeClock);
  DrainOrders();
  auto frames = SentFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], FromUnit(ComOrder_UnLock, 0, 0, 5));
  EXPECT_EQ(frames[1], FromUnit(ComOrder_UnLock, 1, 0, 5));
  EXPECT_EQ(frames[2], FromUnit(ComOrder_Gate, 1, 0, 5));

  PostTalkOrder(ComOrder_UnLock, 0, 0, 0);
  PostTalkOrder(ComOrder_UnLock, 1, 0, 0);
  const uint64_t t1 = test_env::g_now.load();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ReturnsInTime([] { PostTalkOrder(ComOrder_Gate, 1, 0, 0); }))
      << "a poster held for ever by a queue nobody empties";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(test_env::g_now.load() - t1, 1000u);
  EXPECT_LT(test_env::g_now.load() - t1, 1100u);
  EXPECT_NE(out.find("order 12 dropped"), std::string::npos) << out;
  EXPECT_EQ(QueuedOrders(), 2);
}

// The intercom thread is the queue's only reader: waiting for room there would wait for ever (a
// hang-up it posts itself), and every soft timer waits while the tick thread does. Both drop the
// order at once when the queue is full, and go on.
TEST_F(IntercomTest, IntercomAndTickThreadsNeverWaitOnAFullQueue) {
  struct Case {
    const char* name;
    std::function<void()> post;
  } cases[] = {
      {"intercom thread: a coded hang-up while ringing",
       [] {
         CodingAddress.store(120304);
         SetSystemMainState(0x101);
         IntercomTest::ReceiveAndHandle(Wire(BuildCodingFrame(42, 10120001, 120304)));
       }},
      {"tick thread: the building-mode call time-out",
       [] {
         FloorModel.store(1);
         SetSystemMainState(0x101);
         ArmAppTimer(FloorStateTimer, 1);
         IntercomTest::Ticks(1);
       }},
  };
  for (auto& c : cases) {
    CloseOrderQueues();
    CreateOrderQueues();
    ShrinkOrderQueue(1);
    PostTalkOrder(ComOrder_UnLock, 0, 0, 0);
    const uint64_t t0 = test_env::g_now.load();
    EXPECT_TRUE(ReturnsInTime(c.post)) << c.name << ": held for ever";
    EXPECT_EQ(test_env::g_now.load(), t0) << c.name << ": waited";
    EXPECT_EQ(gDeviceState.SystemMainState.load(), 0) << c.name;
    EXPECT_EQ(QueuedOrders(), 1) << c.name;
  }
}

// A call a door button started ends when the unlock time runs out or the unit that picked it up
// hangs up: the door's video goes off and, where motion work is allowed (not in building mode),
// door 1 is watched again with motion monitoring on.
TEST_F(IntercomTest, EndOfAButtonCallGoesBackToWatchingDoorOne) {
  struct Case {
    bool hang_up;  // else the unlock time runs out
    uint8_t building;
    bool watch;
  } cases[] = {{false, 0, true}, {true, 0, true}, {false, 1, false}};
  for (const auto& c : cases) {
    FloorModel.store(c.building);
    gCurrentDoor.store(1);
    gLocalCall.store(1);
    SetSystemMainState(0x102);
    gDeviceState.ViewerCount.store(2);
    ArmAppTimer(VideoStartTimer, 100);
    DrainOrders();
    SentFrames();
    test_env::hook_clear();
    if (c.hang_up) {
      gDeviceState.TakeUpRoom.store(3);
      ReceiveAndHandle(FromUnit(ComOrder_TakeOff, 0, 0, 3));  // the unit that picked up hangs up
    } else {
      ArmAppTimer(UnlockTimer, 1);
      Ticks(1);
      EXPECT_TRUE(test_env::has_call(test_env::hook_calls(), "ReportDoorLockState(1,0)"));
    }
    EXPECT_EQ(gLocalCall.load(), 0);
    EXPECT_EQ(gDeviceState.SystemMainState.load(), c.watch ? 0x201 : 0x000)
        << c.hang_up << int(c.building);
    EXPECT_EQ(test_env::count_prefix(test_env::hook_calls(), "VexoMDMsgHandle(1)"),
              c.watch ? 1 : 0);
    EXPECT_EQ(gCurrentDoor.load(), c.watch ? 0 : 1);
    EXPECT_EQ(gDeviceState.ViewerCount.load(), c.watch ? 0 : 2);
    EXPECT_EQ(SoftTimerStopped(AppTimer(VideoStartTimer)), c.watch);
    // Door 2's video off (a hang-up on the bus), then door 1's on when watching.
    DrainOrders();
    std::vector<int> orders;
    for (auto& f : SentFrames()) orders.push_back(f[1] - 0x10);
    if (!c.building) {
      std::vector<int> want = {ComOrder_TakeOff};
      if (c.watch) want.push_back(ComOrder_Monitor);
      EXPECT_EQ(orders, want) << c.hang_up;
    }
  }
}
