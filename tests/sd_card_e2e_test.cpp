// The SD card of the running gateway, driven through the board's control socket: the states a
// person sees for an inserted, removed, read-only and full card, and the SD-card upgrade
// hand-over ending the gateway with its own exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "gateway_harness.h"
#include "platform/board/board.h"

namespace {

using namespace std::chrono_literals;

class SdCardE2eTest : public ::testing::Test {
 protected:
  std::string root_;
  std::string log_;
  pid_t gateway_ = -1;

  void SetUp() override {
    char tmpl[] = "/tmp/gw_sd_e2e_XXXXXX";
    root_ = mkdtemp(tmpl);
    log_ = root_ + "/gateway.log";
  }
  void TearDown() override {
    gwh::Stop(gateway_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Start() {
    gateway_ = gwh::Spawn({GW_GATEWAY_EXE, "--root", root_}, log_, gwh::HostNetEnv());
  }
  std::string Sd(const std::string& words = "") {
    return gwh::BoardControl(root_, words.empty() ? "sd" : "sd " + words);
  }
  bool SdState(int state) {
    return gwh::WaitFor(
        [&] { return Sd().find("\"sd_state\":" + std::to_string(state)) != std::string::npos; },
        15s);
  }
};

TEST_F(SdCardE2eTest, InsertRemoveReadOnlyAndFullAsThePersonSeesThem) {
  // The watcher logs each state it finds when the state changes; a person waits to see it.
  auto watcher_saw = [&](const std::string& what, size_t times) {
    return gwh::WaitFor(
        [&] {
          const std::string log = gwh::ReadFile(log_);
          size_t n = 0;
          for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
          return n >= times;
        },
        15s);
  };
  Start();
  ASSERT_TRUE(SdState(1)) << gwh::ReadFile(log_);
  ASSERT_TRUE(watcher_saw("[CardDetThread] 1", 1));
  EXPECT_EQ(Sd("remove"), "ok\n");
  EXPECT_TRUE(SdState(5));
  EXPECT_TRUE(watcher_saw("[CardDetThread] 5", 1));
  EXPECT_NE(Sd().find("\"mounted\":0"), std::string::npos);  // the stale mount went
  EXPECT_EQ(Sd("remove"), "error: the slot is empty\n");
  EXPECT_EQ(Sd("insert"), "ok\n");
  EXPECT_TRUE(SdState(1));
  EXPECT_TRUE(watcher_saw("[CardDetThread] 1", 2));
  EXPECT_EQ(Sd("ro"), "ok\n");
  EXPECT_TRUE(SdState(2));
  EXPECT_TRUE(watcher_saw("[CardDetThread] 2", 1));
  // The watcher mounts a write-protected card again and again (unmounted for a moment each time):
  // the card is seen mounted read-only between those attempts.
  EXPECT_TRUE(gwh::WaitFor([&] { return Sd().find("\"read_only\":1") != std::string::npos; }, 15s));
  EXPECT_EQ(Sd("rw"), "ok\n");
  EXPECT_TRUE(SdState(1));  // mounted again by the watcher, writable
  EXPECT_EQ(Sd("full"), "ok\n");
  EXPECT_NE(Sd().find("\"free_kib\":0,"), std::string::npos);

  // The playback words the application reads: a value it cannot use is named in one line, and no
  // playback starts (nor is its file opened).
  auto playback = [&] {
    const std::string s = Sd();
    const size_t at = s.find("\"playback\":");
    return at == std::string::npos ? s : s.substr(at, 13);
  };
  const std::string idle = playback();
  const struct {
    const char* words;
    const char* says;
  } refused[] = {
      {"days 202605x", "\"202605x\" is not a month (YYYYMM)"},
      {"days 202613", "\"202613\" is not a month"},
      {"days 202605 1", "\"1\""},
      {"files 20260230", "\"20260230\" is not a day (YYYYMMDD)"},
      {"play 20261399 120000", "\"20261399\" is not a day"},
      {"play 20261214 126000", "\"126000\" is not a time of day (HHMMSS)"},
      {"play 20261214", "a time of day (HHMMSS) is missing"},
      {"play 20261214 120000 soon", "\"soon\" is not seconds into the recording"},
      {"stop now", "\"now\""},
      {"play 20261214 120000", "no recording starts at 120000 that day"},
  };
  for (const auto& r : refused) {
    const std::string reply = Sd(r.words);
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << r.words << ": " << reply;
    EXPECT_NE(reply.find(r.says), std::string::npos) << r.words << ": " << reply;
    EXPECT_EQ(playback(), idle) << r.words;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dev/playback.h264"));
}

TEST_F(SdCardE2eTest, AnUpgradeOnTheCardEndsTheGatewayWithItsOwnExitCode) {
  std::filesystem::create_directories(root_ + "/board/sdcard");
  std::ofstream(root_ + "/board/sdcard/UPGRADE.txt")
      << "[upgrade]\nCHIP = HT2904\nDEVICE = HB017D\n";
  Start();
  int status = 0;
  ASSERT_TRUE(gwh::WaitFor([&] { return waitpid(gateway_, &status, WNOHANG) == gateway_; }, 60s))
      << gwh::ReadFile(log_);
  gateway_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), plat::kSdUpgradeExitCode);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/dev/Upgrade"));
  EXPECT_NE(gwh::ReadFile(log_).find("Get Upgrade File (HT2904) (HB017D)"), std::string::npos);
}

}  // namespace
