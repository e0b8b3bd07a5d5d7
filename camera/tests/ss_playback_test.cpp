// SD playback and download over card trees written for each case: month and day queries, the
// seek, pacing on the injected clock, moving on to the next slice and contiguous event, and
// downloads to the recording transfer double.
#include <cjson/cJSON.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "camera/stream_storage/ss_info.h"
#include "camera/stream_storage/ss_pb_slot.h"
#include "camera/stream_storage/ss_playback.h"
#include "platform/tests/no_threads.h"
#include "ss_test_env.h"

namespace sstest {
namespace {

struct Played {
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint64_t>> video;  // type, timestamp
  int audio = 0;
  int ends = 0;
  std::atomic<uint32_t> send_cost_ms{0};
  void clear() {
    std::lock_guard lock(mu);
    video.clear();
    audio = ends = 0;
    send_cost_ms = 0;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return video.size();
  }
};
Played& played() {
  static Played p;
  return p;
}

void on_end(uint32_t, int, void*) {
  std::lock_guard lock(played().mu);
  ++played().ends;
}
void on_video(uint32_t, IPC_MEDIA_FRAME_S* f, uint64_t ts) {
  {
    std::lock_guard lock(played().mu);
    played().video.emplace_back(f->type, ts);
  }
  if (uint32_t ms = played().send_cost_ms.load()) ss_clock().advance(ms);  // the send takes time
}
void on_audio(uint32_t, IPC_MEDIA_FRAME_S*) {
  std::lock_guard lock(played().mu);
  ++played().audio;
}

class SsPlaybackTest : public SsTest {
 protected:
  static constexpr uint32_t kS = kT0 / 1000;  // 2023-11-14 22:13:20 UTC (zone +00:00)

  void SetUp() override {
    SsTest::SetUp();
    played().clear();
    ss_clock().set_free(true);
    sd_card().write_mode = 0;
    audio_ = false;
  }

  std::string day_dir(uint32_t t) {
    const time_t tt = t;
    tm g{};
    gmtime_r(&tt, &g);
    char buf[64];
    std::snprintf(buf, sizeof buf, "/DCIM/%04d/%02d/%02d", g.tm_year + 1900, g.tm_mon + 1,
                  g.tm_mday);
    return card_ + buf;
  }

  // An event directory under its start's date: slices at the offsets with frames every step ms
  // (an I frame every 2 s), and its ".info". named_length false leaves the name at "_0000".
  std::string make_event(uint32_t start, uint32_t length, const std::vector<uint32_t>& offsets,
                         uint32_t step_ms, uint32_t type = 0, bool named_length = true) {
    char name[32];
    std::snprintf(name, sizeof name, "%010u_%04u", start, named_length ? length : 0);
    const std::string dir = day_dir(start) + "/" + name;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t from = uint64_t(start + offsets[i]) * 1000;
      const uint64_t to =
          uint64_t(start + (i + 1 < offsets.size() ? offsets[i + 1] : length)) * 1000;
      std::vector<Rec> recs;
      for (uint64_t ts = from; ts < to; ts += step_ms)
        recs.push_back({(ts - from) % 2000 == 0 ? 1u : 0u, 100, ts});
      char slice[16];
      std::snprintf(slice, sizeof slice, "/%04u.media", offsets[i]);
      write_slice(dir + slice, recs);
    }
    char* text = camera::ss::info_text(type, 2);
    write_file(dir + "/.info", std::vector<uint8_t>(text, text + std::strlen(text)));
    cJSON_free(text);
    return dir;
  }

  // The day query that gives the slot its play end.
  void query_day(uint32_t slot, uint32_t t) {
    const time_t tt = t;
    tm g{};
    gmtime_r(&tt, &g);
    SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
    ASSERT_EQ(vexo_ipc_pb_query_by_day(slot, uint16_t(g.tm_year + 1900), uint8_t(g.tm_mon + 1),
                                       uint8_t(g.tm_mday), &arr),
              0);
    vexo_ipc_pb_query_free_ts_arr(arr);
  }

  std::vector<uint32_t> pacing_sleeps() {
    std::vector<uint32_t> out;
    for (uint32_t ms : ss_clock().sleeps_of("ss_pb0"))
      if (ms < 1000) out.push_back(ms);  // the task's waits for a file are 1000 ms
    return out;
  }
};

TEST_F(SsPlaybackTest, MonthAndDayQueriesReadTheCardTree) {
  start(2);
  const uint32_t d17 = 1700179200;                      // 2023-11-17 00:00 UTC
  make_event(d17 + 3600, 20, {0, 10}, 1000, 5, false);  // unfinished: length from its last slice
  make_event(1699000000, 30, {0}, 1000);                // 2023-11-03
  for (const char* junk : {"1", "123", "ab", "32", "00"})
    std::filesystem::create_directories(card_ + "/DCIM/2023/11/" + junk);
  write_file(card_ + "/DCIM/2023/11/05", {1});  // a file, not a day
  for (bool unknown : {false, true}) {
    card_faults().unknown_types = unknown;  // file systems without d_type: typed by stat
    uint32_t mask = 1;
    ASSERT_EQ(vexo_ipc_pb_query_by_month(2023, 11, &mask), 0);
    EXPECT_EQ(mask, 0x20008u) << unknown;
    SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
    ASSERT_EQ(vexo_ipc_pb_query_by_day(0, 2023, 11, 17, &arr), 0);
    ASSERT_EQ(arr->file_count, 1u);
    EXPECT_EQ(arr->file_arr[0].type, 5u);
    EXPECT_EQ(arr->file_arr[0].start_timestamp, d17 + 3600);
    EXPECT_EQ(arr->file_arr[0].end_timestamp, d17 + 3610);
    vexo_ipc_pb_query_free_ts_arr(arr);
  }
  uint32_t mask = 1;
  EXPECT_EQ(vexo_ipc_pb_query_by_month(2023, 12, &mask), 0);
  EXPECT_EQ(mask, 0u);
  // A day that cannot be opened answers with no event and leaves the card alone.
  SS_QUERY_DAY_TS_ARR_S* arr = nullptr;
  ASSERT_EQ(vexo_ipc_pb_query_by_day(0, 2023, 11, 5, &arr), 0);
  EXPECT_EQ(arr->file_count, 0u);
  vexo_ipc_pb_query_free_ts_arr(arr);
  EXPECT_TRUE(std::filesystem::is_regular_file(card_ + "/DCIM/2023/11/05"));
  // More events than the day may hold; bad arguments.
  for (uint32_t i = 0; i < 3; ++i) make_event(d17 + 7200 + 100 * i, 10, {0}, 1000);
  EXPECT_EQ(vexo_ipc_pb_query_by_day(0, 2023, 11, 17, &arr), -1);
  EXPECT_EQ(vexo_ipc_pb_query_by_day(10, 2023, 11, 17, &arr), -2);
  EXPECT_EQ(vexo_ipc_pb_query_by_day(0, 2023, 11, 17, nullptr), -2);
  EXPECT_EQ(vexo_ipc_pb_query_free_ts_arr(nullptr), -2);
}

TEST_F(SsPlaybackTest, SeekLandsOnTheIFrameBeforeTheTimeAndPacingFollowsTheRecording) {
  start();
  make_event(kS, 60, {0, 10, 20, 30, 40, 50}, 40);
  make_event(kS + 100, 700, {0}, 1000);  // longer than a slice and the longest event allow
  query_day(0, kS);
  ASSERT_EQ(vexo_ipc_ss_pb_start(0, on_end, on_video, on_audio), 0);
  const SS_PB_EVENT_INFO_S ev{0, kS, kS + 60};
  // A seek to +25 opens slice 0020 (from 16 on) and starts at the I frame of +24.
  played().send_cost_ms = 5;
  ASSERT_EQ(vexo_ipc_ss_pb_seek(0, &ev, kS + 25), 0);
  ASSERT_TRUE(wait_for([] { return played().count() >= 20; }));
  {
    std::lock_guard lock(played().mu);
    EXPECT_EQ(played().video[0], std::make_pair(1u, uint64_t(kS + 24) * 1000));
  }
  // Sleep = frame gap 40 - send time 5 - adjustment.
  struct Case {
    int adjust;
    uint32_t sleep;  // 0: no sleep at all
  } cases[] = {{8, 27}, {50, 0}, {-10, 45}};
  // The record is cleared before the seek: without sleeps the playback can reach the event's
  // end before the test thread runs again. The first two sleeps may still have been reckoned
  // with the adjustment before.
  for (const auto& c : cases) {
    ASSERT_EQ(vexo_ipc_ss_pb_accelerate_send_frame(c.adjust), 0);
    ss_clock().clear_sleeps();
    played().clear();
    played().send_cost_ms = 5;
    ASSERT_EQ(vexo_ipc_ss_pb_seek(0, &ev, kS + 5), 0);
    ASSERT_TRUE(wait_for([] { return played().count() >= 30; }));
    const auto sleeps = pacing_sleeps();
    if (c.sleep == 0) {
      EXPECT_LE(sleeps.size(), 2u) << c.adjust;
    } else {
      ASSERT_GE(sleeps.size(), 20u) << c.adjust;
      for (size_t i = 2; i < 20; ++i) EXPECT_EQ(sleeps[i], c.sleep) << c.adjust << " #" << i;
    }
  }
  EXPECT_EQ(vexo_ipc_ss_pb_accelerate_send_frame(51), -1);
  EXPECT_EQ(vexo_ipc_ss_pb_accelerate_send_frame(-11), -1);
  // Refusals: outside the event, no event, no such slot, too long an event.
  EXPECT_EQ(vexo_ipc_ss_pb_seek(0, &ev, kS + 61), -1);
  EXPECT_EQ(vexo_ipc_ss_pb_seek(0, nullptr, kS), -2);
  EXPECT_EQ(vexo_ipc_ss_pb_seek(10, &ev, kS), -2);
  EXPECT_EQ(vexo_ipc_ss_pb_seek(1, &ev, kS), -2);  // not started
  const SS_PB_EVENT_INFO_S too_long{0, kS + 100, kS + 800};
  EXPECT_EQ(vexo_ipc_ss_pb_seek(0, &too_long, kS + 100), -1);
  // Status 4 is no status: nothing changes.
  EXPECT_EQ(vexo_ipc_ss_pb_set_status(0, static_cast<SS_PB_STATUS_E>(4)), 0);
  EXPECT_EQ(camera::ss::pb_slot(0).mute, 0u);
  EXPECT_EQ(camera::ss::pb_slot(0).pause, 0u);
  EXPECT_EQ(vexo_ipc_ss_pb_set_status(1, SS_PB_MUTE), -2);
}

// Playback goes on into the next event only when it starts the second this one ended; else the
// viewer gets the fragment's end.
TEST_F(SsPlaybackTest, PlaybackContinuesOnlyIntoAContiguousEvent) {
  start();
  struct Case {
    uint32_t gap;
    std::pair<uint32_t, uint32_t> fragment;
    uint64_t last_ts;
  } cases[] = {
      {0, {kS + 20, kS + 30}, uint64_t(kS + 30) * 1000 - 200},
      {1, {kS, kS + 20}, uint64_t(kS + 20) * 1000 - 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    std::filesystem::remove_all(card_ + "/DCIM/2023");
    make_event(kS, 20, {0, 10}, 200);
    make_event(kS + 20 + c.gap, 10, {0}, 200);
    query_day(0, kS);
    played().clear();
    sent().clear();
    ASSERT_EQ(vexo_ipc_ss_pb_start(0, on_end, on_video, on_audio), 0);
    const SS_PB_EVENT_INFO_S ev{0, kS, kS + 20};
    ASSERT_EQ(vexo_ipc_ss_pb_seek(0, &ev, kS), 0);
    ASSERT_TRUE(wait_for([] {
      std::lock_guard lock(sent().mu);
      return !sent().fragments.empty();
    }));
    {
      std::lock_guard lock(sent().mu);
      EXPECT_EQ(sent().fragments.at(0), c.fragment);
    }
    std::lock_guard lock(played().mu);
    EXPECT_EQ(played().video.back().second, c.last_ts);
    EXPECT_EQ(played().ends, 0);
    vexo_ipc_ss_pb_stop(0);
  }
}

TEST_F(SsPlaybackTest, DownloadSendsEverySliceThenProgress100) {
  start();
  const std::string dir = make_event(kS, 65, {0, 20, 40, 60}, 2000);
  ASSERT_EQ(vexo_ipc_ss_pb_start(3, on_end, on_video, on_audio), 0);
  SS_PB_EVENT_INFO_S ev{0, kS, kS + 65};
  EXPECT_EQ(vexo_ipc_ss_donwload_pre(3, nullptr), -1);
  ASSERT_EQ(vexo_ipc_ss_donwload_pre(3, &ev), 0);
  ASSERT_EQ(vexo_ipc_ss_download_set_status(3, SS_DL_START), 0);
  ASSERT_TRUE(wait_for([] {
    std::lock_guard lock(sent().mu);
    return !sent().statuses.empty();
  }));
  std::lock_guard lock(sent().mu);
  EXPECT_EQ(sent().statuses, std::vector<uint32_t>{100});
  // Frame for frame what the four slices hold, in order.
  std::vector<uint8_t> expect;
  for (const char* s : {"0000", "0020", "0040", "0060"}) {
    auto b = read_file(dir + "/" + s + ".media");
    expect.insert(expect.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> got;
  for (const auto& [head, payload] : sent().frames) {
    uint8_t hb[24];
    camera::frame_record::encode_head(head, hb);
    got.insert(got.end(), hb, hb + 24);
    got.insert(got.end(), payload.begin(), payload.end());
  }
  EXPECT_EQ(sent().frames.size(), 33u);  // a frame every 2 s over 65 s
  EXPECT_EQ(got, expect);
}

// A download stop (2) ends the task like a cancel; a playback that ends stops its download
// before the slot's buffers go.
TEST_F(SsPlaybackTest, DownloadStopAndPlaybackEndStopTheDownload) {
  start();
  make_event(kS, 60, {0, 10, 20, 30, 40, 50}, 200);
  sent().data_delay_us = 2000;
  for (int by_playback_stop = 0; by_playback_stop < 2; ++by_playback_stop) {
    SCOPED_TRACE(by_playback_stop);
    sent().clear();
    sent().data_delay_us = 2000;
    ASSERT_EQ(vexo_ipc_ss_pb_start(2, on_end, on_video, on_audio), 0);
    SS_PB_EVENT_INFO_S ev{0, kS, kS + 60};
    ASSERT_EQ(vexo_ipc_ss_donwload_pre(2, &ev), 0);
    EXPECT_EQ(vexo_ipc_ss_donwload_pre(2, &ev), 0);  // prepared is still idle
    ASSERT_EQ(vexo_ipc_ss_download_set_status(2, SS_DL_START), 0);
    EXPECT_EQ(vexo_ipc_ss_download_set_status(2, SS_DL_START), -1);
    ASSERT_TRUE(wait_for([] { return sent().frame_count() >= 5; }));
    if (by_playback_stop)
      ASSERT_EQ(vexo_ipc_ss_pb_stop(2), 0);
    else
      ASSERT_EQ(vexo_ipc_ss_download_set_status(2, SS_DL_STOP), 0);
    const size_t n = sent().frame_count();
    EXPECT_LT(n, 300u);
    EXPECT_EQ(camera::ss::pb_slot(2).dl_running.load(), 0u);
    EXPECT_EQ(camera::ss::pb_slot(2).dl_status.load(), uint32_t(SS_DL_IDLE));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent().frame_count(), n);
    std::lock_guard lock(sent().mu);
    EXPECT_TRUE(sent().statuses.empty());
  }
  // The playback of slot 2 ended: its download calls are refused.
  EXPECT_EQ(vexo_ipc_ss_download_set_status(2, SS_DL_START), -2);
  EXPECT_EQ(vexo_ipc_ss_download_set_status(10, SS_DL_START), -2);
  ASSERT_EQ(vexo_ipc_ss_pb_start(2, on_end, on_video, on_audio), 0);
  EXPECT_EQ(vexo_ipc_ss_download_set_status(2, SS_DL_RESUME), -1);  // not paused, but recorded
  EXPECT_EQ(camera::ss::pb_slot(2).dl_status.load(), uint32_t(SS_DL_RESUME));
  EXPECT_EQ(vexo_ipc_ss_download_set_status(2, SS_DL_RESUME), -1);  // already set
}

// With no thread to be had, stream storage's start, a playback and a download refuse with an
// error, undo what they set up (a later one tries again), and the process lives on.
TEST_F(SsPlaybackTest, StartsWithoutAThreadRefuse) {
  make_channels(false);
  const std::vector<plat_test::NoThreadCase> cases = {
      {"disk_monitor", [this] { return vexo_ipc_ss_init(card_.c_str(), &av_, 64); }, -1},
      {"playback task", [] { return vexo_ipc_ss_pb_start(0, on_end, on_video, on_audio); }, -1},
      // A download runs beside a playback of its slot.
      {"download task",
       [] {
         camera::ss::pb_slot(3).in_use = 1;
         return vexo_ipc_ss_download_set_status(3, SS_DL_START);
       },
       -1},
  };
  EXPECT_EQ(plat_test::refusals_without_threads(cases), "");
}

}  // namespace
}  // namespace sstest
