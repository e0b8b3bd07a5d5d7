// SD-card management on the emulated board's card slot: the mount-table test, the watcher's
// states, reports and back-off, format, the operations offered to the data points, the snapshot
// store, the SD-card upgrade hand-over and the SDK's disk-monitor calls.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/sdcard/mount_table.h"
#include "app/sdcard/sd_card.h"
#include "app/sdcard/sd_internal.h"
#include "app/sdcard/sd_operations.h"
#include "camera/stream_storage/sd_card_hooks.h"
#include "sd_test_env.h"

namespace {

constexpr const char* kCardLine =
    "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime,fmask=0022,errors=remount-ro 0 0\n";

TEST(SdMountTable, TheCardIsJudgedByItsOwnEntry) {
  struct Case {
    const char* what;
    std::string table;
    int found;
    int state;
  };
  const std::string base = "rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\n";
  const Case cases[] = {
      {"no entry", base, -1, 0},
      {"writable vfat", base + kCardLine, 0, 1},
      {"last line without newline", base + "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0", 0, 1},
      {"tabs", "/dev/mmcblk0p1\t/mnt/sdcard\tvfat\trw,relatime\t0\t0\n", 0, 1},
      {"read-only", base + "/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0\n", 0, 2},
      {"ro as a later option", "/dev/mmcblk0p1 /mnt/sdcard vfat relatime,ro 0 0\n", 0, 2},
      {"another file system", "/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n", 0, 2},
      {"not an SD card", "/dev/sda1 /mnt/sdcard vfat rw 0 0\n", 0, 2},
      {"device name too long", "/dev/mmcblk0p1234567 /mnt/sdcard vfat rw 0 0\n", 0, 2},
      {"another mount point", "/dev/mmcblk0p1 /mnt/sdcard2 vfat rw 0 0\n", -1, 0},
      // A read-only or vfat mount elsewhere says nothing about the card.
      {"ro elsewhere", kCardLine + std::string("/dev/sda1 /media ext4 ro 0 0\n"), 0, 1},
      {"vfat elsewhere", "/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n/dev/sda1 /m vfat rw 0 0\n", 0,
       2},
      {"a later mount covers it",
       kCardLine + std::string("/dev/mmcblk0p1 /mnt/sdcard vfat ro 0 0\n"), 0, 2},
      {"fields missing", "/dev/mmcblk0p1 /mnt/sdcard\n", 0, 2},
  };
  for (const auto& c : cases) {
    SD_MOUNT_ENTRY_S e{};
    EXPECT_EQ(SdParseMountTable(c.table.data(), c.table.size(), &e), c.found) << c.what;
    if (c.found == 0) {
      EXPECT_EQ(e.state, c.state) << c.what;
    }
  }
  SD_MOUNT_ENTRY_S e{};
  ASSERT_EQ(SdParseMountTable(kCardLine, std::strlen(kCardLine), &e), 0);
  EXPECT_STREQ(e.device, "/dev/mmcblk0p1");
}

class SdCardTest : public SdTest {
 protected:
  sdcard::CARD_WATCH_S watch_;
  // Passes of the watcher over `ms` of the fake clock, 100 ms apart.
  void watch(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 100) {
      sdcard::card_watch_pass(&watch_);
      AppSleepMs(100);
    }
  }
};

TEST_F(SdCardTest, TheSlotGivesTheStatesAndTheWatcherReportsEachChangeOnce) {
  EXPECT_EQ(CheckSDCardState(), 2);  // in the slot, not mounted
  EXPECT_EQ(InitSDCard(), 0);
  EXPECT_EQ(CheckSDCardState(), 1);
  watch(1000);
  EXPECT_EQ(sdt::count_reports(110, 1), 1);

  plat::board_sd_remove();
  EXPECT_EQ(CheckSDCardState(), 5);
  watch(1000);
  EXPECT_EQ(sdt::count_reports(110, 5), 1);
  EXPECT_FALSE(plat::board_sd_status().mounted);  // the stale mount went

  plat::board_sd_insert(false);
  watch(1000);
  EXPECT_EQ(CheckSDCardState(), 1);  // mounted by the watcher
  EXPECT_EQ(sdt::count_reports(110, 1), 2);

  // Offline, a change is not reported, and not reported later either.
  gMqttOnline.store(0);
  plat::board_sd_remove();
  watch(300);
  plat::board_sd_insert(false);
  watch(300);
  gMqttOnline.store(1);
  watch(300);
  EXPECT_EQ(sdt::count_reports(110, 5), 1);
  EXPECT_EQ(sdt::count_reports(110, 1), 2);
}

TEST_F(SdCardTest, AnUnusableCardIsMountedAgainWithGrowingPauses) {
  ASSERT_EQ(InitSDCard(), 0);
  watch(200);
  plat::board_sd_set_write_protect(true);  // the mounted card turns read-only
  EXPECT_EQ(CheckSDCardState(), 2);
  plat::run_clear_history();
  watch(120000);
  // 1 s, 2, 4, 8, 16, then every 30 s: eight attempts in two minutes, not 1200.
  EXPECT_EQ(ran("mount "), 8);
  EXPECT_EQ(CheckSDCardState(), 2);
  plat::board_sd_set_write_protect(false);
  watch(31000);
  EXPECT_EQ(CheckSDCardState(), 1);
  // The card was usable before and stayed in the slot: no new report.
  EXPECT_EQ(sdt::count_reports(110, 1), 1);

  // A card without a file system is not mountable either; a new card is tried at once.
  plat::board_sd_remove();
  watch(200);
  plat::board_sd_set_formatted(false);
  plat::board_sd_insert(false);
  plat::run_clear_history();
  watch(100);
  EXPECT_EQ(ran("mount "), 1);
  watch(10000);
  EXPECT_EQ(ran("mount "), 4);  // at once, then after 1, 2 and 4 s
  EXPECT_EQ(CheckSDCardState(), 2);
}

TEST_F(SdCardTest, FormatEmptiesTheCardAndFailsOnAWriteProtectedOne) {
  ASSERT_EQ(InitSDCard(), 0);
  card_file("/mnt/sdcard/DVR/20260511/080000_080030.mp4", 1);
  card_file("/mnt/sdcard/notes.txt", 1);
  EXPECT_EQ(IPC_APP_do_sd_format(), 0);
  EXPECT_EQ(CheckSDCardState(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(plat::board_sd_folder()));
  EXPECT_EQ(ran("mkfs.vfat /dev/mmcblk0p1"), 1);

  card_file("/mnt/sdcard/keep.txt", 1);
  plat::board_sd_set_write_protect(true);
  EXPECT_EQ(FormatSDCard(), -1);
  EXPECT_TRUE(exists("/mnt/sdcard/keep.txt"));
  plat::board_sd_remove();
  EXPECT_EQ(FormatSDCard(), -1);  // no card: nothing is run
  EXPECT_EQ(ran("mkfs.vfat"), 2);
}

// A format asked for by data point 111 empties the card and reports 100 % only when it worked,
// and puts the user's recording mode back either way.
TEST_F(SdCardTest, DataPoint111FormatsAndNeverClaimsAFailedFormat) {
  auto has = [](int dp, int value) { return sdt::count_reports(dp, value) > 0; };
  auto run_format = [&] {
    std::vector<uint8_t> cmd(sizeof(RECV_OBJ_DP_S) + sizeof(OBJ_DP_S));
    auto* r = reinterpret_cast<RECV_OBJ_DP_S*>(cmd.data());
    r->cmd_tp = DP_CMD_MQ;
    r->dps_cnt = 1;
    r->dps[0].dpid = 111;
    r->dps[0].type = PROP_BOOL;
    r->dps[0].value.dp_bool = 1;
    dp_cmd_dispatch(r);
    for (int i = 0; i < 5000; ++i) {
      const bool ended = has(117, 100) || has(110, 2);
      if (ended && fake_calls().count("vexo_ipc_ss_set_write_mode") >= 2) break;
      usleep(1000);
    }
  };
  gAppSettings.SdRecordOnOff.store(1);
  gAppSettings.SdRecordMode.store(0);
  ASSERT_EQ(InitSDCard(), 0);
  card_file("/mnt/sdcard/DVR/20260511/080000_080030.mp4", 1);
  run_format();
  for (int p : {0, 10, 30, 80, 100}) EXPECT_TRUE(has(117, p)) << p;
  EXPECT_TRUE(std::filesystem::is_empty(plat::board_sd_folder()));
  auto modes = fake_calls().calls("vexo_ipc_ss_set_write_mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].args[0], 0);  // recording off while formatting
  EXPECT_EQ(modes[1].args[0], 1);  // then the user's event recording, not 2
  EXPECT_EQ(IPC_APP_get_sd_format_status(), 100);

  sdt::clear_reports();
  fake_calls().clear();
  card_file("/mnt/sdcard/keep.txt", 1);
  plat::board_sd_set_write_protect(true);
  run_format();
  EXPECT_TRUE(exists("/mnt/sdcard/keep.txt"));
  EXPECT_TRUE(has(110, 2));
  EXPECT_FALSE(has(117, 100));
  EXPECT_EQ(fake_calls().calls("vexo_ipc_ss_set_write_mode").back().args[0], 1);
}

TEST_F(SdCardTest, CapacityComesFromTheCardAndKeepsTheLastGoodValues) {
  ASSERT_EQ(InitSDCard(), 0);
  card_file("/mnt/sdcard/a.bin", 2048);
  plat::board_sd_set_free_kib(10240);
  uint32_t total = 0, used = 0, free_kib = 0;
  IPC_APP_get_sd_storage(&total, &used, &free_kib);
  EXPECT_EQ(free_kib, 10240u);
  EXPECT_EQ(used, 2048u);
  EXPECT_EQ(total, 12288u);
  get_sd_card_capacity(&total, &used, &free_kib);  // the disk monitor's view is the same
  EXPECT_EQ(free_kib, 10240u);
  plat::board_sd_remove();  // the mount is stale: statfs fails
  uint32_t t2 = 0, u2 = 0, f2 = 0;
  IPC_APP_get_sd_storage(&t2, &u2, &f2);
  EXPECT_EQ(t2, 12288u);
  EXPECT_EQ(f2, 10240u);
  get_sd_card_capacity(&t2, &u2, &f2);
  EXPECT_EQ(t2 + u2 + f2, 0u);
}

TEST_F(SdCardTest, OnlyPicturesOfAtLeast1024BytesGoToAMountedWritableCard) {
  const std::vector<uint8_t> small(1023, 0xFF), big(1024, 0xFF);
  auto files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dev("/mnt/sdcard/DCIM"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
      n += it->is_regular_file();
    return n;
  };
  SaveImageToSDCard(big.data(), 1024);  // in the slot but not mounted
  EXPECT_FALSE(exists("/mnt/sdcard/DCIM"));
  ASSERT_EQ(InitSDCard(), 0);
  SaveImageToSDCard(small.data(), 1023);
  EXPECT_EQ(files(), 0u);
  SaveImageToSDCard(big.data(), 1024);
  EXPECT_EQ(files(), 1u);
  EXPECT_TRUE(exists("/mnt/sdcard/DCIM/20260512/080009.BMP"));
  plat::board_sd_set_write_protect(true);
  sdt::g_wall += 1;
  SaveImageToSDCard(big.data(), 1024);
  EXPECT_EQ(files(), 1u);
}

TEST_F(SdCardTest, AnUpgradeImageIsHandedOverOnlyWhenItsDigestMatches) {
  const std::string image = "firmware image bytes";
  struct Case {
    const char* what;
    std::string upgrade_txt;
    bool handed_over;
  };
  const std::string match = "[upgrade]\nCHIP = HT2904\nDEVICE = HB017D\n";
  const std::string good = sdt::run("printf '%s' '" + image + "' | sha256sum | cut -c1-64");
  ASSERT_EQ(good.size(), 65u);  // with its newline
  std::string upper = good, other = good;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  other[0] = other[0] == '0' ? '1' : '0';
  const Case cases[] = {
      {"another chip", "[upgrade]\nCHIP = HT2905\nDEVICE = HB017D\n", false},
      {"another device", "[upgrade]\nCHIP = HT2904\nDEVICE = HB017\n", false},
      {"no device key", "[upgrade]\nCHIP = HT2904\n", false},
      {"another section", "[update]\nCHIP = HT2904\nDEVICE = HB017D\n", false},
      {"no digest", match, true},
      {"digest matches", match + "IMAGE = fw.bin\nSHA256 = " + good, true},
      {"digest in capitals", match + "IMAGE = fw.bin\nSHA256 = " + upper, true},
      {"digest differs", match + "IMAGE = fw.bin\nSHA256 = " + other, false},
      {"image missing", match + "IMAGE = none.bin\nSHA256 = " + good, false},
      {"no image key", match + "SHA256 = " + good, false},
      {"image outside the card", match + "IMAGE = ../fw.bin\nSHA256 = " + good, false},
      {"short digest", match + "IMAGE = fw.bin\nSHA256 = 1c9b\n", false},
  };
  int killed = 0;
  plat::run_set_exit_hook([&](int code) { killed += code == plat::kSdUpgradeExitCode; });
  for (const auto& c : cases) {
    plat::board_sd_start();
    std::ofstream(plat::board_sd_folder() + "/UPGRADE.txt") << c.upgrade_txt;
    std::ofstream(plat::board_sd_folder() + "/fw.bin") << image;
    std::filesystem::remove(dev("/dev/Upgrade"));
    plat::run_clear_history();
    killed = 0;
    const int r = InitSDCard();
    EXPECT_EQ(killed, c.handed_over ? 1 : 0) << c.what;
    EXPECT_EQ(exists("/dev/Upgrade"), c.handed_over) << c.what;
    EXPECT_EQ(ran("killall -9 app"), c.handed_over ? 1 : 0) << c.what;
    if (!c.handed_over) {
      EXPECT_NE(r, 0) << c.what;  // start-up goes on
    }
    EXPECT_EQ(CheckSDCardState(), 1) << c.what;
  }
}

TEST_F(SdCardTest, TheDiskMonitorSeesTheCardAndCanMountIt) {
  EXPECT_STREQ(get_sd_mount_path(), "/mnt/sdcard");
  EXPECT_EQ(get_sd_card_status(), 2);
  remount_sd_card();
  EXPECT_EQ(get_sd_card_status(), 1);
  EXPECT_EQ(ran("mount -t auto /dev/mmcblk0p1 /mnt/sdcard"), 1);
  remount_sd_card();  // a usable card is left alone
  EXPECT_EQ(ran("mount"), 1);
  plat::board_sd_remove();
  EXPECT_EQ(get_sd_card_status(), 5);
}

}  // namespace
