// The recorder thread on a ring buffer fed in real time: all-time recording into slices, the
// pre-record limit, the audio switch, event recording with its pre-record and silence, pause and
// resume, and the stop at uninit.
#include <atomic>
#include <cstring>
#include <thread>

#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_channel.h"
#include "cloud/sdk/iot_records.h"
#include "cs_fixture.h"
#include "tiny_jpeg.h"

namespace {

using namespace csfix;
using namespace std::chrono_literals;

class CsRecorder : public CsTest {
 protected:
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
  // The stream: a frame every frame_ms_, an I frame every gop_ frames; the first backlog_ frames
  // are in the buffer at once, stamped as if they had come at that pace before the test began.
  uint32_t frame_ms_ = 40, gop_ = 25, backlog_ = 0;
  std::atomic<uint32_t> fed_{0};      // frames appended so far
  std::atomic<bool> video_on_{true};  // off: only the microphone goes on, as between calls

  void SetUp() override {
    CsTest::SetUp();
    // Real time throughout: the ring buffer stamps frames with the service time.
    sdk_set_clock(nullptr);
    uni_set_posix_time((uint32_t)time(nullptr), 1);
    // The day's first I frame opens a group of its own (a new day): a test run across a local
    // midnight would find one group more than it expects. Such a run starts in the new day's
    // second minute instead (the rule looks only at its first one).
    UNI_TM_S tm{};
    uni_get_local_tm_of(0, &tm);
    const int to_midnight = 86400 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    if (to_midnight < 120) std::this_thread::sleep_for(std::chrono::seconds(to_midnight + 61));
    camera::rb::reset_all_channels_for_tests();
    ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, 25, 10, nullptr), 0);
    ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 125, 25, 10, nullptr), 0);
    dbl->post("/cs/config", R"({"mode":"alltime","mtu":3})");
    iot_wd_common_delete("storage_restriction");
    feeding_ = true;
    const uint64_t past = uni_get_posix_time_ms() - (uint64_t)backlog_ * frame_ms_;
    feeder_ = std::thread([this, past] {
      std::vector<uint8_t> v(3000, 0x42), a(320, 0x5a);
      for (uint32_t n = 0; feeding_; ++n) {
        const bool key = n % gop_ == 0;
        const uint64_t ms = n < backlog_ ? past + (uint64_t)n * frame_ms_ : uni_get_posix_time_ms();
        if (video_on_)
          vexo_ipc_ring_buffer_append_data_with_timestamp(0, v.data(), key ? 3000 : 600,
                                                          key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME,
                                                          n * 3600ull, ms);
        vexo_ipc_ring_buffer_append_data_with_timestamp(9, a.data(), 320, E_AUDIO_FRAME, n * 320ull,
                                                        ms);
        fed_ = n + 1;
        if (n >= backlog_) std::this_thread::sleep_for(std::chrono::milliseconds(frame_ms_));
      }
    });
  }
  void TearDown() override {
    vexo_ipc_cloud_storage_uninit();
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
    camera::rb::reset_all_channels_for_tests();
    CsTest::TearDown();
  }
  // The heads of a group's video records in order (the heads are not encrypted).
  static std::vector<MEDIA_FRAME_HEAD_S> VideoHeads(const Group& g) {
    std::vector<MEDIA_FRAME_HEAD_S> out;
    for (const auto& slice : g.slices) {
      MEDIA_FRAME_HEAD_S h{};
      for (size_t at = 0; at + 24 <= slice.second.size(); at += 24 + h.size) {
        h = camera::frame_record::decode_head((const uint8_t*)slice.second.data() + at);
        if (h.type != E_AUDIO_FRAME) out.push_back(h);
      }
    }
    return out;
  }
  // When the double received the first start notice, on its clock (never behind the frames').
  static double FirstStartTime() {
    cJSON* r = Post("/cs/notices", "{}");
    double t = 0;
    cJSON* n;
    cJSON_ArrayForEach(n, cJSON_GetObjectItem(r, "notices")) {
      if (!std::strcmp(cJSON_GetObjectItem(n, "kind")->valuestring, "start")) {
        t = cJSON_GetObjectItem(n, "time")->valuedouble;
        break;
      }
    }
    cJSON_Delete(r);
    return t;
  }
  static size_t SlicesStored() {
    const std::string g = dbl->post("/cs/groups", "{}");
    size_t n = 0;
    for (size_t at = g.find(".media"); at != std::string::npos; at = g.find(".media", at + 1)) ++n;
    return n;
  }
};

int no_hook() {
  return 0;
}

TEST_F(CsRecorder, RecordsAllTheTimePausesOnceAndClosesTheGroupAtUninit) {
  IPC_AV_INFO_S av = av_720p();
  CLOUD_STORAGE_OPS_S ops{no_hook, nullptr, nullptr, nullptr};
  ASSERT_EQ(vexo_ipc_cloud_storage_init(&av, &ops), 0);
  EXPECT_EQ(vexo_ipc_cloud_storage_init(&av, &ops), -1);
  EXPECT_EQ(ctx().slice_duration, 3u);
  ASSERT_TRUE(gwtest::wait_until([] { return SlicesStored() >= 2; }, 30000))
      << dbl->post("/cs/groups", "{}");

  // The ring buffer holds 10 s: up to 8 s of pre-record.
  EXPECT_EQ(vexo_ipc_cloud_storage_set_pre_record_time(8), 0);
  EXPECT_EQ(vexo_ipc_cloud_storage_set_pre_record_time(9), -2);
  EXPECT_EQ(vexo_ipc_cloud_storage_set_pre_record_time(-1), -2);

  // Pausing closes the group once; resuming opens the next one.
  vexo_ipc_cloud_storage_pause();
  ASSERT_TRUE(gwtest::wait_until([] { return Notices("stop").size() == 1; }, 10000));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Notices("stop").size(), 1u);
  EXPECT_EQ(ctx().upload_state, 4u);
  const size_t starts = Notices("start").size();
  // Audio off: from now on the microphone is left out.
  vexo_ipc_cloud_storage_set_audio_stat(0);
  vexo_ipc_cloud_storage_resume();
  ASSERT_TRUE(gwtest::wait_until([&] { return Notices("start").size() > starts; }, 10000));
  ASSERT_TRUE(gwtest::wait_until(
      [] {
        auto g = Groups();
        return g.size() >= 2 && g.back().slices.size() >= 2;
      },
      20000));

  // Uninit uploads what is buffered and closes the open group.
  vexo_ipc_cloud_storage_uninit();
  EXPECT_EQ(Notices("stop").size(), 2u);
  EXPECT_EQ(vexo_ipc_cloud_storage_set_pre_record_time(1), -1);

  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 2u);
  for (const Group& g : groups) {
    EXPECT_NE(g.stop, -1) << g.start;
    int status = -1;
    const std::string pcm = kvs_dir_ + "/a" + std::to_string(g.start) + ".pcm";
    const std::string out = Read(g, &status, "--audio " + pcm);
    EXPECT_EQ(status, 0) << out;
    // In all-time recording the switch decides whether the microphone is read at all.
    const bool audio = &g == &groups.front();
    EXPECT_EQ(out.find("\"audio\": 0,") == std::string::npos, audio) << out;
    std::ifstream f(pcm, std::ios::binary);
    const std::string samples((std::istreambuf_iterator<char>(f)), {});
    if (audio) {
      EXPECT_NE(samples.find_first_not_of('\0'), std::string::npos);
    }
  }
}

TEST_F(CsRecorder, AnEventRecordsFromThePreRecordTimeBeforeItAndMutedAudioIsSilence) {
  dbl->post("/cs/config", R"({"mode":"event","mtu":3})");
  IPC_AV_INFO_S av = av_720p();
  CLOUD_STORAGE_OPS_S ops{no_hook, nullptr, nullptr, nullptr};
  ASSERT_EQ(vexo_ipc_cloud_storage_init(&av, &ops), 0);
  EXPECT_EQ(vexo_ipc_cloud_storage_get_store_type(), E_CLOUD_STORE_EVENT);
  std::this_thread::sleep_for(4s);  // the ring buffer fills; nothing is recorded without an event
  EXPECT_TRUE(Notices("start").empty());
  vexo_ipc_cloud_storage_set_audio_stat(0);
  const uint32_t t = camera::cs::now_s();
  const int id = vexo_ipc_cloud_storage_event_add((const char*)kTinyJpeg, sizeof kTinyJpeg, 0, 4);
  ASSERT_GT(id, 0);
  // The event ends after 4 s; with no event left the group is closed.
  ASSERT_TRUE(gwtest::wait_until([] { return Notices("stop").size() == 1; }, 20000));
  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  // The pre-record counts frames: the newest I frame at least 25 x 2 frames back when the group
  // opened, with an I frame every 25 frames: 50 to 74 frames (2 to 3 s while the feeder keeps its
  // pace, more on a loaded machine).
  const auto video = VideoHeads(groups[0]);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video[0].type, (uint32_t)E_VIDEO_I_FRAME);
  const double opened = FirstStartTime();
  size_t before_event = 0, by_open = 0;
  for (const auto& h : video) {
    before_event += h.timestamp < t * 1000ull;
    by_open += (double)h.timestamp <= opened * 1000;
  }
  EXPECT_LE(before_event, 74u);
  EXPECT_GE(by_open, 50u);
  const auto reports = Notices("reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\"eventType\":0"), std::string::npos) << reports[0];
  int status = -1;
  const std::string pcm = kvs_dir_ + "/event.pcm";
  const std::string out = Read(groups[0], &status, "--audio " + pcm);
  EXPECT_EQ(status, 0) << out;
  std::ifstream f(pcm, std::ios::binary);
  const std::string samples((std::istreambuf_iterator<char>(f)), {});
  EXPECT_FALSE(samples.empty());
  EXPECT_EQ(samples.find_first_not_of('\0'), std::string::npos);
}

TEST_F(CsRecorder, AChangeToEventRecordingClosesTheAllTimeGroupWhole) {
  IPC_AV_INFO_S av = av_720p();
  CLOUD_STORAGE_OPS_S ops{no_hook, nullptr, nullptr, nullptr};
  ASSERT_EQ(vexo_ipc_cloud_storage_init(&av, &ops), 0);
  ASSERT_TRUE(gwtest::wait_until([] { return SlicesStored() >= 1; }, 30000));
  // The cloud now orders event recording: what the all-time group buffered is uploaded and the
  // group closed at once, not left open until an event comes (and then dropped).
  dbl->post("/cs/config", R"({"mode":"event","mtu":3})");
  __cloud_storage_order_change_callback("store", "event");
  ASSERT_TRUE(gwtest::wait_until([] { return Notices("stop").size() == 1; }, 10000))
      << dbl->post("/cs/notices", "{}");
  EXPECT_EQ(vexo_ipc_cloud_storage_get_store_type(), E_CLOUD_STORE_EVENT);
  const size_t slices = Groups()[0].slices.size();
  const uint32_t t = camera::cs::now_s();
  ASSERT_GT(vexo_ipc_cloud_storage_event_add((const char*)kTinyJpeg, sizeof kTinyJpeg, 0, 2), 0);
  ASSERT_TRUE(gwtest::wait_until([] { return Notices("stop").size() == 2; }, 20000));
  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].slices.size(), slices);
  EXPECT_LE(groups[0].stop, (long)t);
  EXPECT_GE(groups[1].start, groups[0].stop);  // the event's pre-record never goes back over it
  for (const Group& g : groups) {
    int status = -1;
    const std::string out = Read(g, &status);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST_F(CsRecorder, AudioWithoutVideoFillsSlicesAndEveryGroupEndsAfterItsLastSlice) {
  // A small slice buffer (64 kbit/s: 96 KiB with the audio), so that audio alone fills it in
  // about ten seconds.
  IPC_AV_INFO_S av = av_720p();
  av.video_bitrate[0] = 64;
  CLOUD_STORAGE_OPS_S ops{no_hook, nullptr, nullptr, nullptr};
  ASSERT_EQ(vexo_ipc_cloud_storage_init(&av, &ops), 0);
  ASSERT_TRUE(gwtest::wait_until([] { return SlicesStored() >= 1; }, 30000));
  // The video stops; the microphone goes on. With no I frame there is no slice boundary: the
  // slice grows until the buffer is full, is uploaded and the group closed; the next group
  // opens at once and holds audio only, until its buffer is full in turn.
  video_on_ = false;
  const uint32_t video_end = camera::cs::now_s();
  ASSERT_TRUE(gwtest::wait_until([] { return Notices("stop").size() >= 2; }, 40000))
      << dbl->post("/cs/notices", "{}");
  vexo_ipc_cloud_storage_uninit();

  const auto groups = Groups();
  ASSERT_GE(groups.size(), 2u);
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    ASSERT_NE(g.stop, -1) << g.start;
    // The group open at the uninit may have opened a moment before it, with nothing stored yet.
    if (i >= 2 && i + 1 == groups.size() && g.slices.empty()) continue;
    ASSERT_FALSE(g.slices.empty()) << g.start;
    // The stop notice covers the group's slices: never before its start nor its last slice,
    // though the newest video frame is older than both.
    const uint32_t last_offset =
        (uint32_t)std::stoul(g.slices.back().first.substr(g.slices.back().first.find('_') + 1, 4));
    EXPECT_GE(g.stop, (long)(g.start + last_offset)) << g.start << " " << g.slices.back().first;
    int status = -1;
    const std::string out = Read(g, &status);
    EXPECT_EQ(status, 0) << out;
  }
  const Group& audio_only = groups[1];
  EXPECT_GE(audio_only.start, video_end);
  EXPECT_GT(audio_only.stop, (long)audio_only.start);
  for (const auto& h : VideoHeads(audio_only)) ADD_FAILURE() << "video record at " << h.timestamp;
}

// A stream slower than its declared 25 frames a second (an encoder short of CPU: 5 a second,
// an I frame every 50 frames). The pre-record counts frames: the group opens at the newest I
// frame at least 25 x 2 frames back, which here lies 10 to 20 s before the event.
class CsSlowStream : public CsRecorder {
 protected:
  CsSlowStream() {
    frame_ms_ = 200;
    gop_ = 50;
    backlog_ = 200;  // the I frame 50 to 99 back is frame 150 until 49 more frames came
  }
};

TEST_F(CsSlowStream, PreRecordReachesBackFramesNotSeconds) {
  dbl->post("/cs/config", R"({"mode":"event","mtu":3})");
  IPC_AV_INFO_S av = av_720p();
  CLOUD_STORAGE_OPS_S ops{no_hook, nullptr, nullptr, nullptr};
  ASSERT_EQ(vexo_ipc_cloud_storage_init(&av, &ops), 0);
  ASSERT_TRUE(gwtest::wait_until([&] { return fed_ >= backlog_; }, 5000));
  const uint32_t t = camera::cs::now_s();
  ASSERT_GT(vexo_ipc_cloud_storage_event_add((const char*)kTinyJpeg, sizeof kTinyJpeg, 0, 1), 0);
  ASSERT_TRUE(gwtest::wait_until([] { return Notices("stop").size() == 1; }, 20000));
  const auto groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_FALSE(groups[0].slices.empty());
  // 50 to 99 frames of 200 ms before the event; the group's second is its first I frame's.
  EXPECT_GE(t - groups[0].start, 10u) << fed_;
  EXPECT_LE(t - groups[0].start, 20u) << fed_;
  const auto video = VideoHeads(groups[0]);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video[0].type, (uint32_t)E_VIDEO_I_FRAME);
  EXPECT_EQ(video[0].timestamp / 1000, groups[0].start);
  int status = -1;
  const std::string out = Read(groups[0], &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
