// The gateway binary on a temporary device root, driven through the board's control socket
// and a handset on the intercom bus: a door call, an unlock, and settings kept over a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_harness.h"

namespace {

using namespace std::chrono_literals;

using gwh::ReadFile;
using gwh::Spawn;
using gwh::WaitFor;

class GatewayE2eTest : public ::testing::Test {
 protected:
  std::string root_;
  std::string log_;
  pid_t gateway_ = -1;
  pid_t peer_ = -1;

  void SetUp() override {
    char tmpl[] = "/tmp/gw_e2e_XXXXXX";
    root_ = mkdtemp(tmpl);
    log_ = root_ + "/gateway.log";
    std::filesystem::create_directories(root_ + "/customer/res");
    std::ofstream(root_ + "/customer/res/logo.jpg", std::ios::binary) << std::string(2048, 'L');
  }

  void TearDown() override {
    StopGateway();
    if (peer_ > 0) {
      kill(peer_, SIGTERM);
      waitpid(peer_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void StartGateway() {
    std::filesystem::remove(log_);
    gateway_ = Spawn({GW_GATEWAY_EXE, "--root", root_}, log_, gwh::HostNetEnv());
    ASSERT_TRUE(WaitFor([&] { return Control("state").rfind("{", 0) == 0; }, 30s))
        << ReadFile(log_);
    // The board answers from the first moment; the door threads come at the end of start-up.
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(log_).find("start-up done") != std::string::npos; }, 90s))
        << ReadFile(log_);
  }

  void StopGateway() { gwh::Stop(gateway_); }

  std::string Control(const std::string& command) { return gwh::BoardControl(root_, command); }

  std::string State() { return Control("state"); }
  bool StateHas(const std::string& text) { return State().find(text) != std::string::npos; }
};

TEST_F(GatewayE2eTest, DoorCallUnlockAndSettingsOverARestart) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  // Motion watch asks door 1's station for its picture during start-up, before the intercom
  // thread runs: the order waits in the queue and goes on the bus once that thread does.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(log_).find("uOrder(0x6)  uVal1(0)") != std::string::npos; }, 10s))
      << ReadFile(log_);
  EXPECT_EQ(ReadFile(log_).find("no order queue"), std::string::npos);
  const std::string peer_log = root_ + "/peer.log";
  peer_ = Spawn({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/sim/bus/bus_peer.py", "--root",
                 root_, "handset", "--source", "1", "--pick-up-after", "0.5", "--unlock-after",
                 "0.5", "--seconds", "60"},
                peer_log);
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(peer_log).find("# connected") != std::string::npos; }, 20s));

  // Door button 1, held for 3 s (the button thread starts polling 2 s after start-up):
  // ringing for door 1, the chime, the door call on the bus.
  ASSERT_EQ(Control("press door1 3000"), "ok\n");
  ASSERT_TRUE(WaitFor([&] { return StateHas("\"SystemMainState\":\"0x101\""); }, 10s)) << State();
  EXPECT_NE(Control("events").find("gpio 79 1"), std::string::npos);
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(peer_log).find("02 10 10 10 10 10 10 10 10 15 95 03") != std::string::npos;
      },
      10s))
      << ReadFile(peer_log);

  // The handset picks up and opens door 1: its lock output is on for about 5 s, then off (read
  // from the board's events, which a loaded machine's look at the outputs may come too late for).
  std::vector<std::pair<long, bool>> edges;
  ASSERT_TRUE(
      WaitFor([&] { return (edges = gwh::Lock1Edges(Control("events"), -1)).size() >= 2; }, 300s))
      << ReadFile(peer_log);
  {
    ASSERT_TRUE(edges[0].second && !edges[1].second);
    const long on = edges[0].first, off = edges[1].first;
    // Never shorter than the pulse; the upper bound only catches a lock left on, so it allows
    // for a loaded machine's late timer.
    EXPECT_GE(off - on, 4500);
    EXPECT_LE(off - on, 60000);
  }

  // The doorbell push goes out with a picture: the snapshot, or the logo while there is none.
  EXPECT_TRUE(WaitFor(
      [&] { return std::regex_search(ReadFile(log_), std::regex("size is [1-9][0-9]*")); }, 30s))
      << ReadFile(log_);

  // Two short key presses choose a push delay of 1500 ticks; it is stored 5 s later.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Control("press key 250"), "ok\n");
    std::this_thread::sleep_for(600ms);
  }
  ASSERT_TRUE(WaitFor([&] { return ReadFile(root_ + "/DeviceInfo/PushInfo.conf") == "1500"; }, 15s))
      << State();

  // A restart keeps the stored settings.
  StopGateway();
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  EXPECT_TRUE(WaitFor([&] { return StateHas("\"PushDelay\":1500"); }, 60s))
      << State() << ReadFile(log_);
}

}  // namespace
