// The gateway started where no thread can be had: start-up ends with an error status and a line
// naming the step, instead of ending in an abort at the first thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gateway_harness.h"
#include "platform/tests/exec_args.h"
#include "platform/tests/no_threads.h"

namespace {

TEST(StartupNoThread, StartUpEndsWithAnErrorStatus) {
  char tmpl[] = "/tmp/gw_startup_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  chmod(root.c_str(), 0777);  // the gateway runs as an unprivileged user
  const std::string out = root + "/gateway.out";
  // Made before the fork, as every spawn of the harness: the child only opens, dups and executes.
  const gwtest::ExecArgs gateway({GW_GATEWAY_EXE, "--root", root}, gwh::HostNetEnv());
  const int status = plat_test::run_without_threads(
      [&]() -> int {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        gateway.exec();
      },
      std::chrono::seconds(120));
  const std::string log = gwh::ReadFile(out);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 1) << log;
  EXPECT_NE(log.find("start-up step StartTimeTask failed"), std::string::npos) << log;
  // The board's and the LEDs' threads were refused before, and start-up went on past them.
  EXPECT_NE(log.find("thread bus hub not started"), std::string::npos) << log;
  EXPECT_NE(log.find("thread LedThread not started"), std::string::npos) << log;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
