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

TEST(GatewayStop, SigtermToAnyThreadStopsItAtOnce) {
  char tmpl[] = "/tmp/gw_stop_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string log = root + "/gateway.log";
  pid_t gateway = gwh::Spawn({GW_GATEWAY_EXE, "--root", root}, log, gwh::HostNetEnv());
  ASSERT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(log).find("start-up done") != std::string::npos; }, 120s))
      << gwh::ReadFile(log);
  const pid_t tid = OtherThreadTakingSigterm(gateway);
  ASSERT_GT(tid, 0);
  ASSERT_EQ(syscall(SYS_tgkill, gateway, tid, SIGTERM), 0);
  // The main thread went to sleep as it logged "start-up done": a stop that waits for it to wake
  // by itself comes 10 s later.
  EXPECT_TRUE(gwh::WaitFor(
      [&] { return gwh::ReadFile(log).find("[main] stopping") != std::string::npos; }, 5s))
      << gwh::ReadFile(log).substr(0, 4000);
  int status = 0;
  ASSERT_TRUE(gwh::WaitFor([&] { return waitpid(gateway, &status, WNOHANG) == gateway; }, 60s));
  gateway = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
