// The video pipeline on the emulated SoC: set-up order and values, geometry, format changes, the
// pump's gating, and the streams and snapshots it produces, checked with ffprobe.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/device_state.h"
#include "media/osd/osd_canvas.h"
#include "media/osd/osd_icon.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_internal.h"
#include "media/video/video_pipeline.h"
#include "media_test_env.h"
#include "platform/board/runner.h"
#include "platform/soc/soc_board.h"
#include "platform/soc/soc_trace.h"

namespace {

using plat::soc::trace_lines;

// The fixture sets the sizes but leaves VideoInit to the tests, so that a test can change
// gVideoSize or the encoder stub first. TearDown takes the pipeline down even if the test built
// none.
class PipelineTest : public mt::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_EQ(OSD_RgnInit(), 0);
    // These globals are overwritten by other tests, so they are set each time. Codes 4, 2 and 4
    // give 1920x1080 input and record sizes at 25 fps, as in the first row of the geometry table.
    gVideoFmtCode[0] = 4;
    gVideoFmtCode[2] = 2;
    gVideoFmtCode[4] = 4;
    SetVideoDynamicsInfo(0);
    // From here the trace holds only the test's own calls, which the exact comparison of
    // VideoInit's call list depends on.
    plat::soc::trace_clear();
  }
  void TearDown() override {
    VideoDeInit();
    gMqttOnline = 0;
    MediaTest::TearDown();
  }
  // Steps the picture and pumps until nothing is left.
  void pump_frames(int n) {
    for (int i = 0; i < n; ++i) {
      plat::soc::board_video_step(1);
      VencPumpOnce();
    }
  }
  // Joins one channel's payloads in the order they were handed over, which gives a raw stream for
  // ffprobe. A file of the same name is replaced, and the stream is closed on return, before a
  // caller probes the file.
  std::string dump(int channel, const std::string& name) {
    std::string path = root_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    for (auto& fr : mt::frames())
      if (fr.channel == channel)
        f.write(reinterpret_cast<const char*>(fr.data.data()), std::streamsize(fr.data.size()));
    return path;
  }
};

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(PipelineTest, VideoInitBuildsThePipelineInOrderWithThePartsValues) {
  ASSERT_EQ(VideoInit(), 0);
  const std::vector<std::string> expected = {
      "MI_VIF_SetDevAttr 0 intf=0 work=0 hdr=0 edge=0 seq=2 order=0",
      "MI_VIF_EnableDev 0",
      "MI_VIF_SetChnPortAttr 0 0 cap=(0,0,1920,1080) dst=1920x1080 sel=3 scan=0 fmt=0 rate=0",
      "MI_SYS_SetChnOutputPortDepth 6.0.0.0 0/6",
      "MI_VIF_EnableChnPort 0 0",
      "MI_SNR_SetOrien 0 0 0",
      "MI_VPE_SetChannelRotation 0 0",
      "MI_VPE_SetChannelParam 0 hdr=0",
      "MI_VPE_CreateChannel 0 1920x1080 fmt=0 mode=24 hdr=0 snr=0 rot=0",
      "MI_VPE_StartChannel 0",
      "MI_SYS_BindChnPort2 6.0.0.0->7.0.0.0 25->25 type=4 param=0",
      // main stream
      "MI_VPE_GetPortMode 0 0",
      "MI_VPE_SetPortMode 0 0 1280x720 fmt=11 comp=0",
      "MI_SYS_SetChnOutputPortDepth 7.0.0.0 1/5",
      "MI_VPE_EnablePort 0 0",
      "MI_VENC_CreateChn 0 type=2 1280x720 max=1280x720 profile=0 bframes=2 rc=4 gop=50 fps=25/1 "
      "iqp=25 pqp=30 "
      "maxbr=0 qp=0-0 q=0",
      "MI_VENC_GetChnDevid 0",
      "MI_VENC_GetChnDevid 0",
      "MI_VENC_SetInputSourceConfig 0 0",
      "MI_VENC_StartRecvPic 0",
      "MI_SYS_BindChnPort2 7.0.0.0->2.0.0.0 25->25 type=1 param=0",
      // sub stream
      "MI_VPE_GetPortMode 0 1",
      "MI_VPE_SetPortMode 0 1 640x360 fmt=11 comp=0",
      "MI_SYS_SetChnOutputPortDepth 7.0.0.1 1/5",
      "MI_VPE_EnablePort 0 1",
      "MI_VENC_CreateChn 1 type=2 640x360 max=640x360 profile=0 bframes=2 rc=2 gop=50 fps=25/1 "
      "iqp=0 pqp=0 "
      "maxbr=512 qp=12-34 q=0",
      "MI_VENC_GetChnDevid 1",
      "MI_VENC_GetChnDevid 1",
      "MI_VENC_SetInputSourceConfig 1 0",
      "MI_VENC_StartRecvPic 1",
      "MI_SYS_BindChnPort2 7.0.0.1->2.0.1.0 25->25 type=1 param=0",
      // snapshots
      "MI_VPE_GetPortMode 0 2",
      "MI_VPE_SetPortMode 0 2 640x360 fmt=11 comp=0",
      "MI_SYS_SetChnOutputPortDepth 7.0.0.2 1/5",
      "MI_VPE_EnablePort 0 2",
      "MI_VENC_CreateChn 2 type=4 640x360 max=640x360 profile=0 bframes=0 rc=7 gop=0 fps=25/1 "
      "iqp=0 pqp=0 "
      "maxbr=0 qp=0-0 q=90",
      "MI_VENC_GetJpegParam 2",
      "MI_VENC_SetJpegParam 2 q=90",
      "MI_VENC_GetChnDevid 2",
      "MI_VENC_GetChnDevid 2",
      "MI_VENC_SetInputSourceConfig 2 0",
      "MI_VENC_StartRecvPic 2",
      "MI_SYS_BindChnPort2 7.0.0.2->2.8.2.0 25->10 type=1 param=0",
      // analysis scaler
      "MI_DIVP_CreateChn 0 max=640x360 crop=(0,0,640,360) tnr=0 di=0 rot=0 mirror=0/0",
      "MI_DIVP_SetOutputPortAttr 0 480x288 fmt=11 comp=0",
      "MI_SYS_SetChnOutputPortDepth 12.0.0.0 2/5",
      "MI_SYS_BindChnPort2 7.0.0.1->12.0.0.0 25->25 type=1 param=0",
      "MI_DIVP_StartChn 0",
  };
  EXPECT_EQ(trace_lines(), expected);
  // Building the pipeline arms the motion delay of 300 ticks, 3 s, so that the new picture is not
  // taken for motion.
  EXPECT_EQ(AppTimer(MdDelayTimer).load(), 300);
}

TEST_F(PipelineTest, StandardDefinitionCapturesFromX20AndHalvesTheRate) {
  // Overrides the size SetUp derived, which VideoInit then builds from. The capture window starts
  // at column 20 and is 694 wide, so it ends at 714, inside the 720 columns.
  gVideoSize.in_width = 720;
  gVideoSize.in_height = 288;
  ASSERT_EQ(VideoInit(), 0);
  auto lines = trace_lines();
  EXPECT_TRUE(has_line(lines, "MI_VIF_SetChnPortAttr 0 0 cap=(20,0,694,288) dst=694x288"));
  EXPECT_TRUE(has_line(lines, "MI_SYS_BindChnPort2 6.0.0.0->7.0.0.0 50->25 type=4"));
}

TEST(VideoGeometry, InputAndRecordSizesFollowTheFormatCodes) {
  // The codes in, rec and rate go to gVideoFmtCode 0, 2 and 4; the columns after type are the
  // expected results. Record code 2 gives 1920x1080 in the first row, but the 1280x720 input of
  // the second row brings it down to 1280x720.
  struct Case {
    uint8_t in, rec, rate;
    int type;
    uint16_t iw, ih, rw, rh;
    uint8_t fps;
  };
  const Case cases[] = {
      {4, 2, 4, 0, 1920, 1080, 1920, 1080, 25},  // start-up presets
      {0, 2, 4, 0, 1280, 720, 1280, 720, 25},    // 720p input caps the record size
      {3, 0, 4, 0, 1280, 720, 640, 480, 25},    {1, 2, 4, 0, 960, 288, 640, 480, 25},
      {6, 1, 2, 1, 1920, 240, 640, 480, 15},     // a non-zero type takes the rate table
      {4, 9, 4, 0, 1920, 1080, 1920, 1080, 25},  // no record size yet: the input's
  };
  for (const auto& c : cases) {
    gVideoFmtCode[0] = c.in;
    gVideoFmtCode[2] = c.rec;
    gVideoFmtCode[4] = c.rate;
    SetVideoDynamicsInfo(c.type);
    EXPECT_EQ(gVideoSize.in_width, c.iw) << int(c.in);
    EXPECT_EQ(gVideoSize.in_height, c.ih) << int(c.in);
    EXPECT_EQ(gVideoSize.rec_width, c.rw) << int(c.in);
    EXPECT_EQ(gVideoSize.rec_height, c.rh) << int(c.in);
    EXPECT_EQ(gVideoSize.fps, c.fps) << int(c.in);
  }
  // No row above gives a width of 1234, so finding it unchanged shows that nothing was stored for
  // the unknown code.
  gVideoSize.in_width = 1234;
  gVideoFmtCode[0] = 7;  // no input size: nothing is stored
  SetVideoDynamicsInfo(0);
  EXPECT_EQ(gVideoSize.in_width, 1234);
}

TEST_F(PipelineTest, FormatChangesReprogrammeAndRebuildOnlyOnANewSize) {
  ASSERT_EQ(VideoInit(), 0);
  // 0x0B is size 3 with the lock bit (8) set, and rate and sub-standard 0. Below, 0x1B has rate 1,
  // 0x4B has sub-standard 1 with the rate back at 0, and 0x0A has size 2.
  mt::set_receiver_status(
      0x0B);  // locked 1920x1080 at 25: the first locked poll programmes the receiver
  SensorFmtPoll();
  EXPECT_EQ(mt::receiver_mode_sets(), 1);
  // The trace is not cleared again after this. The check for no destroy after 0x4B therefore
  // proves that the single destroy counted at the end belongs to the size change.
  plat::soc::trace_clear();
  mt::set_receiver_status(0x1B);  // the rate alone changes: no new word (rate is not in it)
  SensorFmtPoll();
  EXPECT_EQ(mt::receiver_mode_sets(), 1);
  EXPECT_EQ(gVideoSize.fps, 30);
  mt::set_receiver_status(0x4B);  // another sub-standard, same size: re-programme without a rebuild
  SensorFmtPoll();
  EXPECT_EQ(mt::receiver_mode_sets(), 2);
  EXPECT_FALSE(has_line(trace_lines(), "MI_VPE_DestroyChannel"));
  mt::set_receiver_status(0x0A);  // 1280x720: one rebuild
  SensorFmtPoll();
  EXPECT_EQ(mt::receiver_mode_sets(), 3);
  int destroys = 0;
  for (auto& l : trace_lines()) destroys += l.rfind("MI_VPE_DestroyChannel", 0) == 0;
  EXPECT_EQ(destroys, 1);
  EXPECT_TRUE(has_line(trace_lines(), "MI_VPE_CreateChannel 0 1280x720"));
  EXPECT_EQ(gVideoSize.in_width, 1280);
}

TEST_F(PipelineTest, ElevenUnlockedPollsResetTheReceiver) {
  mt::set_receiver_status(0x03);  // no lock
  for (int i = 0; i < 10; ++i) SensorFmtPoll();
  EXPECT_EQ(mt::receiver_resets(), 0);
  EXPECT_EQ(GetVideoLoss(), 10);
  // The eleventh poll crosses the limit: it resets the receiver and also puts the loss count back
  // to 0, so counting starts afresh.
  SensorFmtPoll();
  EXPECT_EQ(mt::receiver_resets(), 1);
  EXPECT_EQ(GetVideoLoss(), 0);
}

TEST(AnnexB, SplitFindsEveryUnitAndTheLengthsAddUp) {
  // Four units of 8, 6, 5 and 12 bytes, start codes included, 31 in all. The third has the short
  // start code 00 00 01; the 00 00 03 near the end is payload and must not split the last unit.
  // The type is the low five bits of the byte after the start code: 0x67 gives 7, 0x65 gives 5.
  const std::vector<uint8_t> pack = {0, 0,    0, 1, 0x67, 1, 2, 3,    0, 0, 0, 1, 0x68, 9, 0, 0,
                                     1, 0x06, 5, 0, 0,    0, 1, 0x65, 7, 7, 7, 0, 0,    3, 7};
  auto units = SplitAnnexB(pack.data(), uint32_t(pack.size()));
  ASSERT_EQ(units.size(), 4u);
  std::vector<int> types, codes;
  uint32_t sum = 0;
  for (auto& u : units)
    types.push_back(u.type), codes.push_back(int(u.start_code)), sum += u.length;
  EXPECT_EQ(types, (std::vector<int>{7, 8, 6, 5}));
  EXPECT_EQ(codes, (std::vector<int>{4, 4, 3, 4}));
  EXPECT_EQ(sum, pack.size());
  EXPECT_TRUE(SplitAnnexB(pack.data(), 3).empty());
}

TEST_F(PipelineTest, LiveFramesReachTheRingBufferOnlyWhenAllowed) {
  // Only the routing of frames is tested here, not their content. The switch belongs to the board
  // and is turned off again at the end, because other tests decode the streams.
  plat::soc::board_set_encoder_stub(true);
  ASSERT_EQ(VideoInit(), 0);
  struct Case {
    int online;
    int ready;
    uint16_t timer;
    bool live;
  };
  // Live frames need the online flag, VideoReady and a VideoStartTimer that is stopped or has run
  // down to 0; at 150 it is still counting. Each refused row differs from the first in one value,
  // so each condition is shown to count by itself.
  const Case cases[] = {
      {1, 1, TIMER_STOPPED, true},  {1, 1, 0, true},    {0, 1, TIMER_STOPPED, false},
      {1, 0, TIMER_STOPPED, false}, {1, 1, 150, false},
  };
  for (const auto& c : cases) {
    gMqttOnline = c.online;
    gDeviceState.VideoReady = uint8_t(c.ready);
    AppTimer(VideoStartTimer) = c.timer;
    mt::frames_clear();
    pump_frames(3);
    auto frames = mt::frames();
    EXPECT_EQ(!frames.empty(), c.live) << c.online << c.ready << c.timer;
    for (auto& f : frames) EXPECT_TRUE(f.channel == 0 || f.channel == 1);  // never the JPEG channel
  }
  plat::soc::board_set_encoder_stub(false);
}

TEST_F(PipelineTest, OneJpegPerRequestAtTheConfiguredSize) {
  ASSERT_EQ(VideoInit(), 0);
  CapturePicture(0);
  EXPECT_EQ(AppTimer(CaptureTimer).load(), 10);
  gCaptureRequest = 1;  // the tick thread's part when CaptureTimer runs out
  std::string snap = dev("/dev/demo_snapshot.jpg");
  // A step need not bring a JPEG, as channel 2 is bound at 25->10, so up to six are tried. The
  // loop ends once the request flag is cleared.
  for (int i = 0; i < 6 && gCaptureRequest; ++i) pump_frames(1);
  EXPECT_EQ(gCaptureRequest.load(), 0);
  ASSERT_TRUE(std::ifstream(snap).good());
  auto first = std::filesystem::last_write_time(snap);
  pump_frames(5);  // no request: no further file
  EXPECT_EQ(std::filesystem::last_write_time(snap), first);
  EXPECT_EQ(mt::top().saved_images.load(), 1);
  if (mt::have_program("ffprobe")) {
    EXPECT_EQ(mt::probe(snap, "width"), "640");
    EXPECT_EQ(mt::probe(snap, "height"), "360");
  }
}

TEST_F(PipelineTest, MainAndSubStreamsDecodeAtTheirSizeRateAndGop) {
  if (!mt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  gMqttOnline = 1;
  gDeviceState.VideoReady = 1;
  ASSERT_EQ(VideoInit(), 0);
  // With a GOP of 50 the third key frame is frame 100, so at least 101 frames are needed to see
  // it.
  pump_frames(102);
  for (int ch : {0, 1}) {
    std::string file = dump(ch, ch == 0 ? "main.h264" : "sub.h264");
    EXPECT_EQ(mt::probe(file, "width"), ch == 0 ? "1280" : "640");
    EXPECT_EQ(mt::probe(file, "height"), ch == 0 ? "720" : "360");
    std::string keys, errs;
    mt::run("ffprobe -v error -framerate 25 -show_entries frame=key_frame -of csv=p=0 '" + file +
                "' 2>&1",
            &keys);
    // A key frame is stored as its index n, any other as -1 - n, which is negative even for frame
    // 0. The digits 1, 0, 0 become 0, -2, -3, and the filter below keeps only the 0.
    std::vector<int> key_at;
    int n = 0;
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == '0' || keys[i] == '1') key_at.push_back(keys[i] == '1' ? n++ : -1 - n++);
    std::vector<int> idr;
    for (int k : key_at)
      if (k >= 0) idr.push_back(k);
    EXPECT_GE(n, 100) << ch;
    EXPECT_EQ(idr, (std::vector<int>{0, 50, 100})) << ch;  // GOP 50
    EXPECT_EQ(mt::run("ffmpeg -v error -xerror -i '" + file + "' -f null - 2>&1", &errs), 0)
        << errs;
    EXPECT_TRUE(errs.empty()) << errs;
  }
  for (auto& f : mt::frames()) {
    // Byte 4 is the unit header after a four-byte start code; 0x67 & 0x1F is 7, an SPS. The size
    // check keeps a shorter frame from being read past its end.
    bool idr = f.data.size() > 4 && (f.data[4] & 0x1F) == 7;  // an I frame starts with its SPS
    EXPECT_EQ(f.type, idr ? 1u : 0u);
  }
}

TEST_F(PipelineTest, TimeStampOnSnapshotsSecondsApartDiffers) {
  if (!mt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  ASSERT_EQ(VideoInit(), 0);
  OSD_TimeStampInit();  // the stamp thread redraws regions 4 and 5 every second
  auto lines = trace_lines();
  EXPECT_TRUE(has_line(lines, "MI_RGN_Create 4 type=0 fmt=1 600x40"));
  EXPECT_TRUE(has_line(lines, "MI_RGN_Create 5 type=0 fmt=1 200x40"));
  EXPECT_TRUE(
      has_line(lines, "MI_RGN_AttachToChn 4 mod=0 dev=0 chn=0 port=0 show=1 (20,10) layer=100"));
  EXPECT_TRUE(
      has_line(lines, "MI_RGN_AttachToChn 5 mod=0 dev=0 chn=0 port=1 show=1 (6,4) layer=100"));
  EXPECT_TRUE(
      has_line(lines, "MI_RGN_AttachToChn 5 mod=0 dev=0 chn=0 port=2 show=1 (6,4) layer=100"));
  std::vector<std::string> crops;
  for (int shot = 0; shot < 2; ++shot) {
    // Real waiting is needed, since the stamp is redrawn by its own thread and not by the pump.
    std::this_thread::sleep_for(std::chrono::milliseconds(shot == 0 ? 1300 : 2100));
    CapturePicture(0);
    gCaptureRequest = 1;
    for (int i = 0; i < 6 && gCaptureRequest; ++i) pump_frames(1);
    std::string out, blank;
    // The small stamp sits at (6, 4) on the 640x360 snapshot: 19 glyphs of 8x16 from (7, 5).
    mt::run("ffmpeg -v error -i '" + dev("/dev/demo_snapshot.jpg") +
                "' -vf crop=160:18:6:4,format=gray -f rawvideo - 2>/dev/null | md5sum",
            &out);
    crops.push_back(out);
  }
  EXPECT_NE(crops[0], crops[1]);
}

TEST_F(PipelineTest, EveryReceiverFormatGivesTheSameTwoStreams) {
  if (!mt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  gMqttOnline = 1;
  gDeviceState.VideoReady = 1;
  const std::pair<uint16_t, uint16_t> formats[] = {
      {720, 240}, {720, 288}, {1280, 720}, {1920, 1080}};
  for (auto [w, h] : formats) {
    gVideoSize.in_width = w;
    gVideoSize.in_height = h;
    ASSERT_EQ(VideoInit(), 0) << w << "x" << h;
    mt::frames_clear();
    pump_frames(8);
    for (int ch : {0, 1}) {
      std::string file = dump(ch, "fmt.h264");
      EXPECT_EQ(mt::probe(file, "width"), ch == 0 ? "1280" : "640") << w << "x" << h;
      EXPECT_EQ(mt::probe(file, "height"), ch == 0 ? "720" : "360") << w << "x" << h;
    }
    // The pipeline is taken down before the next round builds it at another size. After the last
    // round TearDown calls VideoDeInit again, so it has to accept a pipeline that is already gone.
    VideoDeInit();
  }
}

// A rebuild while the pump runs on its own thread: the pump stays out of the encoder until it is
// done.
TEST_F(PipelineTest, RebuildWhileThePumpRuns) {
  plat::soc::board_set_encoder_stub(true);
  gMqttOnline = 1;
  gDeviceState.VideoReady = 1;
  ASSERT_EQ(VideoInit(), 0);
  gVencThreadRun = 1;
  std::atomic<bool> feeding{true};
  std::thread pump(venc_channel_func, nullptr);
  std::thread feeder([&] {
    while (feeding) {
      plat::soc::board_video_step(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The rebuilds run on the test's thread while the pump and the feeder carry on, so they can fall
  // at any point of the pump's work. A deadlock would show as a hang here or in the join.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    VideoReInit();
  }
  mt::frames_clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Both threads are joined before the test ends: destroying a joinable std::thread terminates the
  // process, and TearDown's VideoDeInit must not run while they still use the pipeline.
  feeding = false;
  feeder.join();
  gVencThreadRun = 0;
  pump.join();
  EXPECT_FALSE(mt::frames().empty());  // frames flow again after the rebuilds
  plat::soc::board_set_encoder_stub(false);
}

TEST_F(PipelineTest, SnapshotToTheCardGoesToTheDayDirectory) {
  ASSERT_EQ(VideoInit(), 0);
  // The file name depends on the time, and the test asks for it only after the picture was
  // written. A fixed clock keeps the two names equal even if a second passes in between.
  mt::top().wall = 1778572809;  // a fixed local time
  CapturePicture(1);
  gCaptureRequest = 1;
  for (int i = 0; i < 6 && gCaptureRequest; ++i) pump_frames(1);
  RECORD_FILE_NAME_S n{};
  GetRecordFileName(1, &n);
  EXPECT_TRUE(std::filesystem::exists(dev(std::string(n.dir) + "/" + n.name)))
      << n.dir << "/" << n.name;
}

TEST_F(PipelineTest, SysInitStartsTheMediaInOrder) {
  // Commands and SoC calls are logged separately. Clearing both removes what SetUp left, so that
  // index 0 is the first entry SysInit made.
  plat::run_clear_history();
  plat::soc::trace_clear();
  ASSERT_EQ(SysInit(), 0);
  SysThreadsStop();
  auto hist = plat::run_history();
  // An ASSERT, because the test must stop here if entries are missing: the indexing below would
  // read past the end.
  ASSERT_GE(hist.size(), 2u);
  EXPECT_EQ(hist[0], "rm /OTABurnStart");
  EXPECT_EQ(hist[1], "insmod /customer/ko/nvp6124b.ko chmap=1");
  std::vector<std::string> want = {"MI_SYS_Init", "MI_SNR_SetRes 0 0", "MI_SNR_Enable 0"};
  auto lines = trace_lines();
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), want);
  EXPECT_EQ(gVideoSize.in_width, 1920);
  EXPECT_EQ(gVideoSize.in_height, 1080);
  EXPECT_EQ(gVideoSize.fps, 25);
  EXPECT_EQ(gVideoFmtCode[0], 4);
  EXPECT_EQ(gVideoFmtCode[2], 2);
  EXPECT_EQ(gVideoFmtCode[4], 4);
}

}  // namespace
