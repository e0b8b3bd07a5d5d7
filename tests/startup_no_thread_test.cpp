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
#include "platform/tests/scratch_dir.h"

namespace {

TEST(StartupNoThread, StartUpEndsWithAnErrorStatus) {
  // The gateway runs as an unprivileged user, in a root no other user may enter.
  const std::string root = gwtest::scratch_dir_for_child("gw_startup");
  ASSERT_FALSE(root.empty());
  const std::string out = root + "/gateway.out";
  // Made before the fork, as every spawn of the harness: the child only opens, dups and executes.
  const gwtest::ExecArgs gateway({GW_GATEWAY_EXE, "--root", root}, gwh::HostNetEnv());
  const int status = plat_test::run_without_threads(
      [&]() -> int {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  // Nothing it wrote, nor its output, may be read by another user.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    EXPECT_FALSE(gwtest::others_may_read(e.path())) << e.path();
  EXPECT_FALSE(gwtest::others_may_read(out));
}

}  // namespace
