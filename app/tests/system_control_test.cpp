// System control: LED table, clock from the cloud, factory reset, the upgrade's checks before its
// script runs, talk-back chunks, the snapshot readers and the motion-alarm upload.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/cloud/cloud_main.h"
#include "app/sdcard/record_names.h"
#include "app/system/system_control.h"
#include "app/system/system_services.h"
#include "app/system/talk_playout.h"
#include "base/crypto/md5.h"
#include "camera/g711/g711.h"
#include "core/board/rtc_pcf8563.h"
#include "core/tests/app_test_env.h"
#include "media/audio/audio.h"
#include "media/audio/audio_internal.h"
#include "media/osd/osd_icon.h"
#include "media/record/mp4_recorder.h"
#include "platform/soc/soc_board.h"

namespace {

// What the camera services were asked, and what they answer.
struct Services {
  int time_result = 0;
  int32_t utc = 1781265600, zone = 0;
  int dls_result = 0;
  int32_t dls = 0;
  int start_result = 0;
  IPC_UPGRADE_DATA_CB data_cb = nullptr;
  IPC_UPGRADE_FINISH_CB finish_cb = nullptr;
  void* pri = nullptr;
  std::vector<uint32_t> progress;
  int failed_reports = 0;
  std::vector<std::string> notes;  // "motion <size>", "event <size> <event>"
};
Services g_svc;

const SYSCTL_SERVICES_S kServices = {
    [](int32_t* utc, int32_t* zone) {
      if (g_svc.time_result) return g_svc.time_result;
      *utc = g_svc.utc;
      *zone = g_svc.zone;
      return 0;
    },
    [](uint32_t, int32_t* dls) {
      *dls = g_svc.dls;
      return g_svc.dls_result;
    },
    [](const FW_UG_S*, IPC_UPGRADE_DATA_CB d, IPC_UPGRADE_FINISH_CB f, void* pri) {
      g_svc.data_cb = d;
      g_svc.finish_cb = f;
      g_svc.pri = pri;
      return g_svc.start_result;
    },
    [](uint32_t p) { return g_svc.progress.push_back(p), 0; },
    [](const FW_UG_S*) { return ++g_svc.failed_reports, 0; },
    [](const char*, uint32_t size, int) {
      return g_svc.notes.push_back("motion " + std::to_string(size)), 0;
    },
    [](const char*, uint32_t size, int, int event) {
      return g_svc.notes.push_back("event " + std::to_string(size) + " " + std::to_string(event)),
             0;
    },
};

std::vector<int> g_exits;  // exit codes the board was asked to end with

std::string md5_hex(const std::vector<uint8_t>& d) {
  MD5_CTX_S c;
  md5_init(&c);
  md5_update(&c, d.data(), d.size());
  uint8_t out[16];
  md5_final(&c, out);
  char s[33];
  for (int i = 0; i < 16; ++i) std::snprintf(s + 2 * i, 3, "%02X", out[i]);
  return s;
}

class SystemControlTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    g_svc = Services{};
    g_exits.clear();
    SysCtlSetServices(&kServices);
    plat::run_set_exit_hook([](int code) { g_exits.push_back(code); });
    plat::run_clear_history();
    std::snprintf(gCloudInfo.upgrade_path, sizeof gCloudInfo.upgrade_path, "/dev/KP318ZT_APP.bin");
    std::filesystem::create_directories(root_ + "/customer");
    std::ofstream(root_ + "/customer/upgrade.sh") << "#!/bin/sh\n";
  }
  void TearDown() override {
    SysCtlSetServices(nullptr);
    plat::run_set_exit_hook(nullptr);
    gMotionAlarm = 0;
    AppTest::TearDown();
  }
  void Write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path, std::ios::binary) << bytes;
  }
  bool Exists(const std::string& path) { return std::filesystem::exists(root_ + path); }
  static bool Ran(const std::string& command) {
    for (auto& c : plat::run_history())
      if (c == command) return true;
    return false;
  }
};

TEST_F(SystemControlTest, LedModeOfEachEvent) {
  struct Case {
    int event, mode;  // -1: the mode stays
  } cases[] = {{0, 0}, {1, 3}, {2, -1}, {3, 3}, {4, 2}, {5, 3}, {6, -1}, {-1, -1}};
  for (const auto& c : cases) {
    SetLedMode(7);
    testing::internal::CaptureStdout();
    SetLedByEvent(c.event);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("curr event:" + std::to_string(c.event)),
              std::string::npos);
    EXPECT_EQ(GetLedMode(), c.mode < 0 ? 7 : c.mode) << c.event;
  }
}

TEST_F(SystemControlTest, ClockFollowsTheCloudWithZoneAndSummerTime) {
  struct Case {
    int32_t zone, dls, offset;
  } cases[] = {{3600, 1, 7200}, {3600, 0, 3600}, {-18000, 1, -14400}, {0, 0, 0}};
  for (const auto& c : cases) {
    g_svc.zone = c.zone;
    g_svc.dls = c.dls;
    ASSERT_EQ(IPC_APP_Sync_Utc_Time(), 0);
    EXPECT_EQ(GetLocalTimeOffset(), c.offset);
    EXPECT_EQ(AppWallTime(), g_svc.utc + c.offset);
    // The real-time clock holds the same wall time, broken down.
    RTC_TIME_S rtc{};
    ASSERT_EQ(PCF8563_GetTime(&rtc), 0);
    time_t t = AppWallTime();
    struct tm tm {};
    AppWallTm(t, &tm);
    EXPECT_EQ(rtc.hour, tm.tm_hour) << c.zone;
    EXPECT_EQ(rtc.day, tm.tm_mday);
    EXPECT_EQ(rtc.year, tm.tm_year + 1900);
  }
  // A failed request changes nothing and answers with its code.
  const time_t before = AppWallTime();
  g_svc.time_result = -905;
  g_svc.zone = 7200;
  EXPECT_EQ(IPC_APP_Sync_Utc_Time(), -905);
  g_svc.time_result = 0;
  g_svc.dls_result = -2;
  EXPECT_EQ(IPC_APP_Sync_Utc_Time(), -2);
  EXPECT_EQ(AppWallTime(), before);
  EXPECT_EQ(GetLocalTimeOffset(), 0);
}

// The picture's stamp, the recording's day folder and name, and the time the phone is given for
// it all come from one local wall clock, whatever zone the machine itself is set to; after a zone
// change they agree again at once.
TEST_F(SystemControlTest, StampNameAndListedTimeShareOneClockAcrossAZoneChange) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "America/New_York", 1);  // the machine's zone must play no part
  tzset();
  struct Case {
    uint32_t utc;
    int32_t zone, dls;
    const char* stamp;
    int day, hhmmss;
  } cases[] = {
      // 13 December 2026 23:44:29 UTC: already the 14th on the device's clock.
      {1797205469, 3600, 0, "14-12-2026 00:44:29", 20261214, 4429},
      {1797205469, 7200, 0, "14-12-2026 01:44:29", 20261214, 14429},
      {1797205469, -18000, 1, "13-12-2026 19:44:29", 20261213, 194429},
  };
  for (const auto& c : cases) {
    g_svc.utc = static_cast<int32_t>(c.utc);
    g_svc.zone = c.zone;
    g_svc.dls = c.dls;
    ASSERT_EQ(IPC_APP_Sync_Utc_Time(), 0);
    char stamp[64];
    ASSERT_EQ(OSD_StampText(AppWallTime(), stamp, sizeof stamp), 0);
    EXPECT_STREQ(stamp, c.stamp) << c.zone;
    // Day folder and name of a snapshot (a recording's are made the same way).
    RECORD_FILE_NAME_S n{};
    GetRecordFileName(1, &n);
    char want[64];
    std::snprintf(want, sizeof want, "/mnt/sdcard/DCIM/%08d", c.day);
    EXPECT_STREQ(n.dir, want) << c.zone;
    std::snprintf(want, sizeof want, "%06d.BMP", c.hhmmss);
    EXPECT_STREQ(n.name, want) << c.zone;
    // The phone lists the closed recording (a minute long) at the cloud's own time.
    char closed[32];
    std::snprintf(closed, sizeof closed, "%06d_%06d.mp4", c.hhmmss, c.hhmmss + 100);
    RECORD_DAY_ENTRY_S e{};
    ASSERT_EQ(SdDayListEntry(closed, c.day / 10000, c.day / 100 % 100, c.day % 100,
                             GetLocalTimeOffset(), &e),
              0)
        << closed;
    EXPECT_EQ(e.start, c.utc) << c.zone;
    EXPECT_EQ(e.end, c.utc + 60);
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(SystemControlTest, FactoryResetRemovesTheStoresAndReboots) {
  for (const char* f : {"/DeviceInfo/vexo/vexo_user.db", "/DeviceInfo/vexo/vexo_enckey.db",
                        "/DeviceInfo/RoomInfo.conf", "/DeviceInfo/PushInfo.conf",
                        "/DeviceInfo/Channel.conf", "/DeviceInfo/vexo.cfgs/vexo_alarm_on_off",
                        "/DeviceInfo/device.conf", "/DeviceInfo/mac.conf"})
    Write(f, "x");
  testing::internal::CaptureStdout();
  IPC_APP_Reset_System(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("reset ipc success. please restart the ipc 0"), std::string::npos);
  for (const char* gone : {"/DeviceInfo/vexo/vexo_user.db", "/DeviceInfo/vexo/vexo_enckey.db",
                           "/DeviceInfo/RoomInfo.conf", "/DeviceInfo/PushInfo.conf",
                           "/DeviceInfo/Channel.conf", "/DeviceInfo/vexo.cfgs/vexo_alarm_on_off"})
    EXPECT_FALSE(Exists(gone)) << gone;
  // The identity and the MAC address are the device's own, not settings.
  EXPECT_TRUE(Exists("/DeviceInfo/device.conf"));
  EXPECT_TRUE(Exists("/DeviceInfo/mac.conf"));
  EXPECT_EQ(GetLedMode(), 3);
  EXPECT_EQ(gResetting.load(), 1);
  EXPECT_EQ(g_exits, std::vector<int>{plat::kRebootExitCode});
  DrainOrders();
  EXPECT_EQ(SentFrames().size(), 1u);  // the hang-up order
}

class UpgradeTest : public SystemControlTest {
 protected:
  FW_UG_S fw_{};
  std::vector<uint8_t> image_;
  void SetUp() override {
    SystemControlTest::SetUp();
    image_.resize(70000);
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = uint8_t(i * 131 + (i >> 9));
    std::snprintf(fw_.fw_url, sizeof fw_.fw_url, "https://localhost/fw/fw.bin");
    std::snprintf(fw_.sw_ver, sizeof fw_.sw_ver, "1.2.12");
    fw_.file_size = uint32_t(image_.size());
  }
  // The offer, then the image in chunks as the download hands it over; false when a chunk was
  // refused.
  bool Download(size_t upto, size_t chunk = 15360) {
    IPC_APP_Upgrade_Info(&fw_);
    EXPECT_NE(g_svc.data_cb, nullptr);
    if (!g_svc.data_cb) return false;
    for (size_t at = 0; at < upto; at += chunk) {
      uint32_t n = uint32_t(std::min(chunk, upto - at)), remain = 99;
      if (g_svc.data_cb(&fw_, fw_.file_size, uint32_t(at), image_.data() + at, n, &remain,
                        g_svc.pri) != 0)
        return false;
      EXPECT_EQ(remain, 0u);
    }
    return true;
  }
};

TEST_F(UpgradeTest, ACheckedImageRunsTheUpgradeScript) {
  fw_.fw_md5[0] = '\0';
  ASSERT_TRUE(Download(image_.size()));
  EXPECT_EQ(GetLedMode(), 4);
  g_svc.finish_cb(&fw_, 0, g_svc.pri);
  EXPECT_TRUE(Ran("cp /customer/upgrade.sh /dev/"));
  EXPECT_TRUE(Ran("/dev/upgrade.sh"));
  EXPECT_EQ(g_exits, std::vector<int>{plat::kUpgradeScriptExitCode});
  EXPECT_EQ(g_svc.progress.back(), 100u);
  EXPECT_EQ(g_svc.failed_reports, 0);
  std::ifstream f(root_ + "/dev/KP318ZT_APP.bin", std::ios::binary);
  std::vector<uint8_t> written((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(written, image_);

  // The same with an MD5 in the offer (in either letter case), and after a download that
  // started over from its first byte.
  g_exits.clear();
  plat::run_clear_history();
  std::string md5 = md5_hex(image_);
  for (char& c : md5) c = char(std::tolower(c));
  std::snprintf(fw_.fw_md5, sizeof fw_.fw_md5, "%s", md5.c_str());
  ASSERT_TRUE(Download(40000));
  uint32_t remain = 0;
  for (size_t at = 0; at < image_.size(); at += 30000) {
    uint32_t n = uint32_t(std::min<size_t>(30000, image_.size() - at));
    ASSERT_EQ(
        g_svc.data_cb(&fw_, fw_.file_size, uint32_t(at), image_.data() + at, n, &remain, g_svc.pri),
        0);
  }
  g_svc.finish_cb(&fw_, 0, g_svc.pri);
  EXPECT_TRUE(Ran("/dev/upgrade.sh"));
}

TEST_F(UpgradeTest, NothingRunsUnlessTheImageChecksOut) {
  struct Case {
    const char* name;
    const char* md5;  // nullptr: the image's own
    size_t sent;      // bytes handed over
    int result;       // of the download
    bool told;        // the device reports the failure itself
  } cases[] = {
      {"wrong MD5", "00112233445566778899aabbccddeeff", 70000, 0, true},
      {"short image", nullptr, 50000, 0, true},
      {"download failed", nullptr, 70000, -706, false},
      {"keyed digest mismatch", nullptr, 70000, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_exits.clear();
    g_svc.failed_reports = 0;
    plat::run_clear_history();
    std::snprintf(fw_.fw_md5, sizeof fw_.fw_md5, "%s", c.md5 ? c.md5 : md5_hex(image_).c_str());
    ASSERT_TRUE(Download(c.sent));
    g_svc.finish_cb(&fw_, c.result, g_svc.pri);
    EXPECT_FALSE(Ran("/dev/upgrade.sh"));
    EXPECT_FALSE(Exists("/dev/KP318ZT_APP.bin"));
    EXPECT_EQ(g_exits, std::vector<int>{plat::kRebootExitCode});  // brings the media back
    EXPECT_EQ(g_svc.failed_reports, c.told ? 1 : 0);
  }
}

TEST_F(UpgradeTest, AFailedChunkWriteStopsTheDownload) {
  // The file system refuses to grow the image past 16 KiB.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 16384;
  setrlimit(RLIMIT_FSIZE, &small);
  const bool all = Download(image_.size(), 10000);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(all);
  g_svc.finish_cb(&fw_, -1, g_svc.pri);  // the aborted download ends
  EXPECT_FALSE(Ran("/dev/upgrade.sh"));
  EXPECT_EQ(g_exits, std::vector<int>{plat::kRebootExitCode});
}

// Every line the upgrade prints ends its line, so that none is glued to the next one.
TEST_F(UpgradeTest, ConsoleLinesEachEndTheirLine) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Download(20000));
  g_svc.finish_cb(&fw_, 1, g_svc.pri);  // a failed download: its lines, and nothing run
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Dbg:Rev Upgrade Info\r\nDbg:fw->fw_url:"), std::string::npos) << out;
  EXPECT_NE(out.find("Dbg:Rev File Data\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Dbg:Upgrade Finish\r\n"), std::string::npos) << out;
  EXPECT_EQ(test_env::unended_lines(out), std::vector<std::string>{});
}

TEST_F(UpgradeTest, ProgressAndRefusals) {
  EXPECT_EQ(UpgradePercent(512, 1023), 50u);
  EXPECT_EQ(UpgradePercent(0, 1023), 0u);
  EXPECT_EQ(UpgradePercent(4294967294u, 4294967295u), 99u);  // no 32-bit overflow
  // A download that does not start reboots at once; chunks for another file are refused.
  g_svc.start_result = -1;
  IPC_APP_Upgrade_Info(&fw_);
  EXPECT_EQ(g_exits, std::vector<int>{plat::kRebootExitCode});
  EXPECT_FALSE(Exists("/dev/KP318ZT_APP.bin"));
  uint32_t remain = 0;
  FILE* other = std::tmpfile();
  EXPECT_NE(IPC_APP_Upgrade_Data(&fw_, 10, 0, image_.data(), 10, &remain, other), 0);
  std::fclose(other);
  // A chunk that skips ahead is refused too.
  g_svc.start_result = 0;
  IPC_APP_Upgrade_Info(&fw_);
  EXPECT_EQ(g_svc.data_cb(&fw_, 100, 10, image_.data(), 10, &remain, g_svc.pri), -1);
  g_svc.finish_cb(&fw_, -1, g_svc.pri);
}

TEST_F(SystemControlTest, TalkBackIsPlayedInBoundedChunks) {
  plat::soc::board_set_manual(true);
  plat::soc::board_audio_reset();
  AudioUnitsInit();
  // 2000 mu-law codes in one frame: more than one 640-byte chunk, all of it played.
  std::vector<uint8_t> law(2000);
  for (size_t i = 0; i < law.size(); ++i) law[i] = uint8_t(i * 7);
  PlayTalkAudio(law.data(), uint32_t(law.size()));
  plat::soc::board_audio_step(8);
  auto played = plat::soc::board_audio_played();
  std::vector<int16_t> expect(law.size());
  unsigned int n = 0;
  vexo_g711_decode(G711_TYPE_ULAW, law.data(), unsigned(law.size()),
                   reinterpret_cast<unsigned char*>(expect.data()), &n);
  ASSERT_GE(played.size(), expect.size());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), played.begin()));
  PlayTalkAudio(nullptr, 100);  // nothing to play, nothing breaks
  AudioDeInit();
  plat::soc::board_set_manual(false);
}

// The phone sends 20 ms frames; the speaker plays 40 ms periods. A pair of frames one period late
// must not leave a silent period in the middle of the speech.
TEST_F(SystemControlTest, TalkBackSurvivesAFramePairOnePeriodLate) {
  plat::soc::board_set_manual(true);
  plat::soc::board_audio_reset();
  AudioUnitsInit();
  const std::vector<uint8_t> frame(160, 0x10);  // a loud mu-law code
  const int pairs_per_step[] = {1, 1, 1, 1, 0, 2, 1, 1, 1, 1, 0, 0};
  for (int pairs : pairs_per_step) {
    for (int i = 0; i < 2 * pairs; ++i) PlayTalkAudio(frame.data(), uint32_t(frame.size()));
    plat::soc::board_audio_step(1);
  }
  FlushTalkAudio();
  plat::soc::board_audio_step(4);
  const auto played = plat::soc::board_audio_played();
  const auto loud = [](int16_t v) { return v != 0; };
  const auto first = std::find_if(played.begin(), played.end(), loud);
  const auto last = std::find_if(played.rbegin(), played.rend(), loud).base();
  ASSERT_LT(first, last);
  EXPECT_EQ(last - first, 20 * 160);  // every sample sent, and no silence between them
  EXPECT_EQ(std::count_if(first, last, loud), 20 * 160);
  AudioDeInit();
  plat::soc::board_set_manual(false);
}

TEST(TalkPlayout, HoldsAPrerollThenPassesFramesAndStartsOverWhenDry) {
  std::vector<uint32_t> sent;  // byte counts handed to the output
  uint32_t queued = 0;
  TalkPlayout p(
      [&](const uint8_t*, uint32_t n) {
        sent.push_back(n);
        queued += n / 16;
      },
      [&] { return queued; }, 80);
  const std::vector<uint8_t> f(320);  // 20 ms of PCM
  for (int i = 0; i < 3; ++i) p.Play(f.data(), 320);
  EXPECT_TRUE(sent.empty());  // 60 ms held
  p.Play(f.data(), 320);      // 80 ms: out together
  EXPECT_EQ(sent, (std::vector<uint32_t>{1280}));
  p.Play(f.data(), 320);  // the output is playing: straight through
  EXPECT_EQ(sent.back(), 320u);
  queued = 0;  // ran dry: the next frame waits for a new pre-roll
  sent.clear();
  p.Play(f.data(), 320);
  EXPECT_TRUE(sent.empty());
  p.Flush();  // the end of talk-back plays what is held
  EXPECT_EQ(sent, (std::vector<uint32_t>{320}));
}

TEST(TalkPlayout, TheAllowanceGrowsEachTimeTheSpeakerRunsDryMidTalk) {
  uint32_t queued = 0;
  bool muted = false;
  size_t sends = 0;
  TalkPlayout p(
      [&](const uint8_t*, uint32_t n) {
        ++sends;
        if (!muted) queued += n / 16;
      },
      [&] { return queued; });
  const std::vector<uint8_t> f(320);
  // Frames until the pre-roll goes out; the number of 20 ms frames it took.
  auto prime = [&] {
    const size_t before = sends;
    int frames = 0;
    while (sends == before && frames < 100) {
      p.Play(f.data(), 320);
      ++frames;
    }
    return frames;
  };
  constexpr int kFirst = TalkPlayout::kPrerollMs / 20;
  EXPECT_EQ(kFirst, prime());
  for (uint32_t want : {160u, 200u, 240u, 240u}) {  // a period more each time, up to twice
    queued = 0;                                     // a stall longer than the allowance
    EXPECT_EQ(static_cast<int>(want / 20), prime());
    EXPECT_EQ(want, p.preroll_ms());
  }
  p.Flush();  // the next talk starts with the first allowance
  queued = 0;
  EXPECT_EQ(kFirst, prime());
  // An output that drops what it is given (muted at the start of a talk) has not run dry: the
  // pre-roll is taken again without growing.
  p.Flush();
  queued = 0;
  muted = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kFirst, prime());
  EXPECT_EQ(TalkPlayout::kPrerollMs, p.preroll_ms());
}

TEST_F(SystemControlTest, SnapshotReadersHandOutOnlyWholePictures) {
  struct Case {
    size_t file;  // 0: no file
    int32_t cap;
    int32_t len;
  } cases[] = {{1000, 102400, 1000}, {102399, 102400, 102399}, {102400, 1048576, 0},
               {200000, 1048576, 0}, {1000, 999, 0},           {0, 102400, 0}};
  for (const auto& c : cases) {
    std::filesystem::remove(root_ + "/dev/demo_snapshot.jpg");
    if (c.file) Write("/dev/demo_snapshot.jpg", std::string(c.file, 'j'));
    std::vector<char> buf(size_t(c.cap) + 16, 0);
    for (auto reader : {get_motion_snapshot, IPC_APP_get_snapshot}) {
      int32_t len = c.cap;
      testing::internal::CaptureStdout();
      reader(buf.data(), &len);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(len, c.len) << c.file << " into " << c.cap;
      if (len) {
        EXPECT_EQ(buf[size_t(len) - 1], 'j');
      }
      EXPECT_EQ(buf[size_t(c.cap)], 0) << "written past the buffer";
    }
  }
}

class MotionAlarmTest : public SystemControlTest {
 protected:
  // Passes of the upload thread over the given seconds, with the tick thread's 10 ms timers.
  int Run(int seconds) {
    int sent = 0;
    for (int i = 0; i < seconds * 10; ++i) {
      sent += MotionAlarmPass();
      Ticks(10);
    }
    return sent;
  }
};

TEST_F(MotionAlarmTest, OneNotificationAMinuteWithTheSnapshot) {
  gAppSettings.AlarmOnOff = 1;
  Write("/dev/demo_snapshot.jpg", std::string(5000, 'j'));
  gMotionAlarm = 1;
  EXPECT_EQ(Run(10), 1);
  gMotionAlarm = 1;  // a second event 10 s later falls in the hold
  EXPECT_EQ(Run(50), 0);
  EXPECT_EQ(g_svc.notes, std::vector<std::string>{"motion 5000"});
  Run(1);  // the hold has run out
  gAppSettings.HumanFilter = 1;
  gMotionAlarm = 1;
  EXPECT_EQ(Run(1), 1);
  EXPECT_EQ(g_svc.notes.back(), "event 5000 9");
}

TEST_F(MotionAlarmTest, NoPictureOrAlarmOffSendsNothingButHolds) {
  struct Case {
    bool picture;
    int alarm;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    std::filesystem::remove(root_ + "/dev/demo_snapshot.jpg");
    if (c.picture) Write("/dev/demo_snapshot.jpg", std::string(100, 'j'));
    gAppSettings.AlarmOnOff = uint8_t(c.alarm);
    StopAppTimer(MotionAlarmHoldTimer);
    const uint64_t before = test_env::g_now.load();
    gMotionAlarm = 1;
    EXPECT_EQ(MotionAlarmPass(), 0);
    // Six reads a second apart when the snapshot stays empty; one when it is there.
    EXPECT_EQ(test_env::g_now.load() - before, c.picture ? 1000u : 6000u);
    EXPECT_TRUE(SoftTimerRunning(AppTimer(MotionAlarmHoldTimer)));
    EXPECT_EQ(gMotionAlarm.load(), 0);
  }
  EXPECT_TRUE(g_svc.notes.empty());
}

}  // namespace
