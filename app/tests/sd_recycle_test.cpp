// Room on the card: recycling of recordings and snapshots on fixture trees whose free space the
// board's card model gives (its capacity is fixed, so each deleted file frees its size).
#include <algorithm>

#include "app/sdcard/sd_card.h"
#include "app/startup/layer_hooks.h"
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
