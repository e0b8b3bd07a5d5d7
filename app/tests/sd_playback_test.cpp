// SD-card playback: the month and day listings of recordings the recorder wrote, playback of a
// real 1280x720 recording to a stand-in receiver checked with ffprobe and ffmpeg, the first
// sample for a play time, a stop during a file change, and the sample conversion to Annex B.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "app/sdcard/sample_annexb.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_playback.h"
#include "app/startup/layer_hooks.h"
#include "app/system/system_services.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/stream_storage/ss_playback.h"
#include "media/record/mp4_recorder.h"
#include "sd_test_env.h"

namespace {

// The stand-in receiver: every frame the sender hands to the transfer module, kept.
struct FRAME_S {
  int client;
  bool video;
  uint32_t codec, type;
  uint64_t ts;
  std::vector<uint8_t> data;
};
std::mutex g_mu;
std::vector<FRAME_S> g_frames;
std::function<void(const FRAME_S&)> g_on_frame;

int keep(FRAME_S f) {
  std::function<void(const FRAME_S&)> hook;
  {
    std::lock_guard lock(g_mu);
    g_frames.push_back(f);
    hook = g_on_frame;
  }
  if (hook) hook(f);
  return 0;
}
const PLAYBACK_SINK_S kReceiver = {
    [](int client, TRANSFER_VIDEO_FRAME_S* v) {
      return keep({client, true, v->video_codec, v->video_frame_type, v->timestamp,
                   std::vector<uint8_t>(v->p_video_buf, v->p_video_buf + v->buf_len)});
    },
    [](int client, TRANSFER_AUDIO_FRAME_S* a) {
      return keep({client, false, a->audio_codec, 0, a->timestamp,
                   std::vector<uint8_t>(a->p_audio_buf, a->p_audio_buf + a->buf_len)});
    }};

std::vector<FRAME_S> frames(bool video) {
  std::lock_guard lock(g_mu);
  std::vector<FRAME_S> out;
  for (const auto& f : g_frames)
    if (f.video == video) out.push_back(f);
  return out;
}

// The NAL units of an Annex B stream, each behind a 4-byte start code as the pump gives them.
std::vector<std::vector<uint8_t>> nal_units(const std::string& stream) {
  std::vector<std::vector<uint8_t>> out;
  const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
  const size_t n = stream.size();
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= n; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > starts[k] && b[end - 1] == 0) --end;  // a 4-byte start code's leading zero
    std::vector<uint8_t> u = {0, 0, 0, 1};
    u.insert(u.end(), b + starts[k], b + end);
    out.push_back(std::move(u));
  }
  return out;
}

class SdPlaybackTest : public SdTest {
 protected:
  static inline std::string stream_;  // two seconds of 1280x720 H.264 at 25 frames/s
  static void SetUpTestSuite() {
    stream_ = sdt::run(
        "ffmpeg -v error -f lavfi -i testsrc=size=1280x720:rate=25 -frames:v 50 -c:v libx264 "
        "-preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p -f h264 - 2>/dev/null");
  }
  void SetUp() override {
    SdTest::SetUp();
    if (stream_.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
    ASSERT_EQ(mount_card(), 0);
    RegisterLayerHooks();
    MP4RecordInit();
    {
      std::lock_guard lock(g_mu);
      g_frames.clear();
      g_on_frame = nullptr;
    }
    PlaybackSetSink(&kReceiver);
  }
  void TearDown() override {
    StopPlayback();
    MP4RecordStop();
    PlaybackSetSink(nullptr);
    SysCtlSetServices(nullptr);
    SdTest::TearDown();
  }
  // A recording of the recorder from `start` local time on, two seconds long; left open when
  // `close` is false.
  void record(time_t start, bool close = true) {
    sdt::g_wall = start;
    ASSERT_EQ(MP4RecordStart(), 0);
    for (auto& u : nal_units(stream_))
      MP4Encoder_WriteH264(u.data(), uint32_t(u.size()), u[4] & 0x1F);
    sdt::g_wall = start + 2;
    if (close) MP4RecordStop();
  }
  // A file made by ffmpeg: `frames` frames of 160x120 at 25 frames/s with 8 kHz PCM beside them.
  void ffmpeg_file(const std::string& device_path, int frames) {
    std::filesystem::create_directories(std::filesystem::path(dev(device_path)).parent_path());
    sdt::run(
        "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=8000 -frames:v " +
        std::to_string(frames) + " -t " + std::to_string(frames / 25.0) +
        " -c:v libx264 -preset ultrafast -bf 0 -g 50 -c:a pcm_s16le -ac 1 -f mov '" +
        dev(device_path) + "'");
    ASSERT_TRUE(exists(device_path)) << device_path;
  }
  uint32_t list_day(int y, int m, int d, P2P_PB_DAY_LIST_S** out = nullptr) {
    TRANS_EVENT_PB_DAY_QUERY_S q{0, uint32_t(y), uint32_t(m), uint32_t(d), nullptr};
    SeekFileInfoByDate(&q);
    EXPECT_NE(q.list, nullptr);
    const uint32_t n = q.list ? q.list->count : 0;
    if (out)
      *out = q.list;
    else
      std::free(q.list);
    return n;
  }
  // ffprobe's "codec,width,height,frames" of the video frames the receiver got, as one stream.
  std::string probe(const std::vector<FRAME_S>& video) {
    const std::string out = root_ + "/playback.h264";
    {
      std::ofstream f(out, std::ios::binary);
      for (const auto& v : video)
        f.write(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    }
    return sdt::run(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
        out + "'");
  }
  static bool wait_idle() {
    for (int i = 0; i < 60000 && GetPlaybackStatus(); ++i) usleep(500);
    return GetPlaybackStatus() == 0;
  }
};

const P2P_PB_DAY_ENTRY_S& entry(const P2P_PB_DAY_LIST_S* l, uint32_t i) {
  return reinterpret_cast<const P2P_PB_DAY_ENTRY_S*>(reinterpret_cast<const uint8_t*>(l) + 4)[i];
}

TEST_F(SdPlaybackTest, ListingsComeFromTheRecordersFilesAndLeaveOutAnOpenOne) {
  record(sdt::local(2026, 5, 12, 8, 0, 9));
  record(sdt::local(2026, 5, 12, 8, 1, 0));
  record(sdt::local(2026, 5, 12, 8, 2, 0), false);  // still being recorded: 080200.mp4
  for (const char* d : {"20260502", "20260531", "20260612", "2026051x"})
    std::filesystem::create_directories(dev("/mnt/sdcard/DVR/") + d);
  card_file("/mnt/sdcard/DVR/20260513");  // a file, not a day
  for (const char* name : {"090000_090159.mp4", "091000_091200.mp4", "092000_091900.mp4",
                           "093000_093010.txt", "235950_000040.mp4"})
    card_file(std::string("/mnt/sdcard/DVR/20260512/") + name);

  TRANS_EVENT_PB_MONTH_QUERY_S month{0, 2026, 5, 0};
  SeekFileByMonth(&month);
  EXPECT_EQ(month.day_mask, (1u << 2) | (1u << 12) | (1u << 31));

  gLocalTimeOffset.store(3600);  // the clock runs an hour ahead of UTC
  P2P_PB_DAY_LIST_S* list = nullptr;
  // The two closed ones, the 119 s one and the 50 s one over midnight, which ends the next day.
  ASSERT_EQ(list_day(2026, 5, 12, &list), 4u);
  EXPECT_EQ(entry(list, 0).start_time, uint32_t(sdt::local(2026, 5, 12, 8, 0, 9) - 3600));
  EXPECT_EQ(entry(list, 0).end_time, uint32_t(sdt::local(2026, 5, 12, 8, 0, 11) - 3600));
  EXPECT_EQ(entry(list, 1).start_time, uint32_t(sdt::local(2026, 5, 12, 8, 1, 0) - 3600));
  EXPECT_EQ(entry(list, 2).start_time, uint32_t(sdt::local(2026, 5, 12, 9, 0, 0) - 3600));
  EXPECT_EQ(entry(list, 2).reserved, 0u);
  EXPECT_EQ(entry(list, 3).start_time, uint32_t(sdt::local(2026, 5, 12, 23, 59, 50) - 3600));
  EXPECT_EQ(entry(list, 3).end_time, uint32_t(sdt::local(2026, 5, 13, 0, 0, 40) - 3600));
  std::free(list);
  EXPECT_EQ(list_day(2026, 5, 14), 0u);
  EXPECT_EQ(list_day(2026, 13, 1), 0u);
}

TEST_F(SdPlaybackTest, APlaybackSendsWhatFfprobeDecodesAt1280x720ThenTheNextFile) {
  const time_t a = sdt::local(2026, 5, 12, 8, 0, 9), b = sdt::local(2026, 5, 12, 8, 1, 0);
  record(a);
  record(b);
  ASSERT_EQ(list_day(2026, 5, 12), 2u);
  EXPECT_EQ(StartPlayback(uint32_t(a) + 100, uint32_t(a) + 100, uint32_t(a) + 102, 3), -1);
  ASSERT_EQ(StartPlayback(uint32_t(a), uint32_t(a), uint32_t(a) + 2, 3), 0);
  EXPECT_EQ(list_day(2026, 5, 13), 0u);  // a new query does not take the playing list away
  ASSERT_TRUE(wait_idle());

  auto video = frames(true);
  ASSERT_EQ(video.size(), 100u);
  EXPECT_TRUE(frames(false).empty());  // the recorder writes no audio track
  EXPECT_EQ(video[0].client, 3);
  EXPECT_EQ(video[0].codec, 2u);
  EXPECT_EQ(video[0].type, 1u);
  EXPECT_EQ(video[0].data[4] & 0x1F, 7);  // a key frame starts with its SPS
  EXPECT_EQ(video[1].type, 0u);
  EXPECT_EQ(video[0].ts, uint64_t(a) * 1000 + 40);
  EXPECT_EQ(video[50].ts, uint64_t(b) * 1000 + 40);  // then the day's next recording
  EXPECT_EQ(video[50].type, 1u);

  EXPECT_EQ(probe(video), "h264,1280,720,100\n");
  EXPECT_EQ(sdt::run("ffmpeg -v error -i '" + root_ + "/playback.h264' -f null - 2>&1"), "");
}

// The first recording after boot runs over the first time sync, which sets the clock from the
// real-time clock's time an hour on: the phone's day list still offers it, and it plays.
TEST_F(SdPlaybackTest, ARecordingOverTheFirstTimeSyncIsListedAndPlays) {
  static const SYSCTL_SERVICES_S kCloudTime = {
      [](int32_t* utc, int32_t* zone) {
        *zone = 3600;
        *utc = int32_t(sdt::local(2026, 5, 12, 11, 7, 26) - 3600);
        return 0;
      },
      [](uint32_t, int32_t* dls) { return *dls = 0, 0; },
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  SysCtlSetServices(&kCloudTime);
  const auto units = nal_units(stream_);
  sdt::g_wall = sdt::local(2026, 5, 12, 10, 6, 14);
  ASSERT_EQ(MP4RecordStart(), 0);
  for (size_t i = 0; i < units.size(); ++i) {
    auto u = units[i];
    if (i == units.size() / 2) {
      sdt::g_wall += 1;
      ASSERT_EQ(IPC_APP_Sync_Utc_Time(), 0);
    }
    MP4Encoder_WriteH264(u.data(), uint32_t(u.size()), u[4] & 0x1F);
  }
  sdt::g_wall += 1;
  MP4RecordStop();

  P2P_PB_DAY_LIST_S* list = nullptr;
  ASSERT_EQ(list_day(2026, 5, 12, &list), 1u);
  const uint32_t start = entry(list, 0).start_time, end = entry(list, 0).end_time;
  std::free(list);
  EXPECT_EQ(start, uint32_t(sdt::local(2026, 5, 12, 11, 7, 25) - 3600));
  EXPECT_EQ(end, uint32_t(sdt::local(2026, 5, 12, 11, 7, 27) - 3600));
  ASSERT_EQ(StartPlayback(start, start, end, 1), 0);
  ASSERT_TRUE(wait_idle());
  auto video = frames(true);
  ASSERT_EQ(video.size(), 50u);
  EXPECT_EQ(probe(video), "h264,1280,720,50\n");
}

// The first sample sent for a play time: the play time's own, a second earlier, never past the
// end and never before the start; the audio of the file goes along.
TEST_F(SdPlaybackTest, TheFirstSampleFollowsThePlayTime) {
  ffmpeg_file("/mnt/sdcard/DVR/20260512/100000_100012.mp4", 300);
  ffmpeg_file("/mnt/sdcard/DVR/20260512/110000_110001.mp4", 10);
  const uint32_t long_start = uint32_t(sdt::local(2026, 5, 12, 10, 0, 0));
  const uint32_t short_start = uint32_t(sdt::local(2026, 5, 12, 11, 0, 0));
  struct Case {
    uint32_t start, end;
    int64_t offset;  // play time - start
    uint64_t first;  // sample number of the first video frame
  };
  const Case cases[] = {
      {long_start, long_start + 12, 0, 1},     {long_start, long_start + 12, 10, 226},
      {long_start, long_start + 12, -5, 1},    {long_start, long_start + 12, 1000, 251},
      {short_start, short_start + 1, 1000, 1},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(g_mu);
      g_frames.clear();
    }
    ASSERT_EQ(list_day(2026, 5, 12), 2u);
    ASSERT_EQ(StartPlayback(uint32_t(int64_t(c.start) + c.offset), c.start, c.end, 1), 0);
    ASSERT_TRUE(wait_idle());
    auto video = frames(true);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ((video[0].ts - uint64_t(c.start) * 1000) / 40, c.first) << c.offset;
    if (c.offset == 0) {
      size_t pcm = 0;
      for (const auto& f : frames(false)) {
        if (f.ts >= uint64_t(short_start) * 1000) break;
        EXPECT_EQ(f.codec, 101u);
        pcm += f.data.size();
      }
      // Every PCM sample of the long file, as ffmpeg reads them.
      const std::string want =
          sdt::run("ffmpeg -v error -i '" + dev("/mnt/sdcard/DVR/20260512/100000_100012.mp4") +
                   "' -map 0:a -f s16le - | wc -c");
      EXPECT_EQ(std::to_string(pcm) + "\n", want);
      EXPECT_GT(pcm, 11u * 8000 * 2);
    }
  }
}

// The stop comes while the sender hands over the last frame of the first file; nothing of the
// second may follow, and the stop returns.
TEST_F(SdPlaybackTest, AStopDuringAFileChangeEndsTheSender) {
  ffmpeg_file("/mnt/sdcard/DVR/20260512/120000_120001.mp4", 20);
  ffmpeg_file("/mnt/sdcard/DVR/20260512/120100_120101.mp4", 20);
  const uint32_t first = uint32_t(sdt::local(2026, 5, 12, 12, 0, 0));
  const uint32_t second = uint32_t(sdt::local(2026, 5, 12, 12, 1, 0));
  ASSERT_EQ(list_day(2026, 5, 12), 2u);
  std::thread stopper;
  std::atomic<bool> stopping{false};
  {
    std::lock_guard lock(g_mu);
    g_on_frame = [&](const FRAME_S& f) {
      if (!f.video || f.ts != uint64_t(first) * 1000 + 20 * 40) return;
      stopper = std::thread(StopPlayback);
      stopping = true;
      while (GetPlaybackStatus()) usleep(100);  // the stop has begun
    };
  }
  ASSERT_EQ(StartPlayback(first, first, first + 1, 0), 0);
  ASSERT_TRUE(wait_idle());
  for (int i = 0; i < 2000 && !stopping; ++i) usleep(1000);
  ASSERT_TRUE(stopping);
  stopper.join();
  auto video = frames(true);
  EXPECT_EQ(video.size(), 20u);
  for (const auto& f : video) EXPECT_LT(f.ts, uint64_t(second) * 1000);
}

TEST_F(SdPlaybackTest, WithoutAReceiverTheFramesGoToTheTransferModule) {
  ffmpeg_file("/mnt/sdcard/DVR/20260512/130000_130001.mp4", 5);
  PlaybackSetSink(nullptr);
  const uint32_t start = uint32_t(sdt::local(2026, 5, 12, 13, 0, 0));
  ASSERT_EQ(list_day(2026, 5, 12), 1u);
  ASSERT_EQ(StartPlayback(start, start, start + 1, 4), 0);
  // The transfer module is not started here: it refuses the frames and the playback still ends.
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(frames(true).empty());
}

// The download's stand-in receiver: records and progress notices, by client.
struct DL_RECORD_S {
  int client;
  MEDIA_FRAME_HEAD_S head;
  std::vector<uint8_t> data;
};
std::vector<DL_RECORD_S> g_dl;
std::vector<std::pair<int, uint32_t>> g_dl_progress;
std::atomic<int> g_dl_refuse_after{-1};  // the receiver fails from this record on
const DOWNLOAD_SINK_S kDlReceiver = {
    [](int client, const MEDIA_FRAME_HEAD_S* h, const uint8_t* d) {
      std::lock_guard lock(g_mu);
      if (g_dl_refuse_after >= 0 && int(g_dl.size()) >= g_dl_refuse_after) return -1;
      g_dl.push_back({client, *h, std::vector<uint8_t>(d, d + h->size)});
      return 0;
    },
    [](int client, uint32_t progress) {
      std::lock_guard lock(g_mu);
      g_dl_progress.emplace_back(client, progress);
      return 0;
    }};

// A listed recording goes to the phone's download whole (ffprobe decodes what it got) with
// progress 100 at its end; an unlisted span starts nothing; a download the viewer stops taking
// sends no progress; stop and pause belong to the client that downloads.
TEST_F(SdPlaybackTest, ADownloadSendsTheListedRecordingWholeThenProgress100) {
  const time_t a = sdt::local(2026, 5, 12, 8, 0, 9);
  record(a);
  ASSERT_EQ(list_day(2026, 5, 12), 1u);
  DownloadSetSink(&kDlReceiver);
  struct Reset {
    ~Reset() {
      DownloadSetSink(nullptr);
      std::lock_guard lock(g_mu);
      g_dl.clear();
      g_dl_progress.clear();
      g_dl_refuse_after = -1;
    }
  } reset;
  auto progress = [] {
    std::lock_guard lock(g_mu);
    return g_dl_progress;
  };
  EXPECT_EQ(StartRecordingDownload(uint32_t(a), uint32_t(a) + 3, 2), -1);
  // Two phones download it at once, each all of it.
  ASSERT_EQ(StartRecordingDownload(uint32_t(a), uint32_t(a) + 2, 2), 0);
  ASSERT_EQ(StartRecordingDownload(uint32_t(a), uint32_t(a) + 2, 3), 0);
  EXPECT_EQ(SetRecordingDownloadStatus(5, SS_DL_PAUSE), -1);  // not this client's download
  for (int i = 0; i < 20000 && progress().size() < 2; ++i) usleep(500);
  auto done = progress();
  std::sort(done.begin(), done.end());
  ASSERT_EQ(done, (std::vector<std::pair<int, uint32_t>>{{2, 100}, {3, 100}}));
  EXPECT_EQ(SetRecordingDownloadStatus(2, SS_DL_STOP), -1);  // over already

  std::vector<DL_RECORD_S> got;
  {
    std::lock_guard lock(g_mu);
    for (const auto& r : g_dl) EXPECT_TRUE(r.client == 2 || r.client == 3);
    std::copy_if(g_dl.begin(), g_dl.end(), std::back_inserter(got),
                 [](const DL_RECORD_S& r) { return r.client == 2; });
    EXPECT_EQ(g_dl.size(), 100u);
  }
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[0].client, 2);
  EXPECT_EQ(got[0].head.type, uint32_t(E_VIDEO_I_FRAME));
  EXPECT_EQ(got[0].data[4] & 0x1F, 7);  // a key frame starts with its SPS
  EXPECT_EQ(got[1].head.type, uint32_t(E_VIDEO_PB_FRAME));
  EXPECT_EQ(got[0].head.timestamp, uint64_t(a) * 1000 + 40);
  const std::string out = root_ + "/download.h264";
  {
    std::ofstream f(out, std::ios::binary);
    for (const auto& r : got) {
      EXPECT_EQ(r.head.size, r.data.size());
      f.write(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    }
  }
  EXPECT_EQ(sdt::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                     "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                     out + "'"),
            "h264,1280,720,50\n");

  // The viewer takes 10 records and then no more: the download ends without its notice.
  {
    std::lock_guard lock(g_mu);
    g_dl.clear();
    g_dl_progress.clear();
    g_dl_refuse_after = 10;
  }
  ASSERT_EQ(StartRecordingDownload(uint32_t(a), uint32_t(a) + 2, 2), 0);
  // Resume is harmless while it runs and refused once it ended by itself.
  for (int i = 0; i < 4000 && SetRecordingDownloadStatus(2, SS_DL_RESUME) == 0; ++i) usleep(500);
  EXPECT_EQ(SetRecordingDownloadStatus(2, SS_DL_PAUSE), -1);
  EXPECT_TRUE(progress().empty());

  // Paused, it sends nothing; stopped, it ends without its notice.
  {
    std::lock_guard lock(g_mu);
    g_dl.clear();
    g_dl_refuse_after = -1;
  }
  {
    // The receiver holds the sender at its first record until the pause is in: a loaded
    // machine could otherwise send the whole file first.
    std::lock_guard lock(g_mu);
    ASSERT_EQ(StartRecordingDownload(uint32_t(a), uint32_t(a) + 2, 2), 0);
    ASSERT_EQ(SetRecordingDownloadStatus(2, SS_DL_PAUSE), 0);
  }
  usleep(100000);
  size_t paused_at;
  {
    std::lock_guard lock(g_mu);
    paused_at = g_dl.size();
  }
  usleep(100000);
  {
    std::lock_guard lock(g_mu);
    EXPECT_LE(g_dl.size(), paused_at + 1);
    EXPECT_LT(g_dl.size(), 50u);
  }
  EXPECT_EQ(SetRecordingDownloadStatus(2, SS_DL_STOP), 0);
  EXPECT_TRUE(progress().empty());
}

TEST(SdSampleAnnexB, EveryNalUnitGetsAStartCodeAndBadLengthsAreRefused) {
  const std::vector<uint8_t> sei_idr = {0, 0, 0, 3, 0x06, 0x05, 0x80, 0, 0, 0, 2, 0x65, 0x88};
  struct Case {
    const char* what;
    std::vector<uint8_t> sample;
    unsigned length_size;
    int result;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {"SEI then IDR", sei_idr, 4, 5, {0, 0, 0, 1, 0x06, 0x05, 0x80, 0, 0, 0, 1, 0x65, 0x88}},
      {"one P slice", {0, 0, 0, 2, 0x41, 0x9A}, 4, 1, {0, 0, 0, 1, 0x41, 0x9A}},
      {"no slice", {0, 0, 0, 1, 0x06}, 4, 0, {0, 0, 0, 1, 0x06}},
      {"2-byte lengths",
       {0, 2, 0x41, 0x9A, 0, 1, 0x06},
       2,
       1,
       {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x06}},
      {"length past the end", {0, 0, 0, 9, 0x65, 0x88}, 4, -1, {}},
      {"second length past the end", {0, 0, 0, 1, 0x65, 0, 0, 0, 5, 0x41}, 4, -1, {}},
      {"zero length", {0, 0, 0, 0, 0x65}, 4, -1, {}},
      {"zero length at the end", {0, 0, 0, 1, 0x65, 0, 0, 0, 0}, 4, -1, {}},
      {"trailing bytes", {0, 0, 0, 1, 0x65, 0}, 4, -1, {}},
      {"empty", {}, 4, -1, {}},
      {"a length of more than 4 bytes", {0, 0, 0, 0, 1, 0x65}, 5, -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out = {0xAA};
    EXPECT_EQ(SdSampleToAnnexB(c.sample.data(), c.sample.size(), c.length_size, &out), c.result)
        << c.what;
    std::vector<uint8_t> want = {0xAA};
    want.insert(want.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, want) << c.what;
  }
}

}  // namespace
