// The gateway stopped with SIGTERM, whichever of its threads the kernel hands the signal to: it
// says so and ends at once, with status 0, rather than when its main thread next wakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "gateway_harness.h"

namespace {

using namespace std::chrono_literals;

// A thread of pid other than its main one that does not block SIGTERM (a signal aimed at a thread
// that blocks it waits there); -1 when there is none.
pid_t OtherThreadTakingSigterm(pid_t pid) {
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::stoi(e.path().filename().string());
    if (tid == pid) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if (!(blocked & (1ull << (SIGTERM - 1)))) return tid;
    }
  }
  return -1;
}

// Whatever assertion ends the test, its gateway is stopped and its folder goes.
class GatewayStop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_stop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    gwh::Stop(gateway_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
  pid_t gateway_ = -1;
};

TEST_F(GatewayStop, SigtermToAnyThreadStopsItAtOnce) {
  const std::string log = root_ + "/gateway.log";
  gateway_ = gwh::Spawn({GW_GATEWAY_EXE, "--root", root_}, log, gwh::HostNetEnv());
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(log).find("start-up done") != std::string::npos; }, 120s))
      << gwh::ReadFile(log);
  const pid_t tid = OtherThreadTakingSigterm(gateway_);
  ASSERT_GT(tid, 0);
  ASSERT_EQ(syscall(SYS_tgkill, gateway_, tid, SIGTERM), 0);
  // The main thread went to sleep as it logged "start-up done": a stop that waits for it to wake
  // by itself comes 10 s later.
  EXPECT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(log).find("[main] stopping") != std::string::npos; }, 5s))
      << gwh::ReadFile(log).substr(0, 4000);
  int status = 0;
  ASSERT_TRUE(gwh::WaitFor([&] { return waitpid(gateway_, &status, WNOHANG) == gateway_; }, 60s));
  gateway_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
