// Room on the card: recycling of recordings and snapshots on fixture trees whose free space the
// board's card model gives (its capacity is fixed, so each deleted file frees its size).
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/sdcard/sd_card.h"
#include "app/startup/layer_hooks.h"
#include "media/record/mp4_file.h"
#include "media/record/mp4_recorder.h"
#include "sd_test_env.h"

namespace {

constexpr uint64_t kRecording = 10 * 1024;  // KiB of each fixture recording
constexpr uint64_t kDvrThreshold = 307200;

class SdRecycleTest : public SdTest {
 protected:
  void SetUp() override {
    SdTest::SetUp();
    ASSERT_EQ(mount_card(), 0);
  }
  // Recordings of a day: HHMMSS_HHMMSS.mp4 names a minute apart from 08:00.
  void day_of_recordings(const std::string& day, int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/mnt/sdcard/DVR/%s/08%02d00_08%02d30.mp4", day.c_str(), i,
                    i);
      card_file(name, kRecording);
    }
  }
  // A recording of `gops` groups of 25 frames (one second each), fragmented as the recorder
  // writes it, or plain.
  void recording(const std::string& device_path, int gops, bool fragmented) {
    std::filesystem::create_directories(std::filesystem::path(dev(device_path)).parent_path());
    const std::string p = dev(device_path);
    MP4_FILE_S* f = fragmented ? Mp4FileCreate(p.c_str()) : Mp4FileCreatePlain(p.c_str());
    ASSERT_NE(f, nullptr);
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
    const uint8_t pps[] = {0x68, 0xCE, 0x0F, 0xC8};
    ASSERT_EQ(Mp4FileAddH264Track(f, 1280, 720, sps, sizeof sps, pps, sizeof pps), 0);
    std::vector<uint8_t> sample(1000, 0x5A);
    sample[0] = sample[1] = 0;
    sample[2] = 0x03;
    sample[3] = 0xE4;  // 996 bytes of NAL unit follow
    for (int i = 0; i < gops * 25; ++i) {
      sample[4] = i % 25 == 0 ? 0x65 : 0x41;
      ASSERT_EQ(Mp4FileWriteSample(f, sample.data(), uint32_t(sample.size()), 3600, i % 25 == 0),
                0);
    }
    ASSERT_EQ(Mp4FileClose(f), 0);
  }
  // Cuts a file a few bytes into the box whose type is `box`, last one of the file: `into` bytes
  // from the start of its type kept.
  void cut_into_last(const std::string& device_path, const std::string& box, size_t into = 6) {
    std::ifstream in(dev(device_path), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const size_t at = bytes.rfind(box);
    ASSERT_NE(at, std::string::npos);
    std::filesystem::resize_file(dev(device_path), at + into);
  }
  std::vector<std::string> names(const std::string& device_dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dev(device_dir), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SdRecycleTest, RecyclingStopsAsSoonAsThereIsRoomOldestFirst) {
  day_of_recordings("20260510", 40);
  card_file("/mnt/sdcard/DVR/20260510/235959.mp4", kRecording);  // never closed: goes first
  day_of_recordings("20260511", 5);
  day_of_recordings("20260512", 3);
  // 25 MiB short of the threshold: three files must go.
  plat::board_sd_set_free_kib(kDvrThreshold - 25 * 1024);
  EXPECT_EQ(FreeSize(0), 0);
  auto left = names("/mnt/sdcard/DVR/20260510");
  EXPECT_EQ(left.size(), 38u);
  EXPECT_EQ(left.front(), "080200_080230.mp4");
  EXPECT_EQ(std::count(left.begin(), left.end(), "235959.mp4"), 0);
  EXPECT_EQ(names("/mnt/sdcard/DVR/20260511").size(), 5u);
  // Now there is room: nothing more goes.
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_EQ(names("/mnt/sdcard/DVR/20260510").size(), 38u);
}

// A recording that runs over midnight is open in yesterday's directory.
TEST_F(SdRecycleTest, NeitherTodayNorTheOpenRecordingIsEverDeleted) {
  RegisterLayerHooks();
  MP4RecordInit();
  sdt::g_wall = sdt::local(2026, 5, 11, 23, 59, 50);
  day_of_recordings("20260510", 20);
  day_of_recordings("20260511", 4);
  ASSERT_EQ(MP4RecordStart(), 0);
  ASSERT_TRUE(exists("/mnt/sdcard/DVR/20260511/235950.mp4"));
  sdt::g_wall = sdt::local(2026, 5, 12, 0, 0, 30);
  day_of_recordings("20260512", 3);
  plat::board_sd_set_free_kib(0);
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_FALSE(exists("/mnt/sdcard/DVR/20260510"));
  EXPECT_EQ(names("/mnt/sdcard/DVR/20260511"), std::vector<std::string>{"235950.mp4"});
  EXPECT_EQ(names("/mnt/sdcard/DVR/20260512").size(), 3u);
  // Clearing unplayable recordings on a roomy card leaves the open one too.
  plat::board_sd_set_free_kib(-1);
  ClearBadFile();
  EXPECT_TRUE(exists("/mnt/sdcard/DVR/20260511/235950.mp4"));
  MP4RecordStop();
  EXPECT_TRUE(exists("/mnt/sdcard/DVR/20260511/235950_000030.mp4"));
}

TEST_F(SdRecycleTest, ARoomyCardOnlyLosesRecordingsThatCannotPlay) {
  day_of_recordings("20260510", 2);
  card_file("/mnt/sdcard/DVR/20260510/090000.mp4", 1);
  card_file("/mnt/sdcard/DVR/20260509/100000.mp4", 1);  // a day of only unplayable ones
  card_file("/mnt/sdcard/DVR/20260508/notes.txt", 1);   // a day without recordings
  card_file("/mnt/sdcard/DVR/20260512/081500.mp4", 1);  // today's, not being recorded
  card_file("/mnt/sdcard/DVR/misc/090000.mp4", 1);      // outside the layout
  plat::board_sd_set_free_kib(kDvrThreshold + 1024);
  EXPECT_EQ(FreeSize(0), 0);
  EXPECT_EQ(names("/mnt/sdcard/DVR/20260510").size(), 2u);
  EXPECT_FALSE(exists("/mnt/sdcard/DVR/20260509"));
  EXPECT_FALSE(exists("/mnt/sdcard/DVR/20260508"));
  EXPECT_TRUE(exists("/mnt/sdcard/DVR/20260512"));  // emptied, but today's directory stays
  EXPECT_FALSE(exists("/mnt/sdcard/DVR/20260512/081500.mp4"));
  EXPECT_TRUE(exists("/mnt/sdcard/DVR/misc/090000.mp4"));
}

// A recording cut off by a crash, a power cut or a pulled card keeps the groups of pictures that
// reached the card: it is finished under its real name and length, not deleted. A file without
// any readable frame still goes.
TEST_F(SdRecycleTest, CutRecordingsAreFinishedWithTheirRealLength) {
  const std::string day = "/mnt/sdcard/DVR/20260511";
  // The last group was never completed: the cut lies in its fragment's header, in the box of
  // its track or in its run of samples where the place of the data is (a full card or a power
  // cut stops a write anywhere).
  const struct {
    const char* start;
    const char* box;
    size_t into;
  } cuts[] = {{"101500", "moof", 6}, {"101600", "tfhd", 6}, {"101700", "trun", 14}};
  for (const auto& c : cuts) {
    recording(day + "/" + c.start + ".mp4", 3, true);
    cut_into_last(day + "/" + c.start + ".mp4", c.box, c.into);
  }
  recording(day + "/235958.mp4", 2, true);   // whole, but never renamed (card pulled)
  recording(day + "/110000.mp4", 2, false);  // a plain file without its index
  cut_into_last(day + "/110000.mp4", "moov");
  card_file(day + "/090000_090010.part", 1024);  // a finishing copy cut short by a crash
  plat::board_sd_set_free_kib(-1);
  ClearBadFile();
  EXPECT_EQ(names(day), (std::vector<std::string>{"101500_101502.mp4", "101600_101602.mp4",
                                                  "101700_101702.mp4", "235958_000000.mp4"}));
  MP4_INFO_S info{};
  for (const char* finished : {"101500_101502.mp4", "101600_101602.mp4", "101700_101702.mp4"}) {
    ASSERT_EQ(Mp4FileProbe(dev(day + "/" + finished).c_str(), &info), 0) << finished;
    EXPECT_EQ(info.samples, 50u) << finished;
    EXPECT_EQ(info.sync_samples, 2u) << finished;
    EXPECT_NEAR(info.duration_s, 2.0, 0.01) << finished;
    EXPECT_EQ(info.width, 1280u) << finished;
  }
  ASSERT_EQ(Mp4FileProbe(dev(day + "/235958_000000.mp4").c_str(), &info), 0);
  EXPECT_EQ(info.samples, 50u);
  // The finished file is a plain one: its index comes after the frames, no fragments.
  std::ifstream in(dev(day + "/101500_101502.mp4"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find("moof"), std::string::npos);
  EXPECT_GT(bytes.find("moov"), bytes.find("mdat"));
}

// The card watcher finishes cut recordings as the card comes back while the recorder makes room
// for its next file: the two sweeps must not take each other's copy in progress for a leftover.
TEST_F(SdRecycleTest, TwoSweepsAtOnceFinishACutRecordingOnce) {
  const std::string day = "/mnt/sdcard/DVR/20260511";
  plat::board_sd_set_free_kib(-1);
  for (int round = 0; round < 4; ++round) {
    const int start = 101500 + round;
    const std::string open = day + "/" + std::to_string(start) + ".mp4";
    recording(open, 40, true);
    cut_into_last(open, "moof");
    std::atomic<int> ready{0};
    auto sweep = [&](bool watcher) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      if (watcher)
        ClearBadFile();
      else
        EXPECT_EQ(FreeSize(0), 0);
    };
    std::thread a(sweep, true), b(sweep, false);
    a.join();
    b.join();
    const std::string finished = std::to_string(start) + "_" + std::to_string(start + 39) + ".mp4";
    const auto left = names(day);
    EXPECT_EQ(std::count(left.begin(), left.end(), finished), 1) << round;
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.size() != 17; }),
              0)
        << round;
  }
}

// Snapshots are written as ".BMP"; any case of ".bmp" and ".jpg" is recycled, by time of day.
TEST_F(SdRecycleTest, SnapshotsOfEveryCaseGoOldestFirst) {
  card_file("/mnt/sdcard/DCIM/20260511/120000.BMP", 40 * 1024);
  card_file("/mnt/sdcard/DCIM/20260511/080000.jpg", 40 * 1024);
  card_file("/mnt/sdcard/DCIM/20260511/100000.JPG", 40 * 1024);
  card_file("/mnt/sdcard/DCIM/20260511/readme.txt", 40 * 1024);
  card_file("/mnt/sdcard/DCIM/20260512/070000.BMP", 40 * 1024);
  plat::board_sd_set_free_kib(102400 - 60 * 1024);
  EXPECT_EQ(FreeSize(1), 0);
  EXPECT_EQ(names("/mnt/sdcard/DCIM/20260511"),
            (std::vector<std::string>{"120000.BMP", "readme.txt"}));
  // A day directory left without snapshots goes whole, with what else it held.
  plat::board_sd_set_free_kib(0);
  EXPECT_EQ(FreeSize(1), 0);
  EXPECT_FALSE(exists("/mnt/sdcard/DCIM/20260511"));
  EXPECT_TRUE(exists("/mnt/sdcard/DCIM/20260512/070000.BMP"));
}

TEST_F(SdRecycleTest, NoRoomCanBeMadeOnACardThatIsNotUsable) {
  EXPECT_EQ(FreeSize(2), -1);
  plat::board_sd_set_write_protect(true);
  EXPECT_EQ(FreeSize(0), -1);
  plat::board_sd_remove();
  EXPECT_EQ(FreeSize(1), -1);
}

}  // namespace
