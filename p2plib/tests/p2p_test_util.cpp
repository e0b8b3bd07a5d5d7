/*
 * Converts between bytes and hex text, runs helper programs and locates source files. A program
 * reads its input from an unlinked temporary file and writes to a pipe, so the parent only has to
 * read until end of file and then collect the exit status.
 */
#include "p2p_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/tests/exec_args.h"

namespace p2ptest {

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    // Skips anything that is not a hex digit, so "a1:b2" gives two bytes; an unpaired last digit
    // is dropped.
    if (!isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
    if (hi < 0)
      hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string run_program(const std::vector<std::string>& argv, const std::string& input,
                        int* status) {
  const gwtest::ExecArgs exec_args(argv);
  // Close-on-exec: a child another thread starts meanwhile must not hold the output pipe open,
  // or the read below would wait for that child's end.
  char in_path[] = "/tmp/p2p_inXXXXXX";
  const int in_fd = mkostemp(in_path, O_CLOEXEC);
  if (in_fd < 0) return {};
  unlink(in_path);
  if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
  }
  // The child shares this file offset and would otherwise start at the end of its input.
  lseek(in_fd, 0, SEEK_SET);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    close(in_fd);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    gwtest::child_fd(in_fd, 0);
    gwtest::child_fd(pipefd[1], 1);
    exec_args.exec();
  }
  // While the parent holds a write end, the read loop never sees end of file.
  close(pipefd[1]);
  close(in_fd);
  if (pid < 0) {
    close(pipefd[0]);
    return {};
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // This is the raw waitpid value, left untouched on the early returns.
  if (status) *status = st;
  return out;
}

std::string source_path(const std::string& rel) {
  return std::string(GW_SOURCE_DIR) + "/" + rel;
}

}  // namespace p2ptest
