// Motion detection: block SAD results, sensitivity, the zone, the event and recording rules, the
// monitoring switch.
#include <cstring>
#include <vector>

#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/settings/app_settings.h"
#include "media/motion/motion_detect.h"
#include "media/motion/motion_internal.h"
#include "media/record/mp4_recorder.h"
#include "media_test_env.h"

namespace {

// A 480x288 analysis frame held in memory.
struct Frame {
  std::vector<uint8_t> nv12;
  MI_SYS_BufInfo_t info{};
  explicit Frame(uint8_t luma, int w = 480, int h = 288) : nv12(size_t(w) * h * 3 / 2, 128) {
    std::memset(nv12.data(), luma, size_t(w) * h);
    info.u16Width = uint16_t(w);
    info.u16Height = uint16_t(h);
    info.pVirAddr[0] = nv12.data();
    info.pVirAddr[1] = nv12.data() + size_t(w) * h;
    info.u32Stride[0] = info.u32Stride[1] = uint32_t(w);
  }
  void block(int bx, int by, uint8_t v) {
    for (int y = 0; y < 8; ++y)
      std::memset(&nv12[size_t(by * 8 + y) * info.u16Width + bx * 8], v, 8);
  }
};

class MotionTest : public mt::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    MotionDetectInit();
    MotionDetectSetSensitivity(2);
    gMotionAlarm = 0;
    gAppSettings.HumanFilter = 0;
    StopAppTimer(MdDelayTimer);
  }
  void TearDown() override {
    MP4RecordStop();
    MotionDetectDeInit();
    MediaTest::TearDown();
  }
};

TEST_F(MotionTest, OnlyChangedBlocksCount) {
  Frame a(100), b(100);
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 0);
  b.block(59, 35, 200);  // the last block of the picture
  int r = MotionDetectProc(&a.info, &b.info);
  EXPECT_GT(r, 0);
  EXPECT_EQ(r % 255, 0);
}

TEST_F(MotionTest, SensitivityLevelsSetTheBlockThreshold) {
  Frame a(100), b(100);
  b.block(10, 10, 160);  // a difference of 60 a pixel: 3840 over the block
  EXPECT_GT(MotionDetectProc(&a.info, &b.info), 0);
  MotionDetectSetSensitivity(1);
  EXPECT_EQ(MotionDetectThreshold(), 6720);
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 0);
  MotionDetectSetSensitivity(3);  // unknown levels leave it
  EXPECT_EQ(MotionDetectThreshold(), 6720);
  MotionDetectSetSensitivity(0);
  EXPECT_EQ(MotionDetectThreshold(), 8160);
}

TEST(MotionZone, CropAndOutputFollowTheZone) {
  struct Case {
    bool on;
    int x, y, xl, yl;
    MD_ZONE_S want;
  };
  const Case cases[] = {
      {true, 25, 25, 50, 50, {160, 88, 320, 180, 256, 160}},
      {false, 25, 25, 50, 50, {0, 0, 640, 360, 480, 288}},  // off: the whole picture at the full
                                                            // analysis size
      {false, 0, 0, 0, 0, {0, 0, 640, 360, 480, 288}},      // never stored: still a usable size
      {true, 0, 0, 100, 100, {0, 0, 640, 360, 480, 288}},
      {true, 90, 90, 50, 50, {576, 324, 64, 36, 64, 32}},  // clamped into the picture
  };
  for (const auto& c : cases) {
    MD_ZONE_S z = MotionZoneCompute(c.on, c.x, c.y, c.xl, c.yl);
    EXPECT_EQ(z.crop_x, c.want.crop_x) << c.x;
    EXPECT_EQ(z.crop_y, c.want.crop_y) << c.y;
    EXPECT_EQ(z.crop_w, c.want.crop_w) << c.xl;
    EXPECT_EQ(z.crop_h, c.want.crop_h) << c.yl;
    EXPECT_EQ(z.out_w, c.want.out_w) << c.xl;
    EXPECT_EQ(z.out_h, c.want.out_h) << c.yl;
    EXPECT_LE(z.crop_x + z.crop_w, 640);
    EXPECT_LE(z.crop_y + z.crop_h, 360);
  }
}

TEST_F(MotionTest, EventsRaiseTheAlarmAndStartARecordingUnlessTheHumanFilterSaysNo) {
  Frame a(100), b(100);
  b.block(20, 20, 250);
  struct Case {
    int filter;
    bool event;
  };
  const Case cases[] = {
      {2, true}, {0, false}, {1, true}};  // filter off / on without a human / on with one
  for (const auto& c : cases) {
    mt::top().human_filter = c.filter;
    gMotionAlarm = 0;
    MP4RecordStop();
    MotionDetectCycle(&a.info, &b.info);
    EXPECT_EQ(gMotionAlarm.load(), c.event ? 1 : 0) << c.filter;
    EXPECT_EQ(MP4RecordGetState(), c.event ? 1 : 0) << c.filter;
  }
}

// Switching the door video back to door 1 after a live view changes the whole picture: no alarm
// and no recording until the switch has settled.
TEST_F(MotionTest, TheDoorVideoSwitchIsNoMotion) {
  Frame dark(16), door(100);
  gDeviceState.SystemMainState = 0x201;  // a live view of door 1 has just ended
  gCurrentDoor = 0;
  VexoMDMsgHandle(1);
  ASSERT_EQ(AppTimer(MdDelayTimer).load(), 300);
  MotionDetectCycle(&dark.info, &door.info);
  EXPECT_EQ(gMotionAlarm.load(), 0);
  EXPECT_EQ(MP4RecordGetState(), 0);
  SoftTimerStop(AppTimer(MdDelayTimer));  // 3 s later
  door.block(20, 20, 250);
  Frame still(100);
  MotionDetectCycle(&still.info, &door.info);
  EXPECT_EQ(gMotionAlarm.load(), 1);
  EXPECT_EQ(MP4RecordGetState(), 1);
}

TEST_F(MotionTest, AFailedComparisonIsNoMotion) {
  Frame a(100), b(100);
  b.block(20, 20, 250);
  MotionDetectDeInit();  // the engine refuses: SAD fails
  MotionDetectCycle(&a.info, &b.info);
  EXPECT_EQ(gMotionAlarm.load(), 0);
  EXPECT_EQ(MP4RecordGetState(), 0);
  MotionDetectInit();
}

TEST_F(MotionTest, EventRecordingStopsAfterTenSecondsAndFiveQuiet) {
  Frame a(100), b(100);
  ASSERT_EQ(MP4RecordStart(), 0);
  PostMotionTimer = 0;               // five seconds without motion have passed
  AppTimer(StopRecordTimer) = 6000;  // but the recording is only 5 s old
  MotionDetectCycle(&a.info, &a.info);
  EXPECT_EQ(MP4RecordGetState(), 1);
  AppTimer(StopRecordTimer) = 5499;  // 10 s old
  MotionDetectCycle(&a.info, &a.info);
  EXPECT_EQ(MP4RecordGetState(), 0);
  EXPECT_TRUE(SoftTimerStopped(PostMotionTimer));
  // Motion during a recording re-arms the post-motion time.
  b.block(1, 1, 250);
  ASSERT_EQ(MP4RecordStart(), 0);
  PostMotionTimer = 17;
  MotionDetectCycle(&a.info, &b.info);
  EXPECT_EQ(PostMotionTimer.load(), 500);
}

TEST_F(MotionTest, ContinuousModeKeepsRecording) {
  Frame a(100);
  gAppSettings.SdRecordMode = 1;
  MotionDetectCycle(&a.info, &a.info);
  EXPECT_EQ(MP4RecordGetState(), 1);
  mt::top().card_state = 0;  // no card: no motion recording
  MP4RecordStop();
  MotionDetectCycle(&a.info, &a.info);
  EXPECT_EQ(MP4RecordGetState(), 0);
}

TEST_F(MotionTest, MonitoringSwitch) {
  gDeviceState.SystemMainState = 0x102;  // door 2 rings
  gCurrentDoor = 1;
  VexoMDMsgHandle(1);
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x102);
  EXPECT_EQ(GetMDMsgState(), 1);
  gDeviceState.SystemMainState = 0;  // idle: monitoring door 1 without a time-out
  AppTimer(StateTimer) = 100;
  VexoMDMsgHandle(1);
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0x201);
  EXPECT_EQ(gCurrentDoor.load(), 0);
  EXPECT_TRUE(SoftTimerStopped(AppTimer(StateTimer)));
  EXPECT_EQ(AppTimer(MdDelayTimer).load(), 300);
  EXPECT_EQ(gDeviceState.VideoReady.load(), 1);
  VexoMDMsgHandle(0);
  EXPECT_EQ(GetMDMsgState(), 0);
}

}  // namespace
