// The MP4 recorder: what a file holds, its names, start and stop rules, failures; and a
// motion-started recording of the emulated door station read back with ffprobe.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/settings/app_settings.h"
#include "media/motion/motion_internal.h"
#include "media/osd/osd_canvas.h"
#include "media/record/mp4_file.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_internal.h"
#include "media/video/video_pipeline.h"
#include "media_test_env.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/soc_board.h"

namespace {

namespace fs = std::filesystem;

// A tiny baseline stream: SPS (profile 66, level 31), PPS, an IDR slice and P slices.
std::vector<uint8_t> nal(std::initializer_list<uint8_t> body) {
  std::vector<uint8_t> v = {0, 0, 0, 1};
  v.insert(v.end(), body);
  return v;
}
const std::vector<uint8_t> kSps = nal({0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8});
const std::vector<uint8_t> kPps = nal({0x68, 0xCE, 0x0F, 0xC8});

void write(std::vector<uint8_t> unit, int type) {
  MP4Encoder_WriteH264(unit.data(), uint32_t(unit.size()), type);
}

// The parameter sets and an IDR slice: what a stream opens with.
void write_idr() {
  write(kSps, 7);
  write(kPps, 8);
  write(nal({0x65, 0x88, 0x84, 0x00}), 5);
}

std::vector<fs::path> recordings(const std::string& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root + "/mnt/sdcard/DVR", ec);
       !ec && it != fs::end(it); ++it)
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

class RecorderTest : public mt::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    MP4RecordInit();
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 12;
    t.tm_hour = 8;
    t.tm_min = 0;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    start_ = mktime(&t);
    mt::top().wall = start_;
  }
  void TearDown() override {
    MP4RecordStop();
    MediaTest::TearDown();
  }
  time_t start_ = 0;
};

TEST_F(RecorderTest, AFileStartsWithItsParameterSetsAndAnIdrAndIsRenamedOnClose) {
  ASSERT_EQ(MP4RecordStart(), 0);
  EXPECT_EQ(AppTimer(StopRecordTimer).load(), 6500);
  EXPECT_EQ(PostMotionTimer.load(), 500);
  EXPECT_EQ(MP4RecordStart(), -1);    // already recording
  write(nal({0x41, 0x9A, 0x01}), 1);  // a P slice before the parameter sets is dropped
  write_idr();
  write(nal({0x41, 0x9A, 0x02}), 1);
  write(nal({0x41, 0x9A, 0x03}), 1);
  mt::top().wall = start_ + 65;
  MP4RecordStop();
  EXPECT_EQ(MP4RecordGetState(), 0);
  std::string expected = dev("/mnt/sdcard/DVR/20260512/080009_080114.mp4");
  ASSERT_TRUE(fs::exists(expected));
  MP4_INFO_S info{};
  ASSERT_EQ(Mp4FileProbe(expected.c_str(), &info), 0);
  EXPECT_EQ(info.samples, 3u);
  EXPECT_EQ(info.sync_samples, 1u);
  EXPECT_EQ(info.width, 1280u);  // the main stream's size, not the input's record size
  EXPECT_EQ(info.height, 720u);
  EXPECT_NEAR(info.duration_s, 3 * 0.04, 0.001);
}

TEST_F(RecorderTest, StopWhileIdleOnlyStopsTheTimers) {
  AppTimer(StopRecordTimer) = 100;
  PostMotionTimer = 7;
  MP4RecordStop();
  EXPECT_TRUE(SoftTimerStopped(AppTimer(StopRecordTimer)));
  EXPECT_TRUE(SoftTimerStopped(PostMotionTimer));
  EXPECT_TRUE(recordings(root_).empty());
}

// The process ends on purpose: the open file is finished under its name, and the continuous
// mode's next start, which follows a stop at once, makes no new file.
TEST_F(RecorderTest, ShutdownFinishesTheOpenFileAndStartsNoOther) {
  ASSERT_EQ(MP4RecordStart(), 0);
  write_idr();
  mt::top().wall = start_ + 5;
  MP4RecordShutdown();
  EXPECT_EQ(MP4RecordGetState(), 0);
  EXPECT_EQ(MP4RecordStart(), -1);
  EXPECT_EQ(recordings(root_),
            std::vector<fs::path>{dev("/mnt/sdcard/DVR/20260512/080009_080014.mp4")});
  MP4RecordInit();  // a new run records again
  EXPECT_EQ(MP4RecordStart(), 0);
}

TEST_F(RecorderTest, NoRoomOnTheCardMeansNoFile) {
  mt::top().free_size = -1;
  EXPECT_EQ(MP4RecordStart(), -1);
  EXPECT_EQ(MP4RecordGetState(), 0);
  EXPECT_TRUE(recordings(root_).empty());
}

TEST_F(RecorderTest, AFailedWriteClosesTheFileUnderItsFinalName) {
  ASSERT_EQ(MP4RecordStart(), 0);
  write(kSps, 7);
  write(kPps, 8);
  // The card fills up: writes past 64 KiB fail.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  std::vector<uint8_t> slice = nal({0x65, 0x88});
  slice.resize(4000, 0x5A);
  for (int i = 0; i < 200 && MP4RecordGetState(); ++i) write(slice, 5);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(MP4RecordGetState(), 0);
  auto files = recordings(root_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].filename().string().find('_'), std::string::npos);
  MP4RecordStop();  // the stop timer's later stop finds nothing to close
}

TEST_F(RecorderTest, PullingTheCardMidRecordingKeepsEarlierFiles) {
  ASSERT_EQ(MP4RecordStart(), 0);
  write_idr();
  mt::top().wall = start_ + 10;
  MP4RecordStop();
  ASSERT_EQ(MP4RecordStart(), 0);
  write_idr();
  fs::rename(dev("/mnt/sdcard"), dev("/mnt/card-away"));  // the card leaves the mount point
  write(nal({0x41, 0x9A, 0x02}), 1);
  MP4RecordStop();
  fs::rename(dev("/mnt/card-away"), dev("/mnt/sdcard"));
  MP4_INFO_S info{};
  EXPECT_EQ(Mp4FileProbe(dev("/mnt/sdcard/DVR/20260512/080009_080019.mp4").c_str(), &info), 0);
  EXPECT_EQ(info.samples, 1u);
}

// The clock is set while a recording runs (the first time sync after boot moves it from the
// real-time clock's time): the recording keeps all its video in one file, named with its true
// start and end on the new clock, in the day directory of that start.
TEST_F(RecorderTest, AClockSetDuringARecordingNamesItOnTheNewClock) {
  struct Case {
    time_t boot;    // the clock when the recording starts
    time_t synced;  // what the sync sets it to, 10 s later
    const char* path;
  };
  // start_ is 2026-05-12 08:00:09.
  const Case cases[] = {
      {start_, start_ + 3663, "/mnt/sdcard/DVR/20260512/090102_090122.mp4"},  // an hour on
      {2 * 86400, start_ + 11,  // a real-time clock never set: 1970
       "/mnt/sdcard/DVR/20260512/080010_080030.mp4"},
      {start_ + 57600, start_ + 54011,  // set back over midnight, from 00:00:19 to 23:00:20
       "/mnt/sdcard/DVR/20260512/230010_230030.mp4"},
      {start_, start_ + 11, "/mnt/sdcard/DVR/20260512/080010_080030.mp4"},  // a drift of 1 s
  };
  for (const Case& c : cases) {
    fs::remove_all(dev("/mnt/sdcard/DVR"));
    mt::top().wall = c.boot;
    ASSERT_EQ(MP4RecordStart(), 0);
    write_idr();
    mt::top().wall = c.boot + 10;
    write(nal({0x41, 0x9A, 0x02}), 1);
    ASSERT_EQ(AppSetWallTime(c.synced), 0);
    write(nal({0x41, 0x9A, 0x03}), 1);
    mt::top().wall = c.synced + 10;
    MP4RecordStop();
    auto files = recordings(root_);
    ASSERT_EQ(files.size(), 1u) << c.path;
    EXPECT_EQ(files[0], fs::path(dev(c.path)));
    // The day directory of the clock before the set is not left behind empty.
    int days = 0;
    for (const auto& d : fs::directory_iterator(dev("/mnt/sdcard/DVR"))) days += d.is_directory();
    EXPECT_EQ(days, 1) << c.path;
    MP4_INFO_S info{};
    ASSERT_EQ(Mp4FileProbe(files[0].c_str(), &info), 0) << c.path;
    EXPECT_EQ(info.samples, 3u);
  }
}

TEST_F(RecorderTest, SnapshotNamesUseTheDcimDirectoryAndBmp) {
  RECORD_FILE_NAME_S n{};
  GetRecordFileName(1, &n);
  EXPECT_STREQ(n.dir, "/mnt/sdcard/DCIM/20260512");
  EXPECT_STREQ(n.name, "080009.BMP");
  GetRecordFileName(2, &n);  // other modes do nothing
  EXPECT_STREQ(n.name, "080009.BMP");
}

// The visitor walks into the picture: motion raises the alarm and starts a recording of the main
// stream, which ffprobe reads back with the duration its name says.
TEST_F(RecorderTest, AVisitorStartsARecordingThatFfprobeReads) {
  ASSERT_EQ(OSD_RgnInit(), 0);
  gVideoSize.in_width = 1920;
  gVideoSize.in_height = 1080;
  ASSERT_EQ(VideoInit(), 0);
  AppTimer(MdDelayTimer) = TIMER_STOPPED;
  gMotionAlarm = 0;
  MI_IVE_Create(3);
  auto cycle = [] {
    MI_SYS_ChnPort_t port{E_MI_MODULE_ID_DIVP, 0, 0, 0};
    MI_SYS_BufInfo_t a{}, b{};
    MI_SYS_BUF_HANDLE ha = 0, hb = 0;
    plat::soc::board_video_step(1);
    VencPumpOnce();
    if (MI_SYS_ChnOutputPortGetBuf(&port, &a, &ha) != MI_SUCCESS) return;
    for (int i = 0; i < 3; ++i) {
      plat::soc::board_video_step(1);
      VencPumpOnce();
    }
    if (MI_SYS_ChnOutputPortGetBuf(&port, &b, &hb) == MI_SUCCESS) {
      MotionDetectCycle(&a, &b);
      MI_SYS_ChnOutputPortPutBuf(hb);
    }
    MI_SYS_ChnOutputPortPutBuf(ha);
  };
  for (int i = 0; i < 5; ++i) cycle();  // an empty doorway: no motion
  EXPECT_EQ(gMotionAlarm.load(), 0);
  EXPECT_EQ(MP4RecordGetState(), 0);
  plat::soc::board_set_visitor(true);
  for (int i = 0; i < 5 && !MP4RecordGetState(); ++i) cycle();
  EXPECT_EQ(gMotionAlarm.load(), 1);
  ASSERT_EQ(MP4RecordGetState(), 1);
  for (int i = 0; i < 100; ++i) {  // four seconds of video
    plat::soc::board_video_step(1);
    VencPumpOnce();
  }
  mt::top().wall = start_ + 4;
  MP4RecordStop();
  plat::soc::board_set_visitor(false);
  MI_IVE_Destroy(3);
  VideoDeInit();
  auto files = recordings(root_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "080009_080013.mp4");
  if (!mt::have_program("ffprobe")) return;
  std::string f = files[0].string();
  EXPECT_EQ(mt::probe(f, "codec_name"), "h264");
  EXPECT_EQ(mt::probe(f, "width"), "1280");
  std::string dur;
  mt::run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + f + "'", &dur);
  EXPECT_NEAR(std::stod(dur.empty() ? "0" : dur), 4.0, 1.0);
  std::string errs;
  EXPECT_EQ(mt::run("ffmpeg -v error -xerror -i '" + f + "' -f null - 2>&1", &errs), 0) << errs;
}

}  // namespace
