// The SD stream storage recorder through its harness: real H.264 from the emulated encoder goes
// through the ring buffer onto a card folder on the stepped clock; the tree is checked against
// the layout, the slices with the independent reader of sim/ and ffprobe.
#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/time/service_time.h"
#include "camera/stream_storage/ss_internal.h"
#include "ss_test_env.h"

namespace sstest {
namespace {

struct SliceSummary {
  int records = 0, video = 0, iframes = 0, audio = 0, first_type = -1;
  uint64_t first_ts = 0, last_video_ts = 0;
  bool audio_zero = false, ts_ordered = false;
};

SliceSummary summary_of(const std::string& slice) {
  int rc = -1;
  const std::string out = slice_reader("summary " + slice, &rc);
  EXPECT_EQ(rc, 0) << out;
  SliceSummary s;
  cJSON* j = cJSON_Parse(out.c_str());
  if (!j) {
    ADD_FAILURE() << "reader said: " << out;
    return s;
  }
  auto num = [&](const char* k) {
    return cJSON_GetObjectItem(j, k) ? cJSON_GetObjectItem(j, k)->valuedouble : -1;
  };
  s.records = int(num("records"));
  s.video = int(num("video"));
  s.iframes = int(num("iframes"));
  s.audio = int(num("audio"));
  s.first_type = int(num("first_type"));
  s.first_ts = uint64_t(num("first_ts"));
  s.last_video_ts = uint64_t(num("last_video_ts"));
  s.audio_zero = cJSON_IsTrue(cJSON_GetObjectItem(j, "audio_zero"));
  s.ts_ordered = cJSON_IsTrue(cJSON_GetObjectItem(j, "ts_ordered"));
  cJSON_Delete(j);
  return s;
}

std::vector<std::string> slices_of(const std::string& event_dir) {
  std::vector<std::string> out;
  for (const auto& p : find_all(event_dir))
    if (p.size() == 10 && p.substr(4) == ".media") out.push_back(event_dir + "/" + p);
  return out;
}

std::string name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

uint32_t start_of(const std::string& event_dir) {
  return uint32_t(std::stoul(name_of(event_dir).substr(0, 10)));
}
uint32_t length_of(const std::string& event_dir) {
  return uint32_t(std::stoul(name_of(event_dir).substr(11)));
}

std::string text_of(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every slice starts with an I frame, its frames are in time order, and the directory's length
// is the second of the frame that closed it: at most one second after its last stored frame.
void check_event(const std::string& dir, uint32_t slice_secs) {
  SCOPED_TRACE(dir);
  const auto slices = slices_of(dir);
  ASSERT_FALSE(slices.empty());
  const uint32_t start = start_of(dir);
  uint64_t last_ts = 0;
  for (const auto& slice : slices) {
    SliceSummary s = summary_of(slice);
    EXPECT_EQ(s.first_type, 1) << slice;
    EXPECT_TRUE(s.ts_ordered) << slice;
    const uint32_t offset = uint32_t(std::stoul(name_of(slice).substr(0, 4)));
    EXPECT_EQ(offset % slice_secs, 0u) << slice;
    EXPECT_EQ(s.first_ts / 1000, start + offset) << slice;  // named by its first I frame
    last_ts = s.last_video_ts;
  }
  const uint32_t last = uint32_t(last_ts / 1000) - start;
  EXPECT_GE(length_of(dir), last);
  EXPECT_LE(length_of(dir), last + 1);
}

class SsRecorderTest : public SsTest {};

TEST_F(SsRecorderTest, ContinuousRecordingLaysOutTheCardAndDecodes) {
  start();
  feed_seconds(25);
  stop_recording();
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::string> expect = {"DCIM",
                                           "DCIM/2023",
                                           "DCIM/2023/11",
                                           "DCIM/2023/11/14",
                                           "DCIM/2023/11/14/1700000000_0025",
                                           "DCIM/2023/11/14/1700000000_0025/.info",
                                           "DCIM/2023/11/14/1700000000_0025/0000.media",
                                           "DCIM/2023/11/14/1700000000_0025/0010.media",
                                           "DCIM/2023/11/14/1700000000_0025/0020.media"};
  const std::regex layout(
      R"(^DCIM(/\d{4}(/\d{2}(/\d{2}(/\d{10}_\d{4}(/(\d{4}\.media|\.info))?)?)?)?)?$)");
  auto tree = find_all(card_);
  for (const auto& p : tree) EXPECT_TRUE(std::regex_match(p, layout)) << p;
  EXPECT_EQ(tree, expect);

  const std::string dir = card_ + "/DCIM/2023/11/14/1700000000_0025";
  EXPECT_EQ(text_of(dir + "/.info"),
            "{\n\t\"version\":\t1,\n\t\"eventType\":\t0,\n\t\"codec\":\t2\n}");
  check_event(dir, 10);
  int video = 0;
  for (const auto& slice : slices_of(dir)) {
    SliceSummary s = summary_of(slice);
    video += s.video;
    EXPECT_GT(s.audio, 0);
    EXPECT_FALSE(s.audio_zero);
  }
  EXPECT_EQ(video, 25 * 25);

  // The concatenated video is the encoder's stream: it decodes at the recorded size.
  const std::string h264 = tmp_ + "/all.h264";
  int rc = -1;
  slice_reader(
      "video " + h264 + " " + dir + "/0000.media " + dir + "/0010.media " + dir + "/0020.media",
      &rc);
  ASSERT_EQ(rc, 0);
  const std::string probe =
      run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
          "stream=width,height,nb_read_frames -of csv=p=0 " +
          h264 + " 2>&1");
  EXPECT_EQ(probe, "320,240," + std::to_string(video) + "\n");
}

TEST_F(SsRecorderTest, MidnightSplitsAtTheFirstIFrameOfTheNewDay) {
  // Frames start 9.5 s before local midnight (zone +01:00); GOP 2 s, so the first I frame of
  // the new day comes half a second after midnight.
  fps_ = 5;
  gop_ = 10;
  audio_ = false;
  uni_set_time_zone("+01:00");
  const uint64_t midnight_utc = 1700006400000ull - 3600000ull;  // 2023-11-15 00:00 at +01:00
  next_ts_ = midnight_utc - 9500;
  ss_clock().set(next_ts_ - kT0);
  start();
  feed_seconds(14);
  stop_recording();
  ASSERT_FALSE(HasFatalFailure());
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], card_ + "/DCIM/2023/11/14/1700002790_0010");
  EXPECT_EQ(dirs[1], card_ + "/DCIM/2023/11/15/1700002800_0004");
  for (const auto& d : dirs) check_event(d, 10);
  EXPECT_TRUE(std::filesystem::exists(dirs[1] + "/.info"));
  // The P frames between midnight and that I frame stay with the old day's event.
  SliceSummary old_day = summary_of(dirs[0] + "/0000.media");
  EXPECT_EQ(old_day.last_video_ts, midnight_utc + 300);
  EXPECT_EQ(summary_of(dirs[1] + "/0000.media").first_ts, midnight_utc + 500);
}

TEST_F(SsRecorderTest, LongRecordingsSplitAtTheFirstIFrameAfter600Seconds) {
  // An I frame every 7 s: the split comes at 602 s, slices are 14 s (7 doubled).
  fps_ = 5;
  gop_ = 35;
  audio_ = false;
  start();
  feed_seconds(612);
  stop_recording();
  ASSERT_FALSE(HasFatalFailure());
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(name_of(dirs[0]), "1700000000_0602");
  EXPECT_EQ(name_of(dirs[1]), "1700000602_0010");
  check_event(dirs[0], 14);
  check_event(dirs[1], 14);
  EXPECT_EQ(slices_of(dirs[0]).size(), 43u);  // 0000 .. 0588 in steps of 14
}

TEST_F(SsRecorderTest, SilentAudioKeepsSizesAndTimesWithZeroBytes) {
  start();
  ASSERT_EQ(vexo_ipc_ss_set_data_mode(0), 0);
  feed_seconds(3);
  stop_recording();
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  int rc = -1;
  const std::string out = slice_reader("records " + dirs[0] + "/0000.media", &rc);
  ASSERT_EQ(rc, 0);
  int audio = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    cJSON* j = cJSON_Parse(line.c_str());
    ASSERT_NE(j, nullptr);
    if (cJSON_GetObjectItem(j, "type")->valueint == 3) {
      ++audio;
      EXPECT_EQ(cJSON_GetObjectItem(j, "size")->valueint, 640);
      // sha1 of 640 zero bytes
      EXPECT_STREQ(cJSON_GetObjectItem(j, "sha1")->valuestring,
                   "1f6763983967679efdaba16cea3ea3ee97cd68bf");
    }
    cJSON_Delete(j);
  }
  EXPECT_GT(audio, 50);
}

TEST_F(SsRecorderTest, EventModeTriggersExtendTheEventFromItsStart) {
  fps_ = 5;
  gop_ = 5;
  audio_ = false;
  sd_card().write_mode = 1;
  start();
  ASSERT_EQ(vexo_ipc_ss_trigger_event(30), 0);
  feed_seconds(10);
  ASSERT_EQ(vexo_ipc_ss_trigger_event(30), 0);  // 60 s from the event start
  EXPECT_EQ(vexo_ipc_ss_trigger_event(601), -2);
  feed_seconds(60);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_IDLE));
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(name_of(dirs[0]), "1700000000_0060");
  // Event calls refused outside event mode.
  ASSERT_EQ(vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL), 0);
  EXPECT_EQ(vexo_ipc_ss_start_event(), -1);
  EXPECT_EQ(vexo_ipc_ss_stop_event(), -1);
}

// A start refused while an event runs changes nothing: the triggered 30 s event is not
// stretched to the longest event length, nor given the refused start's type.
TEST_F(SsRecorderTest, ARefusedEventStartLeavesTheRunningEventAsItWas) {
  fps_ = 5;
  gop_ = 5;
  audio_ = false;
  sd_card().write_mode = 1;
  start();
  ASSERT_EQ(vexo_ipc_ss_trigger_event(30), 0);
  feed_seconds(5);
  EXPECT_EQ(vexo_ipc_ss_start_event(), -1);
  EXPECT_EQ(vexo_ipc_ss_start_event_by_type(7), -1);
  EXPECT_EQ(camera::ss::mgr().event_duration.load(), 30u);
  EXPECT_EQ(camera::ss::mgr().event_type.load(), 0u);
  feed_seconds(30);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_IDLE));
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(name_of(dirs[0]), "1700000000_0030");
}

// A typed start refused while an event of another type runs must not take over the stored
// type: the running event goes on under its own type, and its part after local midnight (a new
// directory with a new ".info") is still of that type, not of the start that never happened.
TEST_F(SsRecorderTest, ARefusedTypedStartLeavesTheTypeOfTheRunningEventsNextDay) {
  fps_ = 5;
  gop_ = 10;
  audio_ = false;
  sd_card().write_mode = 1;
  uni_set_time_zone("+01:00");
  const uint64_t midnight_utc = 1700006400000ull - 3600000ull;  // 2023-11-15 00:00 at +01:00
  next_ts_ = midnight_utc - 9500;
  ss_clock().set(next_ts_ - kT0);
  start();
  ASSERT_EQ(vexo_ipc_ss_start_event_by_type(3), 0);
  feed_seconds(4);
  EXPECT_EQ(vexo_ipc_ss_start_event_by_type(7), -1);  // an event is on: refused
  feed_seconds(10);
  stop_recording();
  ASSERT_FALSE(HasFatalFailure());
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_NE(dirs[0].find("/DCIM/2023/11/14/"), std::string::npos) << dirs[0];
  EXPECT_NE(dirs[1].find("/DCIM/2023/11/15/"), std::string::npos) << dirs[1];
  for (const auto& d : dirs)
    EXPECT_NE(text_of(d + "/.info").find("\"eventType\":\t3"), std::string::npos)
        << d << ": " << text_of(d + "/.info");
}

TEST_F(SsRecorderTest, TypedStartWhileRecordingContinuouslyOpensANewEventOfThatType) {
  audio_ = false;
  start();
  feed_seconds(3);
  EXPECT_EQ(vexo_ipc_ss_start_event_by_type(7), -1);
  feed_seconds(2);
  stop_recording();
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(name_of(dirs[0]), "1700000000_0003");
  EXPECT_EQ(name_of(dirs[1]), "1700000003_0002");
  EXPECT_NE(text_of(dirs[1] + "/.info").find("\"eventType\":\t7"), std::string::npos);
}

// A stop asked for while the recorder opens an event is not overwritten by the recorder's own
// "recording" once the event is open: the next frame closes the event and nothing more is
// recorded.
TEST_F(SsRecorderTest, AStopDuringTheEventStartIsNotLost) {
  audio_ = false;
  card_faults().hold_mkdir("_0000");
  start();
  for (int i = 0; i < fps_; ++i) {
    feed(next_ts_);
    next_ts_ += 40;
  }
  ss_clock().advance(1000);
  // The recorder's clock moves on until it waits inside the event start.
  ASSERT_TRUE(wait_for([this] {
    if (ss_clock().asleep("stream_storage")) ss_clock().advance(10);
    return card_faults().reached();
  }));
  ASSERT_EQ(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_START));
  ASSERT_EQ(__ss_set_stream_storage_status(0), 0);
  EXPECT_EQ(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_STOP));
  card_faults().open_gate();
  wait_recorder_idle();
  EXPECT_EQ(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_IDLE));
  feed_seconds(3);
  EXPECT_EQ(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_IDLE));
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(summary_of(dirs[0] + "/0000.media").video, 1);  // the frame that opened it
}

// The card is set up on the monitor's thread. An uninit asked for meanwhile (here while the DCIM
// folder is being made) is not undone by the set-up's "ready": the monitor ends, no recorder is
// left running, and uninit returns.
TEST_F(SsRecorderTest, AnUninitDuringTheCardSetUpIsNotLost) {
  make_channels(false);
  card_faults().hold_mkdir("DCIM");
  ASSERT_EQ(vexo_ipc_ss_init(card_.c_str(), &av_, 10), 0);
  ASSERT_TRUE(wait_for([] { return card_faults().reached(); }));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    vexo_ipc_ss_uninit();
    returned = true;
  });
  const bool asked = wait_for([] { return camera::ss::mgr().initState.load() == 0; });
  card_faults().open_gate();
  ss_clock().set_free(true);  // the monitor's pauses pass at once
  const bool ended = wait_for([&] { return returned.load(); }, 5000);
  // The threads of a lost stop are let go, so that the test ends either way.
  if (!ended) camera::ss::mgr().initState = 0;
  stopper.join();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(ended);
  EXPECT_EQ(camera::ss::mgr().initState.load(), 0u);
  EXPECT_EQ(camera::ss::mgr().buffer, nullptr);
}

// The working buffer flushes when a frame would fill it exactly, not one byte earlier, and a
// frame larger than the whole buffer is dropped instead of written past its end.
TEST_F(SsRecorderTest, BufferFlushBoundaryAndOversizedFrames) {
  audio_ = false;
  sd_card().write_mode = 1;
  start();
  auto& m = camera::ss::mgr();
  const uint32_t b = m.buffer_size;
  ASSERT_EQ(b, 786432u);
  m.status = SS_STATUS_START;  // the frames below come straight to the frame step
  std::vector<uint8_t> payload(b, 0x5A);
  uint64_t ts = kT0;
  auto put = [&](uint32_t type, uint32_t size) {
    IPC_MEDIA_FRAME_S f{type, payload.data(), size, ts, ts};
    ts += 40;
    return __ss_put_frame(&f);
  };
  m.event_duration = 600;
  ASSERT_EQ(put(1, 1000), 0);
  const std::string slice = std::string(m.cur_event_path) + "/0000.media";
  auto file_size = [&] {
    return std::filesystem::exists(slice) ? std::filesystem::file_size(slice) : 0;
  };
  struct Case {
    int32_t to_full;  // held + size + 24 - buffer size
    bool flushed;
  } cases[] = {{0, true}, {-1, false}};
  for (const auto& c : cases) {
    const uintmax_t before = file_size();
    const uint32_t held = m.held;
    ASSERT_EQ(put(0, uint32_t(int64_t(b) - held - 24 + c.to_full)), 0);
    EXPECT_EQ(file_size() > before, c.flushed) << c.to_full;
    if (c.flushed) {
      EXPECT_EQ(file_size(), before + held);
    } else {
      EXPECT_EQ(m.held, b - 1);
    }
  }
  // The largest frame that fits an empty buffer, then one byte more.
  ASSERT_EQ(put(0, b - 24), 0);
  EXPECT_EQ(m.held, b);
  ASSERT_EQ(put(0, b - 23), 0);
  EXPECT_EQ(m.held, 0u);  // flushed, the frame dropped
  const uintmax_t written = file_size();
  ASSERT_EQ(put(0, 100), 0);
  EXPECT_EQ(m.held, 124u);
  EXPECT_EQ(file_size(), written);
}

TEST_F(SsRecorderTest, StartUpSizesFromTheMediaDescription) {
  ss_clock().set_free(true);
  struct Case {
    uint32_t fps, gop, kbps;
    bool audio;
    uint32_t slice, buffer;
  } cases[] = {
      {25, 25, 1024, true, 10, 786432 + 96000},  // 1 s: below 6
      {15, 100, 512, false, 12, 393216},         // 6 s doubled
      {25, 250, 1024, false, 10, 786432},        // 10 s as is
      {0, 25, 1024, false, 10, 786432},          // no frame rate: no division by zero
  };
  for (const auto& c : cases) {
    IPC_AV_INFO_S av{};
    av.channel_enable[0] = 1;
    av.video_fps[0] = c.fps;
    av.video_gop[0] = c.gop;
    av.video_bitrate[0] = c.kbps;
    av.video_codec[0] = 2;
    av.channel_enable[9] = c.audio;
    av.audio_sample[9] = 8000;
    av.audio_databits[9] = 16;
    // The base path's trailing slash joins DCIM without a second one.
    ASSERT_EQ(vexo_ipc_ss_init((card_ + "/").c_str(), &av, 10), 0);
    ASSERT_TRUE(wait_for([] { return camera::ss::mgr().initState.load() == 2; }));
    EXPECT_EQ(camera::ss::mgr().slice_duration.load(), c.slice) << c.fps << "/" << c.gop;
    EXPECT_EQ(camera::ss::mgr().buffer_size, c.buffer) << c.fps << "/" << c.gop;
    EXPECT_EQ(std::string(camera::ss::mgr().root_path), card_ + "/DCIM");
    EXPECT_EQ(vexo_ipc_ss_init(card_.c_str(), &av, 10), -1);
    vexo_ipc_ss_uninit();
  }
  IPC_AV_INFO_S av{};
  av.video_codec[0] = 99;
  EXPECT_EQ(vexo_ipc_ss_init(card_.c_str(), &av, 10), -2);
  EXPECT_EQ(vexo_ipc_ss_init("", &av, 10), -2);
  EXPECT_EQ(vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL), -1);  // not inited
}

// A card that cannot be written at the event start: nothing is created; once it can be written
// again the monitor starts continuous recording again, pre-recorded from the frames the recorder
// was handed and dropped while the card failed.
TEST_F(SsRecorderTest, UnwritableCardStopsRecordingUntilTheMonitorRestartsIt) {
  audio_ = false;
  {
    std::lock_guard lock(card_faults().mu);
    card_faults().read_only = card_;
  }
  start();
  feed_seconds(2);
  EXPECT_NE(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_RECORDING));
  EXPECT_TRUE(event_dirs().empty());
  {
    std::lock_guard lock(card_faults().mu);
    card_faults().read_only.clear();
  }
  // The restart records from the frames already in the ring buffer, with no new frame.
  ASSERT_TRUE(run_until([] { return camera::ss::mgr().status.load() == SS_STATUS_RECORDING; }));
  feed_seconds(3);
  EXPECT_EQ(camera::ss::mgr().status.load(), uint32_t(SS_STATUS_RECORDING));
  stop_recording();
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(name_of(dirs[0]), "1700000000_0005");
  check_event(dirs[0], 10);
  EXPECT_EQ(summary_of(dirs[0] + "/0000.media").first_ts, kT0);
}

// Pre-recording after a stop never goes back over frames already on the card: the next event
// starts after the last frame of the one before.
TEST_F(SsRecorderTest, ARestartNeverStoresAFrameTwice) {
  audio_ = false;
  start();
  feed_seconds(3);
  stop_recording();
  ASSERT_EQ(vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL), 0);
  feed_seconds(3);
  stop_recording();
  ASSERT_FALSE(HasFatalFailure());
  const auto dirs = event_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  const auto first = slices_of(dirs[0]);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(summary_of(dirs[1] + "/0000.media").first_ts, summary_of(first.back()).last_video_ts);
}

}  // namespace
}  // namespace sstest

namespace sstest {
namespace {

std::vector<uint8_t> aes_cbc(const std::vector<uint8_t>& plain, const uint8_t key[16],
                             const uint8_t iv[16]) {
  std::vector<uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

// The reader is shared with cloud storage, whose slices carry I frames and audio encrypted with
// a key and a fixed IV (P frames in the clear); it refuses a cut slice.
TEST(SliceReader, ReadsEncryptedSlicesWithTheirKeyAndRefusesCutOnes) {
  char tmpl[] = "/tmp/gw_slice_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const uint8_t key[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const uint8_t iv[16] = {0x5c, 0x19, 0xe2, 0xa0, 0x7b, 0x43, 0xd8, 0xf6,
                          0xaa, 0x3e, 0x01, 0xc9, 0x7d, 0x5b, 0x2e, 0x84};
  struct Frame {
    uint32_t type, size;
  } frames[] = {{1, 1000}, {0, 77}, {3, 1024}};
  std::vector<uint8_t> slice;
  for (const auto& f : frames) {
    std::vector<uint8_t> plain(f.size);
    for (uint32_t i = 0; i < f.size; ++i) plain[i] = uint8_t(i * 13 + f.type);
    const std::vector<uint8_t> stored = f.type == 0 ? plain : aes_cbc(plain, key, iv);
    size_t used = slice.size();
    slice.resize(used + 24 + stored.size());
    camera::frame_record::append(slice.data(), slice.size(), &used,
                                 {f.type, uint32_t(stored.size()), 1700000000000ull, 9},
                                 stored.data());
  }
  write_file(dir + "/1700000000_0000.media", slice);
  int rc = -1;
  std::string out = slice_reader("records " + dir + "/1700000000_0000.media", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\"size\": 1008"), std::string::npos);  // a whole extra block
  EXPECT_NE(out.find("\"size\": 1040"), std::string::npos);
  const std::string keyhex = "30313233343536373839616263646566",
                    ivhex = "5c19e2a07b43d8f6aa3e01c97d5b2e84";
  out = slice_reader(
      "--key " + keyhex + " --iv " + ivhex + " records " + dir + "/1700000000_0000.media", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\"size\": 1000"), std::string::npos);
  EXPECT_NE(out.find("\"size\": 77"), std::string::npos);
  EXPECT_NE(out.find("\"size\": 1024"), std::string::npos);
  slice.pop_back();
  write_file(dir + "/cut.media", slice);
  slice_reader("records " + dir + "/cut.media 2>/dev/null", &rc);
  EXPECT_EQ(rc, 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sstest
