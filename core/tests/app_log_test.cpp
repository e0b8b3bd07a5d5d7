// The application's log lines carry colour codes only while standard output is a terminal.
#include "core/log/app_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs one line with standard output on `fd` and gives back what was written there, read up to
// `end`: a terminal hands its reader the line and the reset after it in pieces, whenever the
// kernel moves them over.
std::string line_on(int out_fd, int read_fd, const std::string& end) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  app_log_colour_recheck();
  ALOG_INFO_AT("Tag", "ring %d", 1);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  app_log_colour_recheck();
  std::string got;
  pollfd p{read_fd, POLLIN, 0};
  while (!got.ends_with(end) && poll(&p, 1, 5000) == 1) {
    char buf[256];
    const ssize_t n = read(read_fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(AppLog, ColourCodesOnlyOnATerminal) {
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  EXPECT_EQ("[Tag] ring 1\n", line_on(pipefd[1], pipefd[0], "\n"));
  close(pipefd[0]);
  close(pipefd[1]);

  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  const std::string tty = line_on(slave, master, "\33[0m");
  EXPECT_NE(std::string::npos, tty.find("\33[34m[Tag] ring 1")) << tty;
  EXPECT_NE(std::string::npos, tty.find("\33[0m")) << tty;
  close(master);
  close(slave);
}

}  // namespace
